/*
 * Builds and opens Fernet tokens with OpenSSL, and reads, writes and generates the 32-byte keys
 * they use. fernet_encrypt lays out the version, the big-endian timestamp and the IV, appends the
 * ciphertext from aes_128_cbc, signs all of it with hmac_sha256 and base64-encodes the result.
 * Both public decrypt functions go through one decrypt routine. That routine checks the text
 * length, strict base64, byte length, version and HMAC before it reads the timestamp or decrypts,
 * and it skips the time checks when given no TimeCheck. Temporary copies of key bytes are wiped
 * with OPENSSL_cleanse. A failure of OpenSSL's random generator, HMAC, cipher setup or encryption
 * aborts the process.
 */
#include "scanner/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "common/base64.hpp"

namespace orvik::scanner {
namespace {

constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kVersionSize = 1;
constexpr std::size_t kTimestampSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kHmacSize = 32;
// Version, timestamp and IV come before the ciphertext: 1 + 8 + 16 = 25 bytes.
constexpr std::size_t kHeaderSize = kVersionSize + kTimestampSize + kIvSize;
// The shortest token holds one block of ciphertext: an empty plaintext is one block of padding.
constexpr std::size_t kMinTokenSize = kHeaderSize + kBlockSize + kHmacSize;
// The largest plaintext, 1048576 bytes, gets a whole block of PKCS#7 padding: 25 + (65536 + 1) *
// 16 + 32 = 1048649 bytes.
constexpr std::size_t kMaxTokenSize =
    kHeaderSize + (kMaxFernetPlaintextSize / kBlockSize + 1) * kBlockSize + kHmacSize;
// The base64 length of the longest token, rounded up to whole groups of four: (1048649 + 2) / 3 *
// 4 = 1398200 characters. A token one block longer would need 1398220 characters, so the text
// check alone refuses it.
constexpr std::size_t kMaxTokenTextSize = (kMaxTokenSize + 2) / 3 * 4;

// Keeps the static_cast<int> of sizes handed to OpenSSL in range, since no accepted token or
// plaintext is longer than this.
static_assert(kMaxTokenTextSize < static_cast<std::size_t>(std::numeric_limits<int>::max()));

// Wipes a buffer that held key bytes or a plaintext when it goes out of scope.
class Wiped {
 public:
  // Holds a reference, not a copy, so the string must outlive the guard. It wipes whatever size
  // the string has when the guard is destroyed.
  explicit Wiped(std::string& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

 private:
  std::string& bytes_;
};

// Lets unique_ptr free the cipher context on every return from aes_128_cbc, including the nullopt
// return.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Standard base64 with two symbols swapped; the "=" padding is kept, because Fernet keys and
// tokens carry it.
std::string base64url_padded_encode(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

// Strict URL-safe base64 with padding: the standard alphabet's own symbols "+" and "/" are refused,
// and the strict decoder refuses everything else that is not the one canonical text.
std::optional<std::string> base64url_padded_decode(std::string_view text) {
  // This check must run before the swap. Afterwards a "+" in the input could not be told from a
  // translated "-", and "ab+c" would decode like "ab-c".
  if (text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  std::optional<std::string> bytes = base64_decode_strict(standard);
  // The translated copy is as secret as the input, which may be a key.
  OPENSSL_cleanse(standard.data(), standard.size());
  return bytes;
}

std::array<std::uint8_t, kHmacSize> hmac_sha256(std::span<const std::uint8_t, 16> key,
                                                std::string_view data) {
  std::array<std::uint8_t, kHmacSize> mac{};
  unsigned int mac_size = 0;
  // A missing or short MAC aborts, because callers compare the full 32 bytes of the returned
  // array.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
           mac.data(), &mac_size) == nullptr ||
      mac_size != mac.size()) {
    std::abort();  // SHA-256 is built into OpenSSL's default provider; without it nothing is safe
  }
  return mac;
}

// AES-128-CBC with PKCS#7 padding: encrypting never fails; decrypting fails on bad padding only
// (the caller passes whole blocks).
std::optional<std::string> aes_128_cbc(bool encrypt, std::span<const std::uint8_t, 16> key,
                                       std::span<const std::uint8_t, 16> iv,
                                       std::string_view input) {
  // The encrypt flag chooses the direction, so one routine serves both fernet_encrypt and decrypt.
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                                    iv.data(), encrypt ? 1 : 0) != 1) {
    std::abort();
  }
  // One spare block of room. Encryption adds 1 to 16 bytes of padding (5 bytes become 16, and 16
  // become 32); decryption writes no more than it reads.
  std::string output(input.size() + kBlockSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  int written = 0;
  int final_written = 0;
  const bool ok = EVP_CipherUpdate(context.get(), out, &written, bytes_of(input),
                                   static_cast<int>(input.size())) == 1 &&
                  EVP_CipherFinal_ex(context.get(), out + written, &final_written) == 1;
  if (!ok) {
    // A failed decryption may have left partial plaintext in the buffer.
    OPENSSL_cleanse(output.data(), output.size());
    // fernet_encrypt dereferences the result without checking, so encryption must abort rather
    // than return nullopt.
    if (encrypt) std::abort();
    return std::nullopt;
  }
  // Trims the spare room to what OpenSSL wrote; for decryption this also drops the padding bytes.
  output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
  return output;
}

}  // namespace

std::expected<FernetKey, std::string> FernetKey::from_base64(std::string_view text) {
  // The length is checked first, so decoding never runs on text of the wrong size.
  if (text.size() != kTextSize)
    return std::unexpected(std::string("a Fernet key is 44 characters of base64"));
  std::optional<std::string> bytes = base64url_padded_decode(text);
  if (!bytes) return std::unexpected(std::string("a Fernet key is URL-safe base64"));
  // Declared after the nullopt check, so it only guards real bytes. It wipes them on every later
  // return, including the 32-byte refusal.
  const Wiped wiped(*bytes);
  // Length alone does not prove 32 bytes: 44 characters ending in "==" decode to 31.
  if (bytes->size() != kSize) return std::unexpected(std::string("a Fernet key is 32 bytes"));
  FernetKey key;
  // The first half is the signing key and the second half the encryption key, in the same order
  // to_base64 joins them.
  std::copy_n(bytes_of(*bytes), 16, key.signing_.begin());
  std::copy_n(bytes_of(*bytes) + 16, 16, key.encryption_.begin());
  return key;
}

FernetKey FernetKey::generate() {
  FernetKey key;
  if (RAND_bytes(key.signing_.data(), static_cast<int>(key.signing_.size())) != 1 ||
      RAND_bytes(key.encryption_.data(), static_cast<int>(key.encryption_.size())) != 1) {
    std::abort();  // without random bytes no key can be made; the program cannot go on
  }
  return key;
}

// Copies the arrays and then zeroes the source, so a moved-from key holds only zero bytes.
FernetKey::FernetKey(FernetKey&& other) noexcept
    : signing_(other.signing_), encryption_(other.encryption_) {
  other.wipe();
}

FernetKey& FernetKey::operator=(FernetKey&& other) noexcept {
  // Without this guard a self-move would wipe the key it had just copied.
  if (this != &other) {
    signing_ = other.signing_;
    encryption_ = other.encryption_;
    other.wipe();
  }
  return *this;
}

FernetKey::~FernetKey() { wipe(); }

void FernetKey::wipe() noexcept {
  OPENSSL_cleanse(signing_.data(), signing_.size());
  OPENSSL_cleanse(encryption_.data(), encryption_.size());
}

std::string FernetKey::to_base64() const {
  // The temporary array is wiped; the returned text is not, and stays with the caller.
  std::array<std::uint8_t, kSize> bytes{};
  std::ranges::copy(signing_, bytes.begin());
  std::ranges::copy(encryption_, bytes.begin() + 16);
  std::string text = base64url_padded_encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::string_view describe(FernetError error) {
  switch (error) {
    case FernetError::kBadBase64:
      return "the token is not URL-safe base64";
    case FernetError::kBadLength:
      return "the token has an impossible length";
    case FernetError::kBadVersion:
      return "the token is not of Fernet version 0x80";
    case FernetError::kBadSignature:
      return "the token's signature does not match this key";
    case FernetError::kBadPadding:
      return "the token's decrypted padding is invalid";
    case FernetError::kFromFuture:
      return "the token's time lies ahead of the clock";
    case FernetError::kExpired:
      return "the token has expired";
  }
  // Reached only by a value outside the listed enumerators, since every case returns.
  return "the token is invalid";
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext,
                           std::int64_t now_unix_seconds) {
  std::array<std::uint8_t, kIvSize> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) std::abort();
  return fernet_encrypt(key, plaintext, now_unix_seconds, iv);
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext,
                           std::int64_t now_unix_seconds, std::span<const std::uint8_t, 16> iv) {
  if (plaintext.size() > kMaxFernetPlaintextSize) std::abort();
  // A negative clock is clamped to 0 before the unsigned cast, so -5 is written as 0 rather than a
  // huge value.
  const auto timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_seconds, 0));
  std::string token;
  // An upper bound: the padded ciphertext is at most the plaintext plus one block, so the appends
  // never reallocate.
  token.reserve(kHeaderSize + plaintext.size() + kBlockSize + kHmacSize);
  token.push_back(static_cast<char>(kVersion));
  // Writes the highest byte first; a timestamp of 258 gives 00 00 00 00 00 00 01 02.
  for (int shift = 56; shift >= 0; shift -= 8)
    token.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  // No check is needed here, because aes_128_cbc aborts instead of returning nullopt when
  // encrypting.
  token += *aes_128_cbc(true, key.encryption_key(), iv, plaintext);
  // Signs the version, timestamp, IV and ciphertext, which is the whole token so far.
  const auto mac = hmac_sha256(key.signing_key(), token);
  token.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64url_padded_encode({bytes_of(token), token.size()});
}

