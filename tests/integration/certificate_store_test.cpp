// The Linux certificate store over the certificates of make-test-certs: what it lists, the check
// of a certificate's chain before it signs, and signatures checked by the openssl command line as
// a separate process.

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <cctype>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "certificates/key_status.hpp"
#include "common/files.hpp"
#include "platform/certificate_store.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "platform/posix/certificate_openssl.hpp"
#include "subject/subject.hpp"
#include "support/base64.hpp"
#include "support/programs.hpp"
#include "support/signer_rig.hpp"
#include "fakes/scoped_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::decode_base64;
using testing::openssl_with_gost;
using testing::run_program;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::test_certs;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A document whose bytes occur nowhere else in a signature.
std::string document(std::size_t size) {
  std::string text;
  text.reserve(size);
  // The characters cycle through the 23 letters from 'a' to 'w': i=0 gives 'a', i=22 gives 'w' and
  // i=23 gives 'a' again, so document(1024) repeats that run about 44 times.
  for (std::size_t i = 0; text.size() < size; ++i) text.push_back(static_cast<char>('a' + i % 23));
  return text;
}

// Holds the result of one openssl run: verified comes from the exit code, content from the file
// openssl wrote, and errors from its standard error.
struct Verification {
  bool verified = false;
  std::string content;
  std::string errors;
};

// `openssl cms -verify -cades` against the test CA.
Verification openssl_verify(const TempDir& dir, const std::string& signature_der,
                            const std::string* detached_content) {
  // The file names inside dir are fixed, so two calls with the same dir overwrite each other's
  // signature and content files.
  const fs::path signature = dir.write("signature.der", signature_der);
  std::vector<std::string> arguments = {"cms",     "-verify",
                                        "-cades",  "-binary",
                                        "-inform", "DER",
                                        "-in",     signature.string(),
                                        "-CAfile", test_certs().signing_ca().string(),
                                        "-out",    (dir / "content.out").string()};
  // Only a detached signature needs -content; with a null pointer openssl takes the content from
  // the signature itself.
  if (detached_content != nullptr) {
    arguments.push_back("-content");
    arguments.push_back(dir.write("content.in", *detached_content).string());
  }
  const auto result = run_program("openssl", openssl_with_gost(arguments));
  Verification verification{.verified = result.exit_code == 0, .errors = result.standard_error};
  // If openssl wrote no content file, content stays empty; a failed verification can therefore
  // still be told apart by verified.
  if (auto content = read_file(dir / "content.out")) verification.content = *content;
  return verification;
}

// Prints the signature's ASN.1 structure as text; the tests count names in that text, such as the
// signed attributes, the digest OID and an absent eContent.
std::string cms_print(const TempDir& dir, const std::string& signature_der) {
  const fs::path signature = dir.write("print.der", signature_der);
  return run_program("openssl", openssl_with_gost({"cms", "-cmsout", "-print", "-inform", "DER",
                                                   "-in", signature.string()}))
      .standard_output;
}

// The certificates a signature carries, in its order.
std::vector<openssl::X509Ptr> certificates_in(const std::string& signature_der) {
  // d2i_CMS_ContentInfo moves the cursor past what it parsed and returns null on bad DER; in that
  // case the function returns an empty list.
  const auto* cursor = reinterpret_cast<const unsigned char*>(signature_der.data());
  openssl::Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature_der.size())));
  std::vector<openssl::X509Ptr> found;
  if (!cms) return found;
  // CMS_get1_certs returns a new stack that holds its own references. Each shift hands one
  // certificate to an X509Ptr in stack order, and a null stack, meaning there are no certificates,
  // leaves the list empty.
  openssl::X509Stack certificates(CMS_get1_certs(cms.get()));
  while (certificates && sk_X509_num(certificates.get()) > 0) {
    found.emplace_back(sk_X509_shift(certificates.get()));
  }
  return found;
}

openssl::X509Ptr read_pem_certificate(const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return nullptr;
  // The BIO reads straight from text, which lives until the function returns, after the
  // certificate has been parsed; a missing file or bad PEM gives null.
  openssl::Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return openssl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A store folder of its own: the test store's files, and its roots/ and ca/ folders unless left
// out.
void copy_store(const fs::path& to, bool with_roots = true, bool with_authorities = true) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(test_certs().store())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      // Only the roots and ca subfolders can be left out; any other subfolder is copied with
      // everything under it.
      if ((name == "roots" && !with_roots) || (name == "ca" && !with_authorities)) continue;
      fs::copy(entry.path(), to / name, fs::copy_options::recursive);
      continue;
    }
    // Files are copied one to one into the new folder, so its store finds the same certificates
    // under the same file names.
    fs::copy_file(entry.path(), to / name);
  }
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

