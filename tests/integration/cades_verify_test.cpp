// The stand-in backend's signature check, fed by the program's own store and by the openssl
// command line.

#include <gtest/gtest.h>

#include <string>

#include "cades_verify.hpp"
#include "common/files.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "support/base64.hpp"
#include "support/programs.hpp"
#include "fakes/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace orvik::standin {
namespace {

using testing::encode_base64;
using testing::openssl_with_gost;
using testing::run_program;
using testing::TempDir;
using testing::test_certs;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

CadesVerifier verifier() {
  auto made = CadesVerifier::from_ca_file(test_certs().signing_ca());
  EXPECT_TRUE(made.has_value()) << made.error();
  return *made;
}

// The verifier knows the root alone: a certificate issued by an intermediate verifies because the
// signature carries the intermediate.
TEST(CadesVerifyTest, SignaturesOfTheStoreVerify) {
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const CadesVerifier check = verifier();
  // The text mixes a newline, the control bytes 0x01 and 0x02, and UTF-8 Cyrillic, so a verifier
  // that treats the document as text or stops at a control byte would return different content.
  const std::string doc = "challenge-7f3a\n\x01\x02 документ";
  for (const char* name : {"rsa-valid", "ec-valid", "gost256-valid", "gost512-valid",
                           "rsa-bag-intermediate", "ec-folder-intermediate"}) {
    const auto& certificate = test_certs().get(name);
    // Each certificate signs twice: once with the document inside the signature and once detached,
    // where the document travels separately.
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (detached ? " detached" : " attached"));
      const auto signature = store->sign_binary(bytes_of(doc), certificate.thumbprint, detached);
      ASSERT_TRUE(signature.has_value()) << signature.error().message;
      // A detached signature holds no content, so it needs the document passed beside it; an
      // attached one gets nullopt because the content is read out of the signature itself.
      const std::optional<std::string_view> content =
          detached ? std::optional<std::string_view>(doc) : std::nullopt;

      const auto verified = check.verify(*signature, content);
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->thumbprint, certificate.thumbprint);
      // In both modes the verifier must hand back the signed bytes: for a detached signature that
      // is the supplied document, for an attached one the embedded copy.
      EXPECT_EQ(verified->content, doc);
      EXPECT_NE(verified->subject.find("CN="), std::string::npos) << verified->subject;

      std::string tampered = doc;
      // XOR with 1 changes one bit of the fourth byte: in "challenge-7f3a" the 'l' (0x6C) becomes
      // 'm' (0x6D), so the document differs from the signed one by a single bit.
      tampered[3] ^= 1;
      if (detached) {
        EXPECT_FALSE(check.verify(*signature, std::string_view(tampered)).has_value());
        // A detached signature checked with no document at all must also fail rather than verify
        // an empty content.
        EXPECT_FALSE(check.verify(*signature, std::nullopt).has_value()) << "document missing";
      } else {
        // An attached signature given a second document is refused even when that document equals
        // the embedded one, so callers cannot mix the two modes.
        EXPECT_FALSE(check.verify(*signature, std::string_view(doc)).has_value())
            << "attached signature with a second document";
      }
    }
  }
}

TEST(CadesVerifyTest, RefusesWhatTheBackendMustNotAccept) {
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const CadesVerifier check = verifier();
  const auto good = store->sign_text("challenge", test_certs().get("ec-valid").thumbprint, false);
  ASSERT_TRUE(good.has_value());
  std::string flipped = *good;
  // The middle character becomes 'B' if it was 'A' and 'A' otherwise, so it always changes and
  // stays a base64 letter; the text still decodes but the DER inside no longer matches.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  const struct {
    std::string label;
    std::string signature;
  } cases[] = {
      {"empty", ""},
      {"not base64", "@@@@"},
      {"line break", good->substr(0, 64) + "\n" + good->substr(64)},
      {"missing padding", good->substr(0, good->size() - 1)},
      {"not CMS", encode_base64("hello world!")},
      {"trailing bytes", encode_base64(std::string(good->size(), 'x'))},
      {"flipped byte", flipped},
  };
  // With nullopt as the content, any of these inputs that decoded to a valid attached signature
  // would verify, so each failure shows that this input is rejected.
  for (const auto& c : cases) {
    EXPECT_FALSE(check.verify(c.signature, std::nullopt).has_value()) << c.label;
  }
}

TEST(CadesVerifyTest, SignerOutsideTheCaIsRefused) {
  TempDir dir;
  // A self-made CA-less certificate and key: the signature is sound, the signer is not trusted.
  const auto made = run_program(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-subj", "/CN=Чужой", "-days", "2", "-keyout", (dir / "k.pem").string(), "-out",
                  (dir / "c.pem").string()});
  ASSERT_EQ(made.exit_code, 0) << made.standard_error;
  const std::string doc = "challenge";
  // -nodetach embeds the document, so the verifier is later called with nullopt; the signature
  // itself is valid, and only the signer's trust is missing.
  const auto signed_by_stranger = run_program(
      "openssl", {"cms", "-sign", "-cades", "-binary", "-nodetach", "-outform", "DER", "-signer",
                  (dir / "c.pem").string(), "-inkey", (dir / "k.pem").string(), "-in",
                  dir.write("doc", doc).string(), "-out", (dir / "s.der").string()});
  ASSERT_EQ(signed_by_stranger.exit_code, 0) << signed_by_stranger.standard_error;
  const auto der = read_file(dir / "s.der");
  ASSERT_TRUE(der.has_value());
  const auto result = verifier().verify(encode_base64(*der), std::nullopt);
  ASSERT_FALSE(result.has_value());
  // The error must say that the signature does not verify, which tells a trust failure apart from
  // a decoding or parsing failure.
  EXPECT_NE(result.error().find("does not verify"), std::string::npos) << result.error();
}

TEST(CadesVerifyTest, OpensslCadesSignaturesOfTheTestKeysVerify) {
  TempDir dir;
  const std::string doc = "document for the command line";
  const auto& certificate = test_certs().get("gost512-valid");
  const auto key = test_certs().store() / certificate.file;
  // Without -nodetach, openssl cms -sign writes a detached signature, so the document is passed to
  // verify separately; the key file is given as both -signer and -inkey because it holds both the
  // certificate and the key.
  const auto signed_by_openssl = run_program(
      "openssl",
      openssl_with_gost({"cms", "-sign", "-cades", "-binary", "-outform", "DER", "-md",
                         "md_gost12_512", "-signer", key.string(), "-inkey", key.string(), "-in",
                         dir.write("doc", doc).string(), "-out", (dir / "s.der").string()}));
  ASSERT_EQ(signed_by_openssl.exit_code, 0) << signed_by_openssl.standard_error;
  const auto der = read_file(dir / "s.der");
  ASSERT_TRUE(der.has_value());
  const auto result = verifier().verify(encode_base64(*der), std::string_view(doc));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The thumbprint reported for a signature made outside the program must match the one the test
  // data records for this certificate.
  EXPECT_EQ(result->thumbprint, certificate.thumbprint);
}

// A CA file that does not exist makes construction fail instead of producing a verifier that
// trusts nothing.
TEST(CadesVerifyTest, MissingCaFileIsAnError) {
  TempDir dir;
  EXPECT_FALSE(CadesVerifier::from_ca_file(dir / "none.pem").has_value());
}

}  // namespace
}  // namespace orvik::standin
