// The Linux certificate store over the certificates of make-test-certs: what it lists, and
// signatures checked by the openssl command line as a separate process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "platform/certificate_store.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "subject/subject.hpp"
#include "support/base64.hpp"
#include "support/programs.hpp"
#include "fakes/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::decode_base64;
using testing::openssl_with_gost;
using testing::run_program;
using testing::TempDir;
using testing::test_certs;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A document whose bytes occur nowhere else in a signature.
std::string document(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) text.push_back(static_cast<char>('a' + i % 23));
  return text;
}

struct Verification {
  bool verified = false;
  std::string content;
  std::string errors;
};

// `openssl cms -verify -cades` against the test CA.
Verification openssl_verify(const TempDir& dir, const std::string& signature_der,
                            const std::string* detached_content) {
  const fs::path signature = dir.write("signature.der", signature_der);
  std::vector<std::string> arguments = {"cms",     "-verify",
                                        "-cades",  "-binary",
                                        "-inform", "DER",
                                        "-in",     signature.string(),
                                        "-CAfile", test_certs().signing_ca().string(),
                                        "-out",    (dir / "content.out").string()};
  if (detached_content != nullptr) {
    arguments.push_back("-content");
    arguments.push_back(dir.write("content.in", *detached_content).string());
  }
  const auto result = run_program("openssl", openssl_with_gost(arguments));
  Verification verification{.verified = result.exit_code == 0, .errors = result.standard_error};
  if (auto content = read_file(dir / "content.out")) verification.content = *content;
  return verification;
}

std::string cms_print(const TempDir& dir, const std::string& signature_der) {
  const fs::path signature = dir.write("print.der", signature_der);
  return run_program("openssl", openssl_with_gost({"cms", "-cmsout", "-print", "-inform", "DER",
                                                   "-in", signature.string()}))
      .standard_output;
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class CertificateStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<CertificateStore> store_ = make_folder_certificate_store(test_certs().store());
};

TEST_F(CertificateStoreTest, InventoryHasEveryReadableCertificate) {
  const auto inventory = store_->inventory();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  ASSERT_EQ(inventory->size(), test_certs().all().size());
  for (const auto& expected : test_certs().all()) {
    const auto it = std::ranges::find(*inventory, expected.thumbprint, &InventoryEntry::thumbprint);
    ASSERT_NE(it, inventory->end()) << expected.name;
    EXPECT_EQ(it->has_private_key, expected.has_private_key) << expected.name;
    EXPECT_EQ(it->valid_now, expected.validity == "valid") << expected.name;
    EXPECT_TRUE(std::regex_match(it->thumbprint, std::regex("[0-9A-F]{40}"))) << it->thumbprint;
  }
}

TEST_F(CertificateStoreTest, ListingHasValidCertificatesWithKeysInFileOrder) {
  const auto listing = store_->list_certificates();
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  const struct {
    std::string_view name;
    subject::SubjectFields fields;
  } expected[] = {
      {"ec-valid", {"", "Петров Пётр Сергеевич", "500100732259"}},
      {"gost256-valid", {"АО Альфа", "", "7705123456"}},
      {"gost512-valid", {"ПАО Северный завод", "Сидорова Анна Петровна", "7802345678"}},
      {"rsa-valid", {"ООО \\\"Ромашка\\\"", "Иванов Иван Иванович", "7701234567"}},
  };
  ASSERT_EQ(listing->size(), std::size(expected));
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const CertificateListing& item = (*listing)[i];
    EXPECT_EQ(item.thumbprint, test_certs().get(expected[i].name).thumbprint) << expected[i].name;
    EXPECT_EQ(subject::parse_subject(item.subject), expected[i].fields)
        << expected[i].name << ": " << item.subject;
    EXPECT_TRUE(std::regex_match(item.valid_to, std::regex(R"(\d\d\.\d\d\.20\d\d)")))
        << expected[i].name << ": " << item.valid_to;
  }
}

