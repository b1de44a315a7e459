/*
 * Encodes and decodes base64 with OpenSSL's EVP block functions, sizing each buffer for the
 * longest possible result and then trimming it to what the call wrote.
 */
#include "support/base64.hpp"

#include <openssl/evp.h>

namespace orvik::testing {

std::string encode_base64(std::string_view bytes) {
  // Every 3 bytes become 4 characters, rounding up: 5 bytes give 4 * ((5 + 2) / 3) = 8 characters,
  // the padded length EVP_EncodeBlock writes.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::string decode_base64(std::string_view text) {
  // 8 characters can hold at most 8 / 4 * 3 = 6 bytes.
  std::string bytes(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return {};
  // EVP_DecodeBlock counts a zero byte for each padding character.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Stops the size_t subtraction below from wrapping.
  if (static_cast<std::size_t>(written) < padding) return {};
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

}  // namespace orvik::testing