class CertificateStoreTest : public ::testing::Test {
 protected:
  // Each test gets a new store over the shared test folder, so no cached state carries from one
  // test to the next.
  std::unique_ptr<CertificateStore> store_ = make_folder_certificate_store(test_certs().store());
};

TEST_F(CertificateStoreTest, InventoryHasEveryReadableCertificate) {
  const auto inventory = store_->inventory();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  // The inventory includes certificates without keys, expired ones and ones with broken chains, so
  // its size equals the whole test set.
  ASSERT_EQ(inventory->size(), test_certs().all().size());
  for (const auto& expected : test_certs().all()) {
    const auto it = std::ranges::find(*inventory, expected.thumbprint, &InventoryEntry::thumbprint);
    ASSERT_NE(it, inventory->end()) << expected.name;
    EXPECT_EQ(it->has_private_key, expected.has_private_key) << expected.name;
    // valid_now holds only for certificates the test data marks as "valid", never for expired or
    // not-yet-valid ones.
    EXPECT_EQ(it->valid_now, expected.validity == "valid") << expected.name;
    // The thumbprint is 40 characters of upper-case hex with no spaces, the form other tests
    // compare against directly.
    EXPECT_TRUE(std::regex_match(it->thumbprint, std::regex("[0-9A-F]{40}"))) << it->thumbprint;
  }
}

TEST_F(CertificateStoreTest, ListingHasValidCertificatesWithKeysInFileOrder) {
  const auto listing = store_->list_certificates();
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  // Listed whatever their chain: it is checked when they sign.
  const struct {
    std::string_view name;
    subject::SubjectFields fields;
  } expected[] = {
      {"ec-expired-intermediate", {"", "Новиков Артём Юрьевич", "504500678901"}},
      {"ec-folder-intermediate", {"", "Лебедева Ольга Игоревна", "503400567890"}},
      {"ec-unknown-issuer", {"", "Фёдоров Глеб Максимович", "505600789012"}},
      {"ec-valid", {"", "Петров Пётр Сергеевич", "500100732259"}},
      {"gost256-valid", {"АО Альфа", "", "7705123456"}},
      {"gost512-valid", {"ПАО Северный завод", "Сидорова Анна Петровна", "7802345678"}},
      {"rsa-bag-intermediate", {"ООО Звено", "Зайцев Павел Андреевич", "7706000004"}},
      {"rsa-untrusted-root", {"ООО Чужой корень", "Орлов Илья Петрович", "7707000005"}},
      {"rsa-valid", {"ООО \"Ромашка\"", "Иванов Иван Иванович", "7701234567"}},
  };
  // The comparison goes by index, so the store must list certificates in this order, which is the
  // alphabetical order of their file names.
  ASSERT_EQ(listing->size(), std::size(expected));
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const CertificateListing& item = (*listing)[i];
    EXPECT_EQ(item.thumbprint, test_certs().get(expected[i].name).thumbprint) << expected[i].name;
    // Each subject string must parse back into the expected three fields, with empty strings where
    // a certificate has no such field.
    EXPECT_EQ(subject::parse_subject(item.subject), expected[i].fields)
        << expected[i].name << ": " << item.subject;
    // valid_to is a day.month.year date with a four-digit year starting with 20.
    EXPECT_TRUE(std::regex_match(item.valid_to, std::regex(R"(\d\d\.\d\d\.20\d\d)")))
        << expected[i].name << ": " << item.valid_to;
  }
}