TEST_F(CertificateStoreTest, SubjectIsRfc2253WithUtf8Kept) {
  const auto listing = store_->list_certificates();
  ASSERT_TRUE(listing.has_value());
  const auto it = std::ranges::find(*listing, test_certs().get("rsa-valid").thumbprint,
                                    &CertificateListing::thumbprint);
  ASSERT_NE(it, listing->end());
  EXPECT_EQ(it->subject,
            "1.2.643.3.131.1.1=770123456789,1.2.643.100.3=12345678901,1.2.643.100.1=1027700132195,"
            "1.2.643.100.4=7701234567,2.5.4.42=Иван Иванович,2.5.4.4=Иванов,"
            "2.5.4.12=Генеральный директор,CN=ООО \\\"Ромашка\\\",O=ООО \\\"Ромашка\\\","
            "STREET=ул. Тверская\\, д. 7,L=Москва,ST=77 г. Москва,C=RU");
}

TEST_F(CertificateStoreTest, SignaturesVerifyWithOpensslAndCarryTheFourSignedAttributes) {
  const std::string doc = document(1024);
  for (const char* name : {"rsa-valid", "ec-valid", "gost256-valid", "gost512-valid"}) {
    const auto& certificate = test_certs().get(name);
    const char* digest_oid = certificate.algorithm == "gost2012_256"   ? "1.2.643.7.1.1.2.2"
                             : certificate.algorithm == "gost2012_512" ? "1.2.643.7.1.1.2.3"
                                                                       : "2.16.840.1.101.3.4.2.1";
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (detached ? " detached" : " attached"));
      TempDir dir;
      const auto signature = store_->sign_binary(bytes_of(doc), certificate.thumbprint, detached);
      ASSERT_TRUE(signature.has_value()) << signature.error().message;
      EXPECT_TRUE(std::regex_match(*signature, std::regex("[A-Za-z0-9+/]+={0,2}")));
      const std::string der = decode_base64(*signature);

      const Verification good = openssl_verify(dir, der, detached ? &doc : nullptr);
      EXPECT_TRUE(good.verified) << good.errors;
      EXPECT_EQ(good.content, doc);

      const std::string printed = cms_print(dir, der);
      EXPECT_EQ(count(printed, "contentType (1.2.840.113549.1.9.3)"), 1u) << printed;
      EXPECT_EQ(count(printed, "messageDigest (1.2.840.113549.1.9.4)"), 1u);
      EXPECT_EQ(count(printed, "signingTime (1.2.840.113549.1.9.5)"), 1u);
      EXPECT_EQ(count(printed, "(1.2.840.113549.1.9.16.2.47)"), 1u);
      const auto attributes_at = printed.find("signedAttrs:");
      ASSERT_NE(attributes_at, std::string::npos) << printed;
      const std::string attributes = printed.substr(
          attributes_at, printed.find("signatureAlgorithm:", attributes_at) - attributes_at);
      EXPECT_EQ(count(attributes, "object: "), 4u) << "exactly four signed attributes";
      EXPECT_NE(printed.find(digest_oid), std::string::npos) << digest_oid;
      EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, detached);

      std::string tampered_doc = doc;
      tampered_doc[500] ^= 1;
      std::string tampered_der = der;
      if (!detached) {
        const auto at = tampered_der.find(doc);
        ASSERT_NE(at, std::string::npos);
        tampered_der[at + 500] ^= 1;
      }
      const Verification bad =
          openssl_verify(dir, tampered_der, detached ? &tampered_doc : nullptr);
      EXPECT_FALSE(bad.verified);
    }
  }
}

TEST_F(CertificateStoreTest, TenMillionBytesAreSigned) {
  const std::string doc = document(kMaxSignedBytes);
  const auto signature =
      store_->sign_binary(bytes_of(doc), test_certs().get("ec-valid").thumbprint, true);
  ASSERT_TRUE(signature.has_value()) << signature.error().message;
  TempDir dir;
  const Verification verification = openssl_verify(dir, decode_base64(*signature), &doc);
  EXPECT_TRUE(verification.verified) << verification.errors;
}

TEST_F(CertificateStoreTest, SigningRefusals) {
  const std::string doc = "challenge";
  const struct {
    std::string thumbprint;
    std::string_view message;
  } cases[] = {
      {"0000000000000000000000000000000000000000", kCertificateNotFound},
      {"", kCertificateNotFound},
      {test_certs().get("rsa-expired").thumbprint, kCertificateNotValidNow},
      {test_certs().get("ec-not-yet-valid").thumbprint, kCertificateNotValidNow},
      {test_certs().get("rsa-without-key").thumbprint, kNoPrivateKey},
      {test_certs().get("ec-protected-key").thumbprint, kNoPrivateKey},
      {test_certs().get("gost256-protected").thumbprint, kNoPrivateKey},
  };
  for (const auto& c : cases) {
    const auto result = store_->sign_text(doc, c.thumbprint, false);
    ASSERT_FALSE(result.has_value()) << c.thumbprint;
    EXPECT_EQ(result.error(), (ComError{std::string(c.message), std::nullopt, ""})) << c.thumbprint;
  }
}

