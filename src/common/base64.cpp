#include "common/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace orvik {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length; callers never come near it (bodies are limited long
  // before), so a larger input is a programming error.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3))
    std::abort();
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

namespace {

// A symbol's six bits placed at `shift` in a group of four symbols (24 bits); a character outside
// the alphabet sets kNotBase64, above the group's bits, so that one test after the loop finds it.
constexpr std::uint32_t kNotBase64 = 1U << 24;

template <int shift>
constexpr std::array<std::uint32_t, 256> make_decoding_table() {
  std::array<std::uint32_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return table;
}

// One table for each place in a group: a group is four lookups joined by "or".
constexpr auto kFirst = make_decoding_table<18>();
constexpr auto kSecond = make_decoding_table<12>();
constexpr auto kThird = make_decoding_table<6>();
constexpr auto kFourth = make_decoding_table<0>();

// Decodes the strict base64 text of `size` characters at `text` to `out`, which may be `text`
// itself: a group's bytes are written after its symbols are read, behind the symbols still to
// read. The number of bytes, or nullopt for a text that is not strict base64.
std::optional<std::size_t> decode_strict(const char* text, std::size_t size, char* out) {
  if (size % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (size != 0 && text[size - 1] == '=') padding = text[size - 2] == '=' ? 2 : 1;
  // The groups of four symbols, the last one with its padding left out: "=" is not in the
  // alphabet, so an "=" inside the text fails as any other stranger does.
  const std::size_t groups = size / 4 - (padding != 0 ? 1 : 0);
  const auto* symbols = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t seen = 0;
  std::size_t written = groups * 3;
  for (std::size_t g = 0; g < groups; ++g, symbols += 4, out += 3) {
    const std::uint32_t group =
        kFirst[symbols[0]] | kSecond[symbols[1]] | kThird[symbols[2]] | kFourth[symbols[3]];
    seen |= group;
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
  }
  if (padding == 1) {  // three symbols: 18 bits, two bytes and 2 unused bits
    const std::uint32_t group = kFirst[symbols[0]] | kSecond[symbols[1]] | kThird[symbols[2]];
    seen |= group | ((group & 0xC0) != 0 ? kNotBase64 : 0);
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    written += 2;
  } else if (padding == 2) {  // two symbols: 12 bits, one byte and 4 unused bits
    const std::uint32_t group = kFirst[symbols[0]] | kSecond[symbols[1]];
    seen |= group | ((group & 0xF000) != 0 ? kNotBase64 : 0);
    out[0] = static_cast<char>(group >> 16);
    written += 1;
  }
  if ((seen & kNotBase64) != 0) return std::nullopt;
  return written;
}

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  std::optional<std::size_t> decoded;
  std::string bytes;
  // The bytes are written once, by the decoding, with no zero fill before it.
  bytes.resize_and_overwrite(text.size() / 4 * 3, [&](char* out, std::size_t) {
    decoded = decode_strict(text.data(), text.size(), out);
    return decoded.value_or(0);
  });
  if (!decoded) return std::nullopt;
  return bytes;
}

std::optional<std::string> base64_decode_strict_reusing(std::string text) {
  const auto decoded = decode_strict(text.data(), text.size(), text.data());
  if (!decoded) return std::nullopt;
  text.resize(*decoded);
  return text;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

}  // namespace orvik