// RFC 2253 text with UTF-8 kept, whose attribute types the Windows store would name are named as it
// names them (ИНН, СНИЛС, ОГРН, ОГРНИП, ИНН ЮЛ, G, SN, T): a certificate's label, cut after 87
// characters, shows words a person reads, and the subject parser still finds every field.
TEST_F(CertificateStoreTest, SubjectNamesAttributesAsTheWindowsStoreDoes) {
  const auto listing = store_->list_certificates();
  ASSERT_TRUE(listing.has_value());
  const auto subject_of = [&](std::string_view name) {
    const auto it = std::ranges::find(*listing, test_certs().get(name).thumbprint,
                                      &CertificateListing::thumbprint);
    // A certificate that is not listed yields a marker string, so EXPECT_EQ prints a readable
    // mismatch instead of the test reading past the end of the list.
    return it == listing->end() ? std::string("(not listed)") : it->subject;
  };
  // Values keep RFC 2253 escaping: each quote carries a backslash, as does the comma inside the
  // street value, so a parser can split on unescaped commas.
  EXPECT_EQ(subject_of("rsa-valid"),
            "ИНН=770123456789,СНИЛС=12345678901,ОГРН=1027700132195,ИНН ЮЛ=7701234567,"
            "G=Иван Иванович,SN=Иванов,T=Генеральный директор,CN=ООО \\\"Ромашка\\\","
            "O=ООО \\\"Ромашка\\\",STREET=ул. Тверская\\, д. 7,L=Москва,ST=77 г. Москва,C=RU");
  EXPECT_EQ(subject_of("ec-valid"),
            "ИНН=500100732259,СНИЛС=11223344595,ОГРНИП=304500116000157,G=Пётр Сергеевич,"
            "SN=Петров,CN=Петров Пётр Сергеевич,L=Казань,C=RU");
  // An attribute type the store could not name would appear as a dotted OID; no subject in the
  // listing may contain three dot-separated numbers.
  const std::regex dotted(R"(\d+\.\d+\.\d+)");
  for (const CertificateListing& certificate : *listing) {
    EXPECT_FALSE(std::regex_search(certificate.subject, dotted)) << certificate.subject;
  }
}

TEST_F(CertificateStoreTest, SignaturesVerifyWithOpensslAndCarryTheFourSignedAttributes) {
  const std::string doc = document(1024);
  for (const char* name : {"rsa-valid", "ec-valid", "gost256-valid", "gost512-valid",
                           "rsa-bag-intermediate", "ec-folder-intermediate"}) {
    const auto& certificate = test_certs().get(name);
    // The expected digest OID follows the key algorithm: one for each GOST 2012 length and the
    // third for every other algorithm in this list.
    const char* digest_oid = certificate.algorithm == "gost2012_256"   ? "1.2.643.7.1.1.2.2"
                             : certificate.algorithm == "gost2012_512" ? "1.2.643.7.1.1.2.3"
                                                                       : "2.16.840.1.101.3.4.2.1";
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (detached ? " detached" : " attached"));
      TempDir dir;
      const auto signature = store_->sign_binary(bytes_of(doc), certificate.thumbprint, detached);
      ASSERT_TRUE(signature.has_value()) << signature.error().message;
      // Base64 (a regular expression would recurse once a character, too deep for a chain).
      const std::string_view text = *signature;
      // find_last_not_of returns npos when the text is all '=', and npos + 1 wraps to 0, so body
      // is empty and the check below fails.
      const std::string_view body = text.substr(0, text.find_last_not_of('=') + 1);
      // At most two '=' may pad the end, and the body may hold only letters, digits, '+' and '/';
      // a newline or any other character fails the check.
      EXPECT_TRUE(!body.empty() && text.size() - body.size() <= 2 &&
                  std::ranges::all_of(body, [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
                  }));
      const std::string der = decode_base64(*signature);

      const Verification good = openssl_verify(dir, der, detached ? &doc : nullptr);
      EXPECT_TRUE(good.verified) << good.errors;
      // openssl writes the content out in both modes, so even the detached case must give back
      // exactly the 1024 bytes that were signed.
      EXPECT_EQ(good.content, doc);

      const std::string printed = cms_print(dir, der);
      EXPECT_EQ(count(printed, "contentType (1.2.840.113549.1.9.3)"), 1u) << printed;
      EXPECT_EQ(count(printed, "messageDigest (1.2.840.113549.1.9.4)"), 1u);
      EXPECT_EQ(count(printed, "signingTime (1.2.840.113549.1.9.5)"), 1u);
      // Besides contentType, messageDigest and signingTime, a fourth attribute with this OID must
      // be present exactly once.
      EXPECT_EQ(count(printed, "(1.2.840.113549.1.9.16.2.47)"), 1u);
      const auto attributes_at = printed.find("signedAttrs:");
      ASSERT_NE(attributes_at, std::string::npos) << printed;
      // The slice runs from "signedAttrs:" to "signatureAlgorithm:"; if the latter were missing,
      // npos minus the start would take the rest of the text.
      const std::string attributes = printed.substr(
          attributes_at, printed.find("signatureAlgorithm:", attributes_at) - attributes_at);
      // Counting "object: " inside that slice alone shows that no further signed attribute was
      // added beside the four.
      EXPECT_EQ(count(attributes, "object: "), 4u) << "exactly four signed attributes";
      EXPECT_NE(printed.find(digest_oid), std::string::npos) << digest_oid;
      // eContent is absent exactly when the signature is detached, and present when it is
      // attached.
      EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, detached);

      std::string tampered_doc = doc;
      tampered_doc[500] ^= 1;
      std::string tampered_der = der;
      if (!detached) {
        // For an attached signature the document sits inside the DER. find locates its first
        // occurrence and the same byte 500 is flipped there, so the embedded content no longer
        // matches its digest.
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

// Eight threads sign with GOST keys at once, the first GOST work of this process, each reading the
// store, checking its chain and signing while the others do: every signature verifies, in every
// round. The engine's digests and ciphers are made once, when it loads, never on first use by
// whichever thread comes first.
TEST_F(CertificateStoreTest, GostSignaturesFromEightThreadsAtOnceAllVerify) {
  constexpr std::size_t kThreads = 8;
  constexpr int kRounds = 3;
  const std::string doc = document(4096);
  const std::string thumbprints[] = {test_certs().get("gost256-valid").thumbprint,
                                     test_certs().get("gost512-valid").thumbprint};
  for (int round = 0; round < kRounds; ++round) {
    // Every slot starts as an error, so a thread that never stored its result fails the check
    // below instead of passing unnoticed.
    std::vector<std::expected<std::string, ComError>> signatures(
        kThreads, std::unexpected(ComError{"not signed", std::nullopt, ""}));
    {
      // Each thread waits at the latch until all eight have arrived, so the signing calls start
      // together rather than one after another.
      std::latch start(kThreads);
      // The jthreads join when the inner block ends, so every signature has been written before
      // the loop below reads the slots.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          // Even and odd threads alternate between the 256-bit and the 512-bit GOST certificate,
          // so both key sizes are used at the same time.
          signatures[i] = store_->sign_binary(bytes_of(doc), thumbprints[i % 2], true);
        });
      }
    }
    for (std::size_t i = 0; i < kThreads; ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", thread " << i);
      ASSERT_TRUE(signatures[i].has_value()) << signatures[i].error().message;
      TempDir dir;
      const Verification verification = openssl_verify(dir, decode_base64(*signatures[i]), &doc);
      EXPECT_TRUE(verification.verified) << verification.errors;
    }
  }
}

