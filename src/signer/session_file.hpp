#pragma once

// The signer session id kept between runs in the profile folder, sealed for the current user on
// this machine. Only the signer thread reads or writes it.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::platform {
class UserDataProtection;
}

namespace orvik::signer {

inline constexpr std::string_view kSessionFileName = "signer.session";
inline constexpr std::string_view kSessionDescription = "orvik signer session";

// The stored id when it can be read, unsealed, is UTF-8 and holds at most 128 ASCII letters,
// digits, "-" and "_"; empty otherwise. Nothing is reported to the backend; a file that is there but
// cannot be read or unsealed is traced with the reason (the key file missing, not the user's, open
// to others; the file sealed under another key or on another machine).
[[nodiscard]] std::string load_signer_session(const std::filesystem::path& file,
                                              const platform::UserDataProtection& protection);

// Seals `id` and replaces the file with it in one step. False when any step failed (the file is
// then unchanged), with the reason traced.
bool store_signer_session(const std::filesystem::path& file, std::string_view id,
                          const platform::UserDataProtection& protection);

}  // namespace orvik::signer
