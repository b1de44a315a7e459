// Fernet token decoding under a fixed key (the published suite's). The first input byte chooses
// how the rest is read:
//   even: the rest is token text, as the outbox stores it;
//   odd:  the rest is a token's body (version, timestamp, IV, ciphertext), signed here with the
//         key's signing half, so that the checks after the signature (time, padding) are reached.
// A token that opens is the one encryption makes of its plaintext with its own time and IV.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base64.hpp"
#include "scanner/fernet.hpp"
#include "support/check.hpp"

using namespace orvik;
using scanner::FernetError;

namespace {

constexpr std::string_view kSuiteKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::int64_t kSuiteTime = 499162800;
constexpr std::int64_t kLaterTime = 1750000000;

std::string url_text(std::string_view bytes) {
  std::string text = base64_encode(fuzz::bytes_of(bytes));
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

std::string signed_token(const scanner::FernetKey& key, std::string_view body) {
  std::array<unsigned char, 32> mac{};
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), key.signing_key().data(), static_cast<int>(key.signing_key().size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(), &mac_size);
  std::string data(body);
  data.append(reinterpret_cast<const char*>(mac.data()), mac_size);
  return url_text(data);
}

void check_opened(const scanner::FernetKey& key, std::string_view token, const std::string& plaintext,
                  std::int64_t now, std::optional<std::int64_t> ttl) {
  std::string standard(token);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  const auto raw = base64_decode_strict(standard);
  fuzz::check(raw.has_value() && raw->size() >= 57, "an opened token is strict base64 of 57 bytes or more");
  std::uint64_t timestamp = 0;
  for (std::size_t i = 1; i < 9; ++i) timestamp = (timestamp << 8) | static_cast<std::uint8_t>((*raw)[i]);
  const auto time = static_cast<std::int64_t>(timestamp);
  fuzz::check(time - scanner::kMaxClockSkewSeconds <= now, "an opened token is not from the future");
  fuzz::check(!ttl || now - time <= *ttl, "an opened token is within its age");
  std::array<std::uint8_t, 16> iv{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw->data()) + 9, 16, iv.begin());
  fuzz::check(scanner::fernet_encrypt(key, plaintext, time, iv) == token,
              "an opened token is what encryption makes of its plaintext, time and IV");
}

void open(const scanner::FernetKey& key, std::string_view token) {
  for (const auto& [now, ttl] : {std::pair<std::int64_t, std::optional<std::int64_t>>{kSuiteTime + 1, 60},
                                 {kLaterTime, std::nullopt}}) {
    const auto opened = scanner::fernet_decrypt(key, token, now, ttl);
    if (opened) {
      check_opened(key, token, *opened, now, ttl);
    } else {
      fuzz::check(!scanner::describe(opened.error()).empty(), "a refusal is described");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scanner::FernetKey key = *scanner::FernetKey::from_base64(kSuiteKey);
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    open(key, rest);
  } else {
    open(key, signed_token(key, rest));
  }
  // The key parser on the same text: a key it takes gives back the same text.
  if (const auto parsed = scanner::FernetKey::from_base64(rest)) {
    fuzz::check(parsed->to_base64() == rest, "a key's text is the text it was read from");
  }
  return 0;
}