TEST_F(CertificateStoreTest, TenMillionBytesAreSigned) {
  // A document of exactly kMaxSignedBytes is still accepted, which marks the upper bound as
  // inclusive; one byte more is refused in a test further down.
  const std::string doc = document(kMaxSignedBytes);
  const auto signature =
      store_->sign_binary(bytes_of(doc), test_certs().get("ec-valid").thumbprint, true);
  ASSERT_TRUE(signature.has_value()) << signature.error().message;
  TempDir dir;
  const Verification verification = openssl_verify(dir, decode_base64(*signature), &doc);
  EXPECT_TRUE(verification.verified) << verification.errors;
}

// Refused before anything is signed: the store's own messages without an HRESULT, and the
// failures of the chain check in the COM shape of the signing call.
TEST_F(CertificateStoreTest, SigningRefusals) {
  const std::string doc = "challenge";
  const struct {
    std::string thumbprint;
    std::string_view message;
    std::optional<std::uint32_t> hresult;
  } cases[] = {
      {"0000000000000000000000000000000000000000", kCertificateNotFound, std::nullopt},
      {"", kCertificateNotFound, std::nullopt},
      {test_certs().get("rsa-expired").thumbprint, kCertificateNotValidNow, std::nullopt},
      {test_certs().get("ec-not-yet-valid").thumbprint, kCertificateNotValidNow, std::nullopt},
      {test_certs().get("rsa-without-key").thumbprint, kNoPrivateKey, std::nullopt},
      {test_certs().get("ec-protected-key").thumbprint, kNoPrivateKey, std::nullopt},
      {test_certs().get("gost256-protected").thumbprint, kNoPrivateKey, std::nullopt},
      {test_certs().get("ec-expired-intermediate").thumbprint,
       "SignCades: Срок действия сертификата удостоверяющего центра в цепочке сертификата "
       "закончился или ещё не наступил. (0x800B0101)",
       kHresultChainExpired},
      {test_certs().get("rsa-untrusted-root").thumbprint,
       "SignCades: Корневой сертификат удостоверяющего центра не входит в доверенные на этом "
       "компьютере. (0x800B0109)",
       kHresultUntrustedRoot},
      {test_certs().get("ec-unknown-issuer").thumbprint,
       "SignCades: Не удалось построить цепочку сертификата до доверенного корневого "
       "удостоверяющего центра. (0x800B010A)",
       kHresultNoChain},
  };
  for (const auto& c : cases) {
    const auto result = store_->sign_text(doc, c.thumbprint, false);
    ASSERT_FALSE(result.has_value()) << c.thumbprint;
    // The whole ComError is compared, including its empty third field, so both the message text
    // and the presence or absence of an HRESULT are checked.
    EXPECT_EQ(result.error(), (ComError{std::string(c.message), c.hresult, ""})) << c.thumbprint;
  }
}

