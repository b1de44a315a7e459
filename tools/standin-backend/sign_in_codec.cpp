/*
 * Implements the small sign-in codecs with no state of their own. OpenSSL supplies the random
 * bytes and the SHA-256 digest, and both are turned into text by the common base64url encoder.
 * percent_encode writes URL text, while parse_form_query reads it back through form_decode.
 */
#include "sign_in_codec.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/base64.hpp"

namespace orvik::standin {
namespace {

// Gives the value of one hexadecimal digit in either case, or -1, which form_decode treats as a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a blank and %XX into the byte it names, so "a%2Bb+c" becomes "a+b c". A '%'
// without two hex digits after it, such as a trailing "%4", makes the whole result nullopt.
// Decoded bytes are not checked, so %00 gives a NUL.
std::optional<std::string> form_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace

std::string random_base64url(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  // RAND_bytes returns 1 on success; any other result ends the process instead of returning a
  // text.
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
    // A stand-in without a working random source cannot issue secrets at all.
    std::abort();
  }
  return base64url_encode(buffer);
}

std::string s256_challenge(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A SHA-256 digest is 32 bytes, so a successful result is 43 characters; if the digest fails,
  // the result is an empty string.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return base64url_encode(std::span<const std::uint8_t>(digest.data(), length));
}

std::string percent_encode(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      // Writes the high nibble and then the low nibble in upper case, so a blank (0x20) becomes
      // %20 and byte 0xC3 becomes %C3.
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

bool is_base64url(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool is_machine_id(std::string_view text) {
  // Only lower-case hex passes, so an upper-case id of the right length is rejected.
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form_query(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::string_view item = query.substr(0, query.find('&'));
    // With no '&' left, the item is the rest of the query, and the min stops remove_prefix from
    // skipping a separator that isn't there.
    query.remove_prefix(std::min(query.size(), item.size() + 1));
    // Empty items from "&&" or a trailing '&' are skipped. An item without '=' gets an empty
    // value, and only the first '=' splits, so "a=b=c" gives ("a", "b=c"). Repeated names are all
    // kept, in order.
    if (item.empty()) continue;
    const auto equals = item.find('=');
    auto name = form_decode(item.substr(0, equals));
    auto value = form_decode(equals == std::string_view::npos ? "" : item.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace orvik::standin