namespace {

// When a token's timestamp is checked: against `now`, and against a maximum age when there is one.
struct TimeCheck {
  std::int64_t now_unix_seconds = 0;
  std::optional<std::int64_t> ttl_seconds;
};

std::expected<std::string, FernetError> decrypt(const FernetKey& key, std::string_view token,
                                                const std::optional<TimeCheck>& time) {
  // The text's length is checked before anything is allocated for it.
  if (token.size() > kMaxTokenTextSize) return std::unexpected(FernetError::kBadLength);
  const std::optional<std::string> decoded = base64url_padded_decode(token);
  if (!decoded) return std::unexpected(FernetError::kBadBase64);
  const std::string_view data = *decoded;
  // The minimum is 73 bytes, with 16 bytes of ciphertext. An 81-byte token leaves 24 bytes of
  // ciphertext, which is not a whole number of blocks, and is refused.
  if (data.size() < kMinTokenSize || (data.size() - kHeaderSize - kHmacSize) % kBlockSize != 0)
    return std::unexpected(FernetError::kBadLength);
  // Checked before the HMAC, so a wrong first byte reports kBadVersion even when the MAC is also
  // wrong.
  if (static_cast<std::uint8_t>(data[0]) != kVersion)
    return std::unexpected(FernetError::kBadVersion);

  const std::string_view signed_part = data.substr(0, data.size() - kHmacSize);
  // Verified before the timestamp or ciphertext is used. An unsigned token therefore never reaches
  // decryption, and kBadPadding is reported only for tokens signed with this key.
  const auto expected_mac = hmac_sha256(key.signing_key(), signed_part);
  if (CRYPTO_memcmp(expected_mac.data(), bytes_of(data) + signed_part.size(), kHmacSize) != 0)
    return std::unexpected(FernetError::kBadSignature);

  std::uint64_t timestamp = 0;
  for (std::size_t i = 0; i < kTimestampSize; ++i)
    timestamp = (timestamp << 8) | static_cast<std::uint8_t>(data[kVersionSize + i]);
  // Compared without overflow: a timestamp beyond the signed range is far ahead of any clock; below
  // it, once the token is not ahead by more than the skew, now - timestamp lies in [-skew, now].
  if (time) {
    if (timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(FernetError::kFromFuture);
    const auto token_time = static_cast<std::int64_t>(timestamp);
    // With a token time of 1000, a clock at 939 gives 940 > 939 and is refused; at 940 the token
    // passes.
    if (token_time - kMaxClockSkewSeconds > time->now_unix_seconds)
      return std::unexpected(FernetError::kFromFuture);
    // With a token time of 1000 and a ttl of 300, a clock at 1300 gives an age of 300 and passes,
    // while 1301 gives 301 and is refused.
    if (time->ttl_seconds && time->now_unix_seconds - token_time > *time->ttl_seconds)
      return std::unexpected(FernetError::kExpired);
  }

  std::array<std::uint8_t, kIvSize> iv{};
  std::copy_n(bytes_of(data) + kVersionSize + kTimestampSize, kIvSize, iv.begin());
  // The ciphertext is everything between the 25-byte header and the 32-byte MAC.
  std::optional<std::string> plaintext = aes_128_cbc(
      false, key.encryption_key(), iv, data.substr(kHeaderSize, signed_part.size() - kHeaderSize));
  // The length check guarantees whole blocks, so bad padding is the only failure left here.
  if (!plaintext) return std::unexpected(FernetError::kBadPadding);
  return std::move(*plaintext);
}

}  // namespace

std::expected<std::string, FernetError> fernet_decrypt(const FernetKey& key, std::string_view token,
                                                       std::int64_t now_unix_seconds,
                                                       std::optional<std::int64_t> ttl_seconds) {
  return decrypt(key, token,
                 TimeCheck{.now_unix_seconds = now_unix_seconds, .ttl_seconds = ttl_seconds});
}

std::expected<std::string, FernetError> fernet_decrypt_untimed(const FernetKey& key,
                                                               std::string_view token) {
  // Passes no TimeCheck, so decrypt skips the whole timestamp block.
  return decrypt(key, token, std::nullopt);
}

}  // namespace orvik::scanner