// The signature carries the signer's whole chain, up to and including the trusted root, whether
// the intermediate came from the signer's PKCS#12 bag or from the store's ca/ folder; openssl
// verifies it given the root alone.
TEST_F(CertificateStoreTest, SignatureCarriesTheWholeChain) {
  const openssl::X509Ptr root = read_pem_certificate(test_certs().signing_ca());
  ASSERT_TRUE(root);
  // Carried certificates are matched by thumbprint, so the root is found by identity rather than
  // by subject name.
  const std::string root_thumbprint = openssl::thumbprint_of(root.get());
  const struct {
    std::string_view name;
    std::size_t length;  // the signer, its intermediates and the root
  } cases[] = {{"rsa-valid", 2},
               {"gost512-valid", 2},
               {"rsa-bag-intermediate", 3},
               {"ec-folder-intermediate", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = store_->sign_text("вход", test_certs().get(c.name).thumbprint, false);
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    const std::string der = decode_base64(*signature);
    const std::vector<openssl::X509Ptr> carried = certificates_in(der);
    // The count must be exact: the signer and the root for a directly issued certificate, with one
    // more when there is an intermediate.
    ASSERT_EQ(carried.size(), c.length);
    // Walk from the signer up through the carried certificates, each one signed by the next.
    const auto thumbprint_is = [](const std::string& thumbprint) {
      return [&thumbprint](const openssl::X509Ptr& certificate) {
        return openssl::thumbprint_of(certificate.get()) == thumbprint;
      };
    };
    auto at = std::ranges::find_if(carried, thumbprint_is(test_certs().get(c.name).thumbprint));
    ASSERT_NE(at, carried.end()) << "the signer's certificate";
    std::size_t walked = 1;
    // Each step looks for a carried certificate, other than the current one, that issued the
    // current one and whose public key verifies its signature. The walk stops at the root, and
    // walked < size caps the steps if the carried set loops, e.g. signer, intermediate, root gives
    // walked = 3.
    while (openssl::thumbprint_of(at->get()) != root_thumbprint && walked < carried.size()) {
      X509* below = at->get();
      at = std::ranges::find_if(carried, [below](const openssl::X509Ptr& certificate) {
        return certificate.get() != below &&
               X509_check_issued(certificate.get(), below) == X509_V_OK &&
               X509_verify(below, X509_get0_pubkey(certificate.get())) == 1;
      });
      ASSERT_NE(at, carried.end()) << "the issuer of certificate " << walked;
      ++walked;
    }
    EXPECT_EQ(openssl::thumbprint_of(at->get()), root_thumbprint);
    // walked equal to the carried count shows every carried certificate lies on the path from
    // signer to root, with none left over.
    EXPECT_EQ(walked, c.length);

    TempDir dir;
    const fs::path file = dir.write("signature.der", der);
    // -cmsout -print makes openssl verify and then dump the structure, so the count of
    // "cert_info:" sections is taken from a signature it accepted.
    const auto printed = run_program(
        "openssl", openssl_with_gost({"cms", "-verify", "-cades", "-binary", "-inform", "DER",
                                      "-in", file.string(), "-CAfile",
                                      test_certs().signing_ca().string(), "-cmsout", "-print"}));
    EXPECT_EQ(printed.exit_code, 0) << printed.standard_error;
    EXPECT_EQ(count(printed.standard_output, "cert_info:"), c.length) << printed.standard_output;
  }
}

// Trusted roots come from the store's roots/ folder and from the system trust store (where
// SSL_CERT_FILE points); without either the chain cannot be built and nothing is signed.
TEST(CertificateStoreChainTest, TrustedRootsComeFromTheStoreOrTheSystem) {
  TempDir dir;
  TempDir empty_system;
  const fs::path no_roots = dir / "store";
  copy_store(no_roots, /*with_roots=*/false);
  // One store object signs under both environment settings below, so the roots must be looked up
  // when signing, not when the store is made.
  const auto store = make_folder_certificate_store(no_roots);
  for (const char* name : {"ec-valid", "ec-folder-intermediate"}) {
    SCOPED_TRACE(name);
    const std::string thumbprint = test_certs().get(name).thumbprint;
    {
      ScopedEnvironment environment;
      // SSL_CERT_FILE names a file that does not exist and SSL_CERT_DIR an empty folder, so no
      // system root is available.
      environment.set("SSL_CERT_FILE", (empty_system / "none.pem").string());
      environment.set("SSL_CERT_DIR", empty_system.path().string());
      const auto refused = store->sign_text("вход", thumbprint, false);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().hresult, kHresultNoChain) << refused.error().message;
    }
    {
      ScopedEnvironment environment;
      // With the signing CA as the system trust file, the same store now builds the chain even
      // though it has no roots folder.
      environment.set("SSL_CERT_FILE", test_certs().signing_ca().string());
      environment.set("SSL_CERT_DIR", empty_system.path().string());
      const auto signature = store->sign_text("вход", thumbprint, false);
      EXPECT_TRUE(signature.has_value()) << signature.error().message;
    }
  }
  {
    ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", (empty_system / "none.pem").string());
    environment.set("SSL_CERT_DIR", empty_system.path().string());
    // The full test store carries roots/, so it signs while the system trust store is empty.
    const auto with_roots = make_folder_certificate_store(test_certs().store());
    const auto signature =
        with_roots->sign_text("вход", test_certs().get("ec-valid").thumbprint, false);
    EXPECT_TRUE(signature.has_value()) << signature.error().message;
  }
}

