#pragma once

// Fernet tokens: the published format that keeps each scanned code of the outbox encrypted and
// signed.
//
// A token is the URL-safe base64 text, with "=" padding, of
//   0x80 | timestamp (64-bit big-endian, seconds) | IV (16 bytes) | ciphertext | HMAC (32 bytes)
// where the ciphertext is AES-128-CBC of the plaintext with PKCS#7 padding under the encryption
// key, and the HMAC is HMAC-SHA256 under the signing key over everything before it.
//
// Plain functions and a value type; safe to use from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::scanner {

// A Fernet key: 32 bytes, the first 16 the signing key, the last 16 the encryption key. Its bytes
// are wiped when it is destroyed; it moves but is never copied, so no stray copy outlives its
// owner.
class FernetKey {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kTextSize = 44;  // the base64 text of 32 bytes, with padding

  // The key from its text: exactly 44 characters of the URL-safe base64 alphabet ending in one "=",
  // decoding to 32 bytes, no white space. The error says what is wrong without repeating the text.
  [[nodiscard]] static std::expected<FernetKey, std::string> from_base64(std::string_view text);

  // 32 fresh bytes from OpenSSL's random generator; without randomness the process aborts.
  [[nodiscard]] static FernetKey generate();

  FernetKey(FernetKey&& other) noexcept;
  FernetKey& operator=(FernetKey&& other) noexcept;
  FernetKey(const FernetKey&) = delete;
  FernetKey& operator=(const FernetKey&) = delete;
  ~FernetKey();

  // The key's text (URL-safe base64 with padding, 44 characters). It is as secret as the key: the
  // caller wipes it when done.
  [[nodiscard]] std::string to_base64() const;

  [[nodiscard]] std::span<const std::uint8_t, 16> signing_key() const { return signing_; }
  [[nodiscard]] std::span<const std::uint8_t, 16> encryption_key() const { return encryption_; }

 private:
  FernetKey() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, 16> signing_{};
  std::array<std::uint8_t, 16> encryption_{};
};

// Why a token was refused. None carries any part of the token, the plaintext or the key.
enum class FernetError {
  kBadBase64,     // not strict URL-safe base64 with padding
  kBadLength,     // too short, too long, or the ciphertext not whole 16-byte blocks
  kBadVersion,    // the first byte is not 0x80
  kBadSignature,  // the HMAC does not match: another key, or the token was altered
  kBadPadding,    // signed, but the decrypted padding is not PKCS#7
  kFromFuture,    // the timestamp lies more than kMaxClockSkewSeconds after now
  kExpired,       // older than the maximum age given
};

// A short English description of the error, for logs and error texts.
[[nodiscard]] std::string_view describe(FernetError error);

// A token whose timestamp lies further than this after the current clock is refused.
inline constexpr std::int64_t kMaxClockSkewSeconds = 60;

// Longest plaintext encrypt takes, and so the longest token decrypt reads; scanned codes stay far
// below.
inline constexpr std::size_t kMaxFernetPlaintextSize = std::size_t{1} << 20;

// The token of `plaintext` made at `now_unix_seconds` (a time before 1970 is written as 0) with a
// fresh random IV. A plaintext longer than kMaxFernetPlaintextSize is a programming error and
// aborts.
[[nodiscard]] std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext,
                                         std::int64_t now_unix_seconds);

// The same with the IV given: only for reproducing known tokens. Reusing an IV under one key leaks
// whether two plaintexts begin alike.
[[nodiscard]] std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext,
                                         std::int64_t now_unix_seconds,
                                         std::span<const std::uint8_t, 16> iv);

// The plaintext of `token`, checked in this order: the text's length and strict base64, the length,
// the version, the HMAC (compared in constant time), the timestamp against `now_unix_seconds` (more
// than kMaxClockSkewSeconds ahead is refused; with `ttl_seconds`, a token older than that is
// refused), then the decryption and its padding. The timestamp and the ciphertext are trusted only
// once the HMAC holds.
[[nodiscard]] std::expected<std::string, FernetError> fernet_decrypt(
    const FernetKey& key, std::string_view token, std::int64_t now_unix_seconds,
    std::optional<std::int64_t> ttl_seconds);

// The plaintext of a token this program made and kept itself, checked as fernet_decrypt checks it
// but for the timestamp, which is compared with no clock: it tells only when the token was made,
// and a clock that was ahead then and has been set back since must not make a kept token
// unreadable. The HMAC alone vouches for the token; kFromFuture and kExpired never come back.
[[nodiscard]] std::expected<std::string, FernetError> fernet_decrypt_untimed(
    const FernetKey& key, std::string_view token);

}  // namespace orvik::scanner
