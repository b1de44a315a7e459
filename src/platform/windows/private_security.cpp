/*
 * Builds Windows security for files and folders that only the current user may open.
 * current_user_sid reads the user's SID from the process token and turns it into text.
 * PrivateSecurity::make puts that SID into an SDDL string and converts the string into a security
 * descriptor that the system allocates. The object owns that descriptor and points its
 * SECURITY_ATTRIBUTES at it, and callers pass those attributes to create calls. A move hands the
 * descriptor on, and the destructor frees it with LocalFree.
 */
#include "platform/windows/private_security.hpp"

#include <sddl.h>

#include <vector>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform::windows {

std::expected<std::wstring, std::string> current_user_sid() {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return std::unexpected(last_error_text());
  }
  const ScopedHandle token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(last_error_text());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(last_error_text());
  }
  // The TOKEN_USER's Sid points into this same buffer, so user is valid only while buffer lives.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(user->User.Sid, text.receive())) {
    return std::unexpected(last_error_text());
  }
  return std::wstring(text.get());
}

std::expected<PrivateSecurity, std::string> PrivateSecurity::make(Kind kind) {
  const auto sid = current_user_sid();
  if (!sid) return std::unexpected(sid.error());
  // "P": protected, nothing inherited from the parent; one allow entry, full access, for the user;
  // "OICI": a folder passes it on to the files and folders made in it.
  const std::wstring sddl =
      std::wstring(L"D:P(A;") + (kind == Kind::folder ? L"OICI" : L"") + L";FA;;;" + *sid + L")";
  // For a folder and SID S-1-5-21-1 the string is D:P(A;OICI;FA;;;S-1-5-21-1); for a file the
  // flags field stays empty: D:P(A;;FA;;;S-1-5-21-1).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // On success the call allocates the descriptor, and the destructor alone frees it.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return std::unexpected(last_error_text());
  }
  return PrivateSecurity(descriptor);
}

PrivateSecurity::PrivateSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

// Nulling other's descriptor leaves exactly one owner to free it. The attributes are rebuilt
// rather than copied, so bInheritHandle is FALSE again even if other had set it.
PrivateSecurity::PrivateSecurity(PrivateSecurity&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
  other.attributes_.lpSecurityDescriptor = nullptr;
}

// Null only for an object that was moved from.
PrivateSecurity::~PrivateSecurity() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

}  // namespace orvik::platform::windows
