#include "common/crypto.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace orvik {

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return to_hex(digest);
}

}  // namespace orvik
