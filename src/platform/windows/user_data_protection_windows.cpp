#include "platform/user_data_protection.hpp"

#include <windows.h>

#include <dpapi.h>

#include <climits>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns the output buffer of a DPAPI call (LocalFree).
class DpapiOutput {
 public:
  DpapiOutput() = default;
  ~DpapiOutput() {
    if (blob_.pbData != nullptr) {
      ::SecureZeroMemory(blob_.pbData, blob_.cbData);
      ::LocalFree(blob_.pbData);
    }
  }
  DpapiOutput(const DpapiOutput&) = delete;
  DpapiOutput& operator=(const DpapiOutput&) = delete;

  [[nodiscard]] DATA_BLOB* get() { return &blob_; }
  [[nodiscard]] Bytes bytes() const { return Bytes(blob_.pbData, blob_.pbData + blob_.cbData); }

 private:
  DATA_BLOB blob_{};
};

// DPAPI refuses a blob without a buffer even when it is empty; an empty one points at a byte it
// never reads.
DATA_BLOB input_of(std::span<const std::uint8_t> data) {
  static const BYTE kNothing = 0;
  return DATA_BLOB{.cbData = static_cast<DWORD>(data.size()),
                   .pbData = const_cast<BYTE*>(data.empty() ? &kNothing : data.data())};
}

// DPAPI for the current user: CryptProtectData with the description, no extra entropy, no prompt
// and flags 0; the blob is DPAPI's output as it is (the files that hold it are exactly that blob).
// Windows binds it to the user's logon credentials on this machine.
class DpapiUserDataProtection final : public UserDataProtection {
 public:
  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> data,
                                            std::string_view description) const override {
    if (data.size() > static_cast<std::size_t>(LONG_MAX)) {
      return std::unexpected("the data to protect is too large");
    }
    const auto wide_description = windows::to_wide(description);
    if (!wide_description) return std::unexpected("the description is not valid text");
    DATA_BLOB input = input_of(data);
    DpapiOutput output;
    if (!::CryptProtectData(&input, wide_description->c_str(), nullptr, nullptr, nullptr, 0,
                            output.get())) {
      return std::unexpected(windows::last_error_text());
    }
    return output.bytes();
  }

  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) const override {
    if (blob.empty()) return std::unexpected("the protected data is cut short");
    if (blob.size() > static_cast<std::size_t>(LONG_MAX)) {
      return std::unexpected("the protected data is too large");
    }
    DATA_BLOB input = input_of(blob);
    DpapiOutput output;
    if (!::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, output.get())) {
      return std::unexpected(windows::last_error_text());
    }
    return output.bytes();
  }
};

}  // namespace

// The arguments serve the Linux protection; DPAPI needs none of them.
std::string_view UserDataProtection::this_user_words() { return "этому пользователю Windows"; }

std::unique_ptr<UserDataProtection> UserDataProtection::system(const Environment&, const Paths&,
                                                               const MachineSource&) {
  return std::make_unique<DpapiUserDataProtection>();
}

}  // namespace orvik::platform
