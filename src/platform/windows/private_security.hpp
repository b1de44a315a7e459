#pragma once

// The Windows form of "for the user alone" (0700 folders, 0600 files on POSIX): a protected DACL
// that grants full access to the current user's SID and to no one else, neither inherited from the
// parent folder nor handed on to anyone. Folders pass the same single entry on to what is made in
// them.

#include <windows.h>

#include <expected>
#include <string>

namespace orvik::platform::windows {

// Security attributes for a new private file or folder (not inheritable by child processes). The
// descriptor lives as long as the object.
class PrivateSecurity {
 public:
  enum class Kind { file, folder };

  // The error is the system's error text (the process token cannot be read, say).
  [[nodiscard]] static std::expected<PrivateSecurity, std::string> make(Kind kind);

  ~PrivateSecurity();
  PrivateSecurity(PrivateSecurity&& other) noexcept;
  PrivateSecurity& operator=(PrivateSecurity&&) = delete;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit PrivateSecurity(PSECURITY_DESCRIPTOR descriptor);

  PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // from LocalAlloc
  SECURITY_ATTRIBUTES attributes_{};
};

// The current user's SID in its string form ("S-1-5-21-..."); the error is the system's error text.
[[nodiscard]] std::expected<std::wstring, std::string> current_user_sid();

}  // namespace orvik::platform::windows
