#pragma once

// The forms of the tokens the backend issues, shared by the program (which only compares prefixes)
// and the stand-in backend (which issues them). A token is its prefix followed by the backend's own
// random text; the prefix names the kind of token and the version of its form.

#include <algorithm>
#include <string_view>

namespace orvik::backend {

// Device session token of a certificate login, version 1: 10 characters.
inline constexpr std::string_view kDeviceTokenPrefix = "tvrl.dev1.";

// Account token of an external-provider sign-in, version 1: 8 characters.
inline constexpr std::string_view kAccountTokenPrefix = "tvrl.ac1";

static_assert(kDeviceTokenPrefix.size() == 10);
static_assert(kAccountTokenPrefix.size() == 8);

// A token goes into Authorization headers: visible ASCII only, so that no answer can add header
// lines of its own.
[[nodiscard]] inline bool is_header_safe(std::string_view token) {
  return std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7F; });
}

// The two authorisation addresses an external sign-in may open, each up to and including its '?'.
inline constexpr std::string_view kGoogleAuthorizePrefix =
    "https://accounts.google.com/o/oauth2/v2/auth?";
inline constexpr std::string_view kYandexAuthorizePrefix = "https://oauth.yandex.ru/authorize?";

}  // namespace orvik::backend
