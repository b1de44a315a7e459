#pragma once

// Small codecs of the sign-in exchanges: random texts, the PKCE S256 transform, percent-encoding,
// the form of a machine id.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::standin {

// Base64url without padding of `bytes` random bytes (32 bytes give 43 characters).
[[nodiscard]] std::string random_base64url(std::size_t bytes);

// Base64url without padding of the SHA-256 digest of `text` (the PKCE S256 code challenge).
[[nodiscard]] std::string s256_challenge(std::string_view text);

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
[[nodiscard]] std::string percent_encode(std::string_view text);

// `min` to `max` characters, each A-Z, a-z, 0-9, '-' or '_' (base64url without padding).
[[nodiscard]] bool is_base64url(std::string_view text, std::size_t min, std::size_t max);

// 64 lower-case hexadecimal digits: a workstation's machine id (X-Machine, machine_id).
[[nodiscard]] bool is_machine_id(std::string_view text);

// The name-value pairs of an application/x-www-form-urlencoded query ('+' is a blank), in order;
// nullopt when a percent escape is malformed.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> parse_form_query(
    std::string_view query);

}  // namespace orvik::standin
