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

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // The groups of four symbols, the last one with its padding left out: "=" is not in the
  // alphabet, so an "=" inside the text fails as any other stranger does.
  const std::size_t groups = text.size() / 4 - (padding != 0 ? 1 : 0);
  const auto* symbols = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t seen = 0;
  std::string bytes;
  // The bytes are written once, by the loop, with no zero fill before it: 10 MB documents pass
  // here.
  bytes.resize_and_overwrite(text.size() / 4 * 3, [&](char* out, std::size_t) {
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
      return groups * 3 + 2;
    }
    if (padding == 2) {  // two symbols: 12 bits, one byte and 4 unused bits
      const std::uint32_t group = kFirst[symbols[0]] | kSecond[symbols[1]];
      seen |= group | ((group & 0xF000) != 0 ? kNotBase64 : 0);
      out[0] = static_cast<char>(group >> 16);
      return groups * 3 + 1;
    }
    return groups * 3;
  });
  if ((seen & kNotBase64) != 0) return std::nullopt;
  return bytes;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

}  // namespace orvik
