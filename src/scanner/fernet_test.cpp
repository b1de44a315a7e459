/*
 * Tests the Fernet code against the published suite's valid and invalid vectors and against tokens
 * from Python's cryptography library. It also runs round trips with fresh keys and IVs. The
 * helpers assemble and raw_cbc build tokens directly with OpenSSL calls, so malformed lengths,
 * versions, paddings and timestamps can be signed and given to fernet_decrypt, each case expecting
 * one FernetError. Every refused token is also read by fernet_decrypt_untimed, which must refuse
 * it for the same reason unless the reason was the time. Key parsing with its refusals, and
 * flipping each byte of a token, complete the checks.
 */
#include "scanner/fernet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace orvik::scanner {
namespace {

// The key of the published Fernet test suite.
constexpr std::string_view kSuiteKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// 1985-10-26T01:20:00-07:00, the time of the published suite.
constexpr std::int64_t kSuiteTime = 499162800;

// Dereferences the result unchecked; any test that uses the suite key relies on it parsing.
FernetKey suite_key() { return *FernetKey::from_base64(kSuiteKey); }

// Views key halves or MAC bytes as a string, so they can be concatenated with other token parts.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The same translation the code under test uses, written out here so tokens can be built and
// checked without it.
std::string url_text(std::string_view bytes) {
  std::string text =
      base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

std::string url_bytes(std::string_view text) {
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  // value() throws std::bad_optional_access on text that is not strict base64, and gtest reports
  // that as a test failure.
  return base64_decode_strict(standard).value();
}

// A token assembled here, independently of the code under test, from its raw parts: the version
// byte, the timestamp, the IV and a ciphertext given as is, signed with `key`'s signing half.
std::string assemble(const FernetKey& key, std::uint8_t version, std::uint64_t timestamp,
                     std::string_view iv, std::string_view ciphertext) {
  std::string data(1, static_cast<char>(version));
  for (int shift = 56; shift >= 0; shift -= 8)
    data.push_back(static_cast<char>(timestamp >> shift));
  data += iv;
  data += ciphertext;
  std::array<unsigned char, 32> mac{};
  unsigned int size = 0;
  // Computes the same MAC as the code under test: over the version, timestamp, IV and ciphertext,
  // with the signing half of the key.
  HMAC(EVP_sha256(), key.signing_key().data(), 16,
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
  return url_text(data + text_of(mac));
}

// AES-128-CBC of whole blocks under `key`'s encryption half, without adding padding: the caller
// chooses the last block's padding, right or wrong.
std::string raw_cbc(const FernetKey& key, std::string_view iv, std::string_view blocks) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.encryption_key().data(),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Turns off PKCS#7, so whole blocks pass through unchanged in size and the caller's last block
  // decides the padding.
  EVP_CIPHER_CTX_set_padding(context, 0);
  std::string out(blocks.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(blocks.data()),
                    static_cast<int>(blocks.size()));
  EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written,
                      &final_written);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

// The IV used with the published generate vector below.
constexpr std::array<std::uint8_t, 16> kSuiteIv = {0, 1, 2,  3,  4,  5,  6,  7,
                                                   8, 9, 10, 11, 12, 13, 14, 15};

TEST(FernetTest, PublishedGenerateAndVerifyVectors) {
  const FernetKey key = suite_key();
  const std::string token =
      "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
      "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
  // A fixed IV and time make encryption deterministic, so the whole token can be compared.
  EXPECT_EQ(fernet_encrypt(key, "hello", kSuiteTime, kSuiteIv), token);
  // Decrypts one second after the token's time, well within a 60 s age.
  EXPECT_EQ(fernet_decrypt(key, token, kSuiteTime + 1, 60), "hello");
}

TEST(FernetTest, PublishedInvalidVectorsAreRefusedForTheirReason) {
  struct Case {
    std::string_view what;
    std::string_view token;
    std::int64_t now;
    FernetError error;
  };
  const std::int64_t now = kSuiteTime + 1;  // 01:20:01
  const Case cases[] = {
      {"incorrect mac",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-"
       "szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUFBQUFBQQ==",
       now, FernetError::kBadSignature},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", now,
       FernetError::kBadLength},
      {"invalid base64",
       "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-"
       "p1YsUD2Q==",
       now, FernetError::kBadBase64},
      {"payload size not multiple of block size",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_"
       "v7mrfyudzUm",
       now, FernetError::kBadLength},
      {"payload padding error",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-"
       "JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbkuKNqOhw==",
       now, FernetError::kBadPadding},
      {"far-future timestamp",
       "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kBd-"
       "iX9b_qXQcw==",
       now, FernetError::kFromFuture},
      {"expired ttl",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-"
       "p1YsUD2Q==",
       kSuiteTime + 91, FernetError::kExpired},
      {"incorrect iv causes a padding error",
       "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-"
       "fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1TIvcZjK1zQ==",
       now, FernetError::kBadPadding},
  };
  const FernetKey key = suite_key();
  for (const Case& c : cases) {
    // Every case runs with a 60 s maximum age; only the expired case moves the clock, to 90 s
    // after the suite time.
    const auto result = fernet_decrypt(key, c.token, c.now, 60);
    ASSERT_FALSE(result.has_value()) << c.what;
    // Prints describe's text so that a wrong error is readable in the failure output.
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << describe(result.error());
  }
  // The expired token itself is sound: within its age it opens to the empty text.
  EXPECT_EQ(fernet_decrypt(key, cases[6].token, now, 60), "");
}

// Tokens made by another Fernet implementation (Python's `cryptography`) with the suite's key, the
// time 2023-11-14T22:13:20Z and the IV a0..af: both directions must agree byte for byte.
TEST(FernetTest, AgreesWithAnotherImplementation) {
  struct Case {
    std::string_view plaintext;
    std::string_view token;
  };
  const Case cases[] = {
      {"",
       "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur3xzevEXajF5gpXS5RWCj_"
       "TE7d3RZgaYNJ4ZXi4L4JfqE0swxNfWedIfdeOEAFm2dg=="},
      {"x",
       "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur4IcmAYcEZZyabieNbco-ZnYFMfW--A-"
       "jOjszKM7eYcM4VXb3rw6NkoZz0QKXnPnsw=="},
      {"0123456789abcdef",
       "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur88ksoGNQDTEWqAH0y10iM3dMBZGCt_"
       "DC9xJjlyREQFTKDsQli7aVJU6YjZlWyW0pzRtqBo_"
       "CrieMVshkll9YIg="},
      {"Код маркировки ЧЗ",
       "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur3_"
       "SOoLa3UoySJUr3JMbdtXpM6azpLne2MLNo2vhim4152UAB5QA8dhG7JTJ8cPpi-Zma-"
       "xk5RMwehLri5fRkPWAKKxxmy5eZj02lRQpDPaR"},
      {"0104601234567890215abcDEF\x1d"
       "93abcd",
       "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur9-sA7WCW3rMhH_cooEOgMy-0JGGgoocPjAZwsaj-2evSAgqtI_Wi_"
       "mbG5T9u8QAoTquuCtggXwd_2dmdnvoO2jTNPLsRTG3ZOI3YERlqjwR"},
  };
  // A fixed IV and a fixed time make the other implementation's tokens reproducible here.
  const std::array<std::uint8_t, 16> iv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                           0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  const std::int64_t time = 1700000000;
  const FernetKey key = suite_key();
  for (const Case& c : cases) {
    // Covers the empty plaintext, exactly one block (which gets a whole padding block), multi-byte
    // UTF-8, and a text holding a 0x1d byte.
    EXPECT_EQ(fernet_encrypt(key, c.plaintext, time, iv), c.token) << c.plaintext;
    // Without a maximum age only the skew check applies, and here the clock equals the token time.
    EXPECT_EQ(fernet_decrypt(key, c.token, time, std::nullopt), c.plaintext) << c.plaintext;
  }
}

TEST(FernetTest, RoundTripsWithFreshKeysAndIvs) {
  std::string large(4096, '\0');
  // Random content of 256 whole blocks, so the padding adds a full block.
  RAND_bytes(reinterpret_cast<unsigned char*>(large.data()), static_cast<int>(large.size()));
  const std::string cases[] = {"", "A", large, "Код маркировки: 0104601234567890"};
  const FernetKey key = FernetKey::generate();
  const std::int64_t now = 1750000000;
  for (const std::string& plaintext : cases) {
    const std::string token = fernet_encrypt(key, plaintext, now);
    // Version, timestamp, IV, whole blocks of ciphertext, HMAC; base64 with padding.
    const std::size_t raw_size = 1 + 8 + 16 + (plaintext.size() / 16 + 1) * 16 + 32;
    // "A" gives 1 + 8 + 16 + 16 + 32 = 73 bytes, then (73 + 2) / 3 * 4 = 100 characters. 4096
    // bytes give 4169 bytes and 5560 characters.
    EXPECT_EQ(token.size(), (raw_size + 2) / 3 * 4) << plaintext.size();
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    EXPECT_EQ(fernet_decrypt(key, token, now, std::nullopt), plaintext) << plaintext.size();
    // An age of exactly 3600 s is not more than the ttl, so the token still opens.
    EXPECT_EQ(fernet_decrypt(key, token, now + 3600, 3600), plaintext) << plaintext.size();
    // A fresh IV each time: the same plaintext never gives the same token.
    EXPECT_NE(fernet_encrypt(key, plaintext, now), token) << plaintext.size();
  }
}

TEST(FernetTest, KeysFromTextAndFresh) {
  const FernetKey key = suite_key();
  EXPECT_EQ(key.to_base64(), kSuiteKey);
  // Joins the halves independently, signing then encryption, and expects the same text from_base64
  // read.
  EXPECT_EQ(url_text(text_of(key.signing_key()) + text_of(key.encryption_key())), kSuiteKey);

  const FernetKey first = FernetKey::generate();
  const FernetKey second = FernetKey::generate();
  const std::string text = first.to_base64();
  EXPECT_EQ(text.size(), FernetKey::kTextSize);
  // Two generated keys are expected to differ, which catches a generator returning fixed bytes.
  EXPECT_NE(text, second.to_base64());
  const FernetKey again = *FernetKey::from_base64(text);
  // The key read back opens what the fresh key sealed.
  EXPECT_EQ(fernet_decrypt(again, fernet_encrypt(first, "code", 1), 1, std::nullopt), "code");

  const std::string_view refused[] = {
      "",
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",       // padding missing
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4==",     // too long
      "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",      // the standard alphabet
      " cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=",     // white space
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e5=",      // unused bits of the last symbol set
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4Q==",      // 31 bytes in 44 characters
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4AAAAA",  // 36 bytes
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4%4=",      // not base64
  };
  for (std::string_view text_case : refused) {
    const auto result = FernetKey::from_base64(text_case);
    ASSERT_FALSE(result.has_value()) << text_case;
    // The error must not echo the key text, so the key's first characters are searched for.
    EXPECT_EQ(result.error().find("cw_0x"), std::string::npos) << result.error();
  }
}

TEST(FernetTest, RefusesEveryKindOfBadToken) {
  const FernetKey key = suite_key();
  const FernetKey other_key = FernetKey::generate();
  // A clock value used both as the token time and as the reading time, so the time cases can be
  // traced exactly.
  const std::int64_t now = 1750000000;
  const std::string iv(16, '\x42');
  const std::string good_ciphertext =
      raw_cbc(key, iv, std::string("scan") + std::string(12, '\x0c'));
  const std::string good = assemble(key, 0x80, now, iv, good_ciphertext);
  // Confirms the hand-built token opens before it is altered, so the failures below come only from
  // the alterations.
  ASSERT_EQ(fernet_decrypt(key, good, now, std::nullopt), "scan");
  const std::string raw = url_bytes(good);
  std::string standard_alphabet = good;
  std::ranges::replace(standard_alphabet, '-', '+');
  std::ranges::replace(standard_alphabet, '_', '/');
  ASSERT_NE(standard_alphabet, good);  // the token holds at least one "-" or "_"

  struct Case {
    std::string_view what;
    std::string token;
    std::int64_t now;
    std::optional<std::int64_t> ttl;
    FernetError error;
  };
  // Traced through decrypt: no ciphertext gives 57 bytes and half a block 65, both under the
  // 73-byte minimum. A block and a half gives 81 bytes, leaving 24 that are not whole blocks. The
  // oversized signed token is 1048665 bytes; its 1398220-character text is refused before any
  // decoding.
  const Case cases[] = {
      {"empty", "", now, std::nullopt, FernetError::kBadLength},
      {"padding removed", good.substr(0, good.find('=')), now, std::nullopt,
       FernetError::kBadBase64},
      {"standard alphabet", standard_alphabet, now, std::nullopt, FernetError::kBadBase64},
      {"line break", good.substr(0, 20) + "\n" + good.substr(20), now, std::nullopt,
       FernetError::kBadBase64},
      {"not base64", "*" + good.substr(1), now, std::nullopt, FernetError::kBadBase64},
      {"text longer than any token", std::string(2'000'000, 'A'), now, std::nullopt,
       FernetError::kBadLength},
      {"signed, but one block longer than the longest plaintext allows",
       assemble(key, 0x80, now, iv,
                raw_cbc(key, iv,
                        std::string(kMaxFernetPlaintextSize + 16, 'a') + std::string(16, '\x10'))),
       now, std::nullopt, FernetError::kBadLength},
      {"one byte short of a block", url_text(raw.substr(0, raw.size() - 1)), now, std::nullopt,
       FernetError::kBadLength},
      {"no ciphertext", assemble(key, 0x80, now, iv, ""), now, std::nullopt,
       FernetError::kBadLength},
      {"half a block", assemble(key, 0x80, now, iv, good_ciphertext.substr(0, 8)), now,
       std::nullopt, FernetError::kBadLength},
      {"a block and a half",
       assemble(key, 0x80, now, iv, raw_cbc(key, iv, std::string(32, '\x10')).substr(0, 24)), now,
       std::nullopt, FernetError::kBadLength},
      {"version 0x81", assemble(key, 0x81, now, iv, good_ciphertext), now, std::nullopt,
       FernetError::kBadVersion},
      {"version 0x00", assemble(key, 0x00, now, iv, good_ciphertext), now, std::nullopt,
       FernetError::kBadVersion},
      {"another key", assemble(other_key, 0x80, now, iv, good_ciphertext), now, std::nullopt,
       FernetError::kBadSignature},
      {"padding byte 0",
       assemble(key, 0x80, now, iv, raw_cbc(key, iv, "scan" + std::string(12, '\0'))), now,
       std::nullopt, FernetError::kBadPadding},
      {"padding byte 17",
       assemble(key, 0x80, now, iv, raw_cbc(key, iv, "scan" + std::string(12, '\x11'))), now,
       std::nullopt, FernetError::kBadPadding},
      {"padding bytes unequal",
       assemble(key, 0x80, now, iv, raw_cbc(key, iv, "scan" + std::string(11, '\x0c') + "\x0b")),
       now, std::nullopt, FernetError::kBadPadding},
      {"61 s ahead", good, now - 61, std::nullopt, FernetError::kFromFuture},
      {"timestamp past the signed range",
       assemble(key, 0x80, std::uint64_t{1} << 63, iv, good_ciphertext), now, std::nullopt,
       FernetError::kFromFuture},
      {"the largest timestamp",
       assemble(key, 0x80, std::numeric_limits<std::uint64_t>::max(), iv, good_ciphertext), now,
       std::nullopt, FernetError::kFromFuture},
      {"clock before 1970", good, -1, std::nullopt, FernetError::kFromFuture},
      {"one second past the age", good, now + 301, 300, FernetError::kExpired},
      {"age zero, a second later", good, now + 1, 0, FernetError::kExpired},
  };
  for (const Case& c : cases) {
    // A clock 61 s behind the token gives token time - 60 > clock. A clock of -1, or a timestamp
    // of 2^63 or more, is far ahead. Ages of 301 and 1 exceed ttls of 300 and 0.
    const auto result = fernet_decrypt(key, c.token, c.now, c.ttl);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << describe(result.error());
    // Without a clock only the time refusals go; the signed token then reads as it was made.
    const auto untimed = fernet_decrypt_untimed(key, c.token);
    // Every time-refused case carries the good ciphertext signed with the right key, so without a
    // clock it opens.
    if (c.error == FernetError::kFromFuture || c.error == FernetError::kExpired) {
      EXPECT_EQ(untimed, "scan") << c.what;
    } else {
      ASSERT_FALSE(untimed.has_value()) << c.what;
      EXPECT_EQ(untimed.error(), c.error) << c.what << ": " << describe(untimed.error());
    }
  }

  // The limits themselves are accepted.
  const std::string longest(kMaxFernetPlaintextSize, 'a');
  // The longest allowed plaintext, 1048576 bytes, yields the longest token decrypt accepts.
  EXPECT_EQ(fernet_decrypt(key, fernet_encrypt(key, longest, now), now, std::nullopt), longest);
  // At 60 s ahead the skew is not exceeded, since now - 60 > now - 60 is false.
  EXPECT_EQ(fernet_decrypt(key, good, now - 60, std::nullopt), "scan");
  EXPECT_EQ(fernet_decrypt(key, good, now + 300, 300), "scan");
  // With a ttl of 0, an age of 0 is still accepted.
  EXPECT_EQ(fernet_decrypt(key, good, now, 0), "scan");
  // With no ttl the age is never computed, so even the largest clock value accepts the token.
  EXPECT_EQ(fernet_decrypt(key, good, std::numeric_limits<std::int64_t>::max(), std::nullopt),
            "scan");
}

TEST(FernetTest, TimeBefore1970IsWrittenAsZero) {
  const FernetKey key = suite_key();
  // A clock of -5 is clamped, so all eight timestamp bytes are zero.
  const std::string raw = url_bytes(fernet_encrypt(key, "code", -5));
  EXPECT_EQ(raw.substr(1, 8), std::string(8, '\0'));
  // With a token time of 0 and a clock of -60, 0 - 60 > -60 is false, and the age of -60 is not
  // above 0.
  EXPECT_EQ(fernet_decrypt(key, url_text(raw), -60, 0), "code");
  // One more second back puts the token 61 s ahead.
  EXPECT_FALSE(fernet_decrypt(key, url_text(raw), -61, std::nullopt).has_value());
}

TEST(FernetTest, RefusesEverySingleAlteredByte) {
  const FernetKey key = suite_key();
  const std::int64_t now = 1750000000;
  // The 25-byte plaintext pads to two blocks, so the raw token is 25 + 32 + 32 = 89 bytes.
  const std::string token = fernet_encrypt(key, "0104601234567890215abcDEF", now);
  const std::string raw = url_bytes(token);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Flips the lowest bit, the highest bit and all bits of each byte in turn.
    for (const unsigned char mask : {0x01, 0x80, 0xFF}) {
      std::string altered = raw;
      altered[i] = static_cast<char>(static_cast<unsigned char>(altered[i]) ^ mask);
      // Flipping keeps the length, so each change must be caught by the version check or the HMAC.
      EXPECT_FALSE(fernet_decrypt(key, url_text(altered), now, std::nullopt).has_value())
          << "byte " << i << " mask " << int{mask};
      // A timestamp moved back or ahead is an altered token too, read with a clock or without.
      EXPECT_EQ(fernet_decrypt_untimed(key, url_text(altered)),
                std::unexpected(i == 0 ? FernetError::kBadVersion : FernetError::kBadSignature))
          << "byte " << i << " mask " << int{mask};
    }
  }
}

}  // namespace
}  // namespace orvik::scanner
