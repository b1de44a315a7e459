/*
 * Computes SHA-256 with OpenSSL's one-shot call, returning the 32 raw digest bytes or their
 * lower-case hexadecimal text through to_hex.
 */
#include "common/crypto.hpp"

#include <openssl/sha.h>

#include "common/text.hpp"

namespace orvik {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

}  // namespace orvik