// Without the store's ca/ folder, a certificate whose intermediate lives there has no chain.
TEST(CertificateStoreChainTest, IntermediatesComeFromTheCaFolder) {
  TempDir dir;
  copy_store(dir / "store", /*with_roots=*/true, /*with_authorities=*/false);
  const auto store = make_folder_certificate_store(dir / "store");
  const auto refused =
      store->sign_text("вход", test_certs().get("ec-folder-intermediate").thumbprint, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().hresult, kHresultNoChain) << refused.error().message;
  // The bag intermediate still signs because its PKCS#12 file carries the intermediate itself, so
  // it does not need the ca folder.
  const auto signed_by_bag =
      store->sign_text("вход", test_certs().get("rsa-bag-intermediate").thumbprint, false);
  EXPECT_TRUE(signed_by_bag.has_value()) << signed_by_bag.error().message;
}

// A certificate present twice (exported without its key beside the file that has it) is one
// certificate of the store: listed once, with the key, and it signs.
TEST(CertificateStoreFolderTest, CopiesOfOneCertificateUseTheCopyWithTheKey) {
  const auto& rsa = test_certs().get("rsa-valid");
  const auto& ec = test_certs().get("ec-valid");
  const struct {
    std::string_view name;
    const testing::TestCertificate* certificate;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a keyless x.cer beside x.pfx", &rsa,
       [&](const fs::path& folder) {
         fs::copy_file(test_certs().store() / rsa.file, folder / "x.pfx");
         const auto exported = run_program(
             "openssl", {"pkcs12", "-in", (folder / "x.pfx").string(), "-nokeys", "-clcerts",
                         "-passin", "pass:", "-out", (folder / "x.cer").string()});
         ASSERT_EQ(exported.exit_code, 0) << exported.standard_error;
       }},
      {"a keyless copy before a PEM pair", &ec,
       [&](const fs::path& folder) {
         fs::copy_file(test_certs().store() / ec.file, folder / "a-copy.cer");
         fs::copy_file(test_certs().store() / ec.file, folder / "b.crt");
         fs::copy_file(test_certs().store() / (ec.name + ".key"), folder / "b.key");
       }},
      {"a keyless copy after the one with the key", &ec,
       [&](const fs::path& folder) {
         fs::copy_file(test_certs().store() / ec.file, folder / "b.crt");
         fs::copy_file(test_certs().store() / (ec.name + ".key"), folder / "b.key");
         fs::copy_file(test_certs().store() / ec.file, folder / "c-copy.cer");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "store";
    // The folder holds only the trusted root and the files each case makes, so the inventory below
    // can expect exactly one certificate.
    fs::create_directories(folder / "roots");
    fs::copy_file(test_certs().signing_ca(), folder / "roots" / "root.pem");
    c.make(folder);
    // An ASSERT inside the case lambda only returns from the lambda, so the fatal failure is
    // checked here to stop the test.
    if (::testing::Test::HasFatalFailure()) return;
    const auto store = make_folder_certificate_store(folder);

    const auto inventory = store->inventory();
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
    ASSERT_EQ(inventory->size(), 1u);
    EXPECT_EQ(inventory->front().thumbprint, c.certificate->thumbprint);
    EXPECT_TRUE(inventory->front().has_private_key);
    // key_status must call the key ready, which the keyless duplicate alone would not allow.
    EXPECT_EQ(certificates::key_status(*inventory, c.certificate->thumbprint).key_state,
              certificates::kStateReady);

    const auto listing = store->list_certificates();
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().thumbprint, c.certificate->thumbprint);

    const auto signature = store->sign_text("вход", c.certificate->thumbprint, false);
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    const Verification verification = openssl_verify(dir, decode_base64(*signature), nullptr);
    EXPECT_TRUE(verification.verified) << verification.errors;
  }
}