TEST_F(CertificateStoreTest, ThumbprintInLowerCaseWithSpacesFindsTheCertificate) {
  std::string loose;
  for (char c : test_certs().get("gost256-valid").thumbprint) {
    loose.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (loose.size() % 3 == 2) loose.push_back(' ');
  }
  const auto signature = store_->sign_text("привет", loose, false);
  ASSERT_TRUE(signature.has_value()) << loose << ": " << signature.error().message;
  TempDir dir;
  const Verification verification = openssl_verify(dir, decode_base64(*signature), nullptr);
  EXPECT_TRUE(verification.verified) << verification.errors;
  EXPECT_EQ(verification.content, "привет");
}

TEST(CertificateStoreFolderTest, SizesAreRefusedBeforeTheStoreIsOpened) {
  TempDir dir;
  const fs::path not_a_folder = dir.write("store", "a file where the store folder should be");
  const auto store = make_folder_certificate_store(not_a_folder);
  const std::string thumbprint = test_certs().get("ec-valid").thumbprint;
  for (const std::size_t size : {std::size_t{0}, kMaxSignedBytes + 1}) {
    const std::string doc(size, 'x');
    const auto result = store->sign_binary(bytes_of(doc), thumbprint, true);
    ASSERT_FALSE(result.has_value()) << size;
    EXPECT_EQ(result.error().message, kBadDocumentSize) << size;
    EXPECT_EQ(result.error().hresult, std::nullopt) << size;
  }
  const auto opened = store->sign_binary(bytes_of("x"), thumbprint, true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with("Open: ")) << opened.error().message;
  EXPECT_EQ(opened.error().hresult, kHresultFail);
  EXPECT_FALSE(store->inventory().has_value());
  EXPECT_FALSE(store->list_certificates().has_value());
}

TEST(CertificateStoreFolderTest, MissingFolderIsAnEmptyStore) {
  TempDir dir;
  const auto store = make_folder_certificate_store(dir / "never-made");
  const auto inventory = store->inventory();
  ASSERT_TRUE(inventory.has_value());
  EXPECT_TRUE(inventory->empty());
  const auto listing = store->list_certificates();
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

TEST(CertificateStoreFolderTest, FilesThatCannotBeUsedAreSkippedOrLoseTheirKey) {
  TempDir dir;
  const fs::path folder = dir / "store";
  fs::copy(test_certs().store(), folder);
  dir.write("store/broken.p12", "not a PKCS#12 file");
  dir.write("store/broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  dir.write("store/empty.cer", "");
  dir.write("store/notes.txt", "ignored");
  fs::create_directory(folder / "folder.pem");
  // A certificate beside somebody else's key.
  fs::copy_file(test_certs().store() / "ec-valid.crt", folder / "mismatch.crt");
  fs::copy_file(test_certs().store() / "rsa-expired.key", folder / "mismatch.key");

  const auto store = make_folder_certificate_store(folder);
  const auto inventory = store->inventory();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  EXPECT_EQ(inventory->size(), test_certs().all().size() + 1);
  const auto mismatch = std::ranges::find_if(*inventory, [](const InventoryEntry& entry) {
    return entry.thumbprint == test_certs().get("ec-valid").thumbprint && !entry.has_private_key;
  });
  EXPECT_NE(mismatch, inventory->end()) << "the mismatched pair has no usable key";
  const auto listing = store->list_certificates();
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->size(), 4u);
}

TEST(CertificateStoreFolderTest, SystemStoreReadsTheFolderNamedByTheEnvironment) {
  ASSERT_EQ(setenv("ASSISTANT_CERT_STORE", test_certs().store().c_str(), 1), 0);
  const auto inventory = CertificateStore::system().inventory();
  unsetenv("ASSISTANT_CERT_STORE");
  ASSERT_TRUE(inventory.has_value());
  EXPECT_EQ(inventory->size(), test_certs().all().size());
}

}  // namespace
}  // namespace orvik::platform
