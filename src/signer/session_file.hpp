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
// digits, "-" and "_"; empty otherwise. Nothing is reported.
[[nodiscard]] std::string load_signer_session(const std::filesystem::path& file,
                                              const platform::UserDataProtection& protection);

// Seals `id` and replaces the file with it in one step. False when any step failed (the file is
// then unchanged).
bool store_signer_session(const std::filesystem::path& file, std::string_view id,
                          const platform::UserDataProtection& protection);

}  // namespace orvik::signer