TEST_F(CertificateStoreTest, ThumbprintInLowerCaseWithSpacesFindsTheCertificate) {
  std::string loose;
  for (char c : test_certs().get("gost256-valid").thumbprint) {
    loose.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Each pair of lower-case hex digits is followed by a space: after the second character the
    // size is 2, so a space goes in, then again at size 5, giving "ab cd ef ...".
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
  // A plain file stands where the store folder should be, so opening the store must fail.
  const fs::path not_a_folder = dir.write("store", "a file where the store folder should be");
  const auto store = make_folder_certificate_store(not_a_folder);
  const std::string thumbprint = test_certs().get("ec-valid").thumbprint;
  // Both an empty document and one byte over the limit get kBadDocumentSize with no HRESULT, even
  // though the store could not be opened, so the size is checked first.
  for (const std::size_t size : {std::size_t{0}, kMaxSignedBytes + 1}) {
    const std::string doc(size, 'x');
    const auto result = store->sign_binary(bytes_of(doc), thumbprint, true);
    ASSERT_FALSE(result.has_value()) << size;
    EXPECT_EQ(result.error().message, kBadDocumentSize) << size;
    EXPECT_EQ(result.error().hresult, std::nullopt) << size;
  }
  // A one-byte document passes the size check and reaches the store, so the failure now comes from
  // opening it and carries kHresultFail.
  const auto opened = store->sign_binary(bytes_of("x"), thumbprint, true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with("Open: ")) << opened.error().message;
  EXPECT_EQ(opened.error().hresult, kHresultFail);
  EXPECT_FALSE(store->inventory().has_value());
  EXPECT_FALSE(store->list_certificates().has_value());
}

TEST(CertificateStoreFolderTest, MissingFolderIsAnEmptyStore) {
  TempDir dir;
  // A folder that does not exist gives empty results, not an error, unlike a path that names a
  // plain file.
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
  // A directory with a certificate extension must be skipped like the unreadable files above it.
  fs::create_directory(folder / "folder.pem");
  // A certificate beside somebody else's key, in place of its own pair.
  fs::rename(folder / "ec-valid.crt", folder / "mismatch.crt");
  fs::remove(folder / "ec-valid.key");
  fs::copy_file(test_certs().store() / "rsa-expired.key", folder / "mismatch.key");

  const auto store = make_folder_certificate_store(folder);
  const auto inventory = store->inventory();
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  // No broken file adds an entry, and the mismatched certificate still counts, so the inventory
  // size is unchanged.
  EXPECT_EQ(inventory->size(), test_certs().all().size());
  const auto mismatch = std::ranges::find(*inventory, test_certs().get("ec-valid").thumbprint,
                                          &InventoryEntry::thumbprint);
  ASSERT_NE(mismatch, inventory->end());
  EXPECT_FALSE(mismatch->has_private_key) << "the mismatched pair has no usable key";
  const auto listing = store->list_certificates();
  ASSERT_TRUE(listing.has_value());
  const auto usable = std::ranges::count_if(
      test_certs().all(),
      [](const testing::TestCertificate& c) { return c.validity == "valid" && c.has_private_key; });
  // Exactly one certificate, ec-valid, leaves the listing, because its pair now has no usable key.
  EXPECT_EQ(listing->size(), static_cast<std::size_t>(usable) - 1);
}

// Every file of the test store that holds a private key is the user's alone, whatever the umask of
// whoever made it.
TEST(CertificateStoreFolderTest, TheTestStoresKeyFilesAreTheUsersAlone) {
  std::size_t key_files = 0;
  for (const auto& entry : fs::directory_iterator(test_certs().store())) {
    const std::string extension = entry.path().extension().string();
    // Every file with one of these extensions counts as a key file, and each must have no group or
    // other permission bits set.
    if (extension != ".p12" && extension != ".pfx" && extension != ".key" && extension != ".pem") {
      continue;
    }
    ++key_files;
    EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << entry.path();
  }
  // At least ten such files must exist, so an empty or misplaced store cannot pass the check by
  // having nothing to check.
  EXPECT_GE(key_files, 10U);
}

// A private key file that the group or others may access is refused as ssh refuses one: its
// certificate stays in the inventory without a key and is not listed, and the trace names the file
// and its mode. The owner's own permissions alone keep a key usable.
TEST(CertificateStoreFolderTest, AKeyFileOpenToOtherUsersIsRefusedWithItsNameAndMode) {
  const auto trace = std::make_shared<testing::CapturedTrace>();
  set_trace_sink(trace);
  // The deleter clears the trace sink when the test leaves, including an early return through a
  // failed ASSERT, so later tests do not write into this capture.
  const std::unique_ptr<void, void (*)(void*)> trace_off(trace.get(),
                                                         [](void*) { set_trace_sink(nullptr); });
  TempDir dir;
  const fs::path folder = dir / "store";
  copy_store(folder);
  // One store serves every case while the file modes change between them, so key file permissions
  // must be checked on each call rather than cached.
  const auto store = make_folder_certificate_store(folder);
  const struct {
    std::string_view certificate;
    std::string_view key_file;
    fs::perms mode;
    std::string_view mode_text;
  } cases[] = {
      {"ec-valid", "ec-valid.key", fs::perms(0644), "0644"},
      {"ec-valid", "ec-valid.key", fs::perms(0640), "0640"},
      {"ec-valid", "ec-valid.key", fs::perms(0604), "0604"},
      {"ec-valid", "ec-valid.key", fs::perms(0620), "0620"},
      {"ec-valid", "ec-valid.key", fs::perms(0600), ""},
      {"ec-valid", "ec-valid.key", fs::perms(0400), ""},
      {"gost512-valid", "gost512-valid.pem", fs::perms(0644), "0644"},
      {"rsa-valid", "rsa-valid.p12", fs::perms(0644), "0644"},
      {"rsa-valid", "rsa-valid.p12", fs::perms(0600), ""},
  };
  for (const auto& c : cases) {
    const fs::path file = folder / c.key_file;
    fs::permissions(file, c.mode, fs::perm_options::replace);
    const bool usable = c.mode_text.empty();
    const std::string thumbprint = test_certs().get(c.certificate).thumbprint;
    // The refusal names the mode as four octal digits and the file's full path in quotes.
    const std::string refusal = fmt::format("permissions {} for '{}' are too open", c.mode_text,
                                            file.string());
    const auto inventory = store->inventory();
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
    const auto entry = std::ranges::find(*inventory, thumbprint, &InventoryEntry::thumbprint);
    ASSERT_NE(entry, inventory->end()) << c.key_file;
    EXPECT_EQ(entry->has_private_key, usable) << c.key_file << " " << c.mode_text;
    const auto listing = store->list_certificates();
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(std::ranges::count(*listing, thumbprint, &CertificateListing::thumbprint),
              usable ? 1 : 0)
        << c.key_file << " " << c.mode_text;
    if (!usable) {
      EXPECT_TRUE(trace->has(refusal)) << refusal;
    }
    // The mode goes back to 0600 so the next case starts with a usable key.
    fs::permissions(file, fs::perms(0600), fs::perm_options::replace);
  }
  // A usable key file must leave no permission line in the trace at all.
  EXPECT_FALSE(trace->has("permissions 0600")) << ::testing::PrintToString(trace->lines());
  EXPECT_FALSE(trace->has("permissions 0400")) << ::testing::PrintToString(trace->lines());
}

TEST(CertificateStoreFolderTest, SystemStoreReadsTheFolderNamedByTheEnvironment) {
  ASSERT_EQ(setenv("ASSISTANT_CERT_STORE", test_certs().store().c_str(), 1), 0);
  // system() takes its folder from ASSISTANT_CERT_STORE, so pointing that variable at the test
  // store must list every test certificate.
  const auto inventory = CertificateStore::system().inventory();
  unsetenv("ASSISTANT_CERT_STORE");
  ASSERT_TRUE(inventory.has_value());
  EXPECT_EQ(inventory->size(), test_certs().all().size());
}

}  // namespace
}  // namespace orvik::platform
