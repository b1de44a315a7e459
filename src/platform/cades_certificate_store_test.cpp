// The certificate store over the CAdESCOM calls, against a stand-in component: which certificates
// are listed and how, the inventory, the order of the signing steps and their refusals, the
// component's failures passed on in the COM error shape, and automation dates as text.

#include "platform/cades_certificate_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fakes/fake_cades_component.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::FakeCadesComponent;
using Certificate = FakeCadesComponent::Certificate;

constexpr double kNow = 46000.5;  // 09.12.2025, noon
const std::string kThumbA = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
const std::string kThumbB = "1111111111111111111111111111111111111111";
const std::string kThumbC = "2222222222222222222222222222222222222222";

// A certificate valid from before kNow until 09.12.2026 that has a private key, as the inventory
// expectations assume. Tests narrow its dates or drop its key to build each case.
Certificate usable(std::string thumbprint, std::string subject = "CN=Иванов") {
  return Certificate{.thumbprint = std::move(thumbprint),
                     .subject = std::move(subject),
                     .valid_from = AutomationDate{45000.25},
                     .valid_to = AutomationDate{46365.75}};  // 09.12.2026
}

class CadesCertificateStoreTest : public ::testing::Test {
 protected:
  const CertificateStore& store() {
    // Built on first use with the clock fixed at kNow. Because the store keeps nothing between
    // calls, later changes to component_ within a test are seen by the same store.
    if (!store_) store_ = cades_certificate_store(component_, [] { return AutomationDate{kNow}; });
    return *store_;
  }
  // Signs the UTF-8 bytes of a short text, detached unless told otherwise.
  std::expected<std::string, ComError> sign(std::string_view thumbprint, bool detached = true) {
    return store().sign_text("документ", thumbprint, detached);
  }

  FakeCadesComponent component_;
  std::unique_ptr<CertificateStore> store_;
};

// Of the six, three are dropped: the expired one, the one starting just after now, and the keyless
// one. The spaced lower-case thumbprint comes out as kThumbA, the spaced "33" one as forty '3's.
// ends_now shows that the end day is inclusive; its valid_to of day 46000 prints as 09.12.2025.
TEST_F(CadesCertificateStoreTest, ListsKeyedCertificatesValidNowInStoreOrder) {
  Certificate expired = usable(kThumbB);
  expired.valid_to = AutomationDate{kNow - 0.01};
  Certificate future = usable(kThumbB);
  future.valid_from = AutomationDate{kNow + 0.01};
  Certificate keyless = usable(kThumbB);
  keyless.has_private_key = false;
  Certificate ends_now = usable("33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33 33");
  ends_now.valid_to = AutomationDate{kNow};
  Certificate starts_now = usable(kThumbC, "CN=Петров,O=ООО \"Ромашка\"");
  starts_now.valid_from = AutomationDate{kNow};
  component_.certificates = {expired,  usable("0a1b 2c3d4e5f60718293a4b5c6d7e8f901234567"),
                             future,   keyless,
                             ends_now, starts_now};

  const auto listed = store().list_certificates();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<CertificateListing>{
                         {kThumbA, "CN=Иванов", "09.12.2026"},
                         {std::string(40, '3'), "CN=Иванов", "09.12.2025"},
                         {kThumbC, "CN=Петров,O=ООО \"Ромашка\"", "09.12.2026"},
                     }));
}

// The inventory and the listing must agree on every answer. A date and an empty value have no
// branch in as_flag, so they count as no key; on failure, the variant index shows which case
// broke.
TEST_F(CadesCertificateStoreTest, AKeyAnswerThatDoesNotConvertCountsAsNone) {
  const struct {
    AutomationValue answer;
    bool has_key;
  } cases[] = {
      {true, true},
      {false, false},
      {std::int64_t{-1}, true},
      {std::int64_t{0}, false},
      {std::string("True"), true},
      {std::string("false"), false},
      {std::string("ключ"), false},
      {AutomationValue(), false},
      {AutomationDate{1}, false},
  };
  for (const auto& c : cases) {
    Certificate certificate = usable(kThumbA);
    certificate.has_private_key = c.answer;
    component_.certificates = {certificate};
    const auto inventory = store().inventory();
    ASSERT_TRUE(inventory) << inventory.error().message;
    ASSERT_EQ(inventory->size(), 1u);
    // Printing c.answer.index() names the variant kind of the case that failed.
    EXPECT_EQ(inventory->front().has_private_key, c.has_key) << c.answer.index();
    const auto listed = store().list_certificates();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.has_key ? 1u : 0u) << c.answer.index();
  }
}

// The spaced "22222222" thumbprint normalises to kThumbC. The expired certificate keeps its key
// but is not valid now. An empty store gives an empty vector, not an error.
TEST_F(CadesCertificateStoreTest, InventoryHasEveryCertificate) {
  Certificate expired = usable(kThumbB);
  expired.valid_to = AutomationDate{kNow - 1};
  Certificate keyless = usable("22222222 22222222 22222222 22222222 22222222");
  keyless.has_private_key = false;
  component_.certificates = {usable(kThumbA), expired, keyless};
  const auto inventory = store().inventory();
  ASSERT_TRUE(inventory) << inventory.error().message;
  EXPECT_EQ(*inventory,
            (std::vector<InventoryEntry>{
                {kThumbA, true, true}, {kThumbB, true, false}, {kThumbC, false, true}}));
  component_.certificates.clear();
  EXPECT_EQ(store().inventory(), std::vector<InventoryEntry>());
}

// Both certificates are usable, so the listing reads every member of the second one. SubjectName
// is the one case that fails only the listing, because the inventory never reads it.
TEST_F(CadesCertificateStoreTest, AFailureOnAnyCertificateFailsTheWholeListing) {
  const struct {
    std::string member;
    bool fails_listing;
    bool fails_inventory;
  } cases[] = {
      {"Certificate.ValidFromDate", true, true}, {"Certificate.ValidToDate", true, true},
      {"Certificate.HasPrivateKey", true, true}, {"Certificate.Thumbprint", true, true},
      {"Certificate.SubjectName", true, false},  {"Store.Open", true, true},
      {"Store.Certificates", true, true},        {"Certificates.Count", true, true},
      {"Certificates.Item", true, true},
  };
  for (const auto& c : cases) {
    component_.certificates = {usable(kThumbA), usable(kThumbB)};
    // The injected error must come back from the store unchanged.
    component_.failures = {{c.member, FakeCadesComponent::failure(c.member, 0x8010000C)}};
    component_.failing_certificate = kThumbB;  // the second; its first is read without fault
    const auto listed = store().list_certificates();
    EXPECT_EQ(!listed.has_value(), c.fails_listing) << c.member;
    if (!listed) {
      EXPECT_EQ(listed.error(), FakeCadesComponent::failure(c.member, 0x8010000C)) << c.member;
    }
    const auto inventory = store().inventory();
    EXPECT_EQ(!inventory.has_value(), c.fails_inventory) << c.member;
  }
}

// A date given as text fails at ValidToDate with the type-mismatch message and its HRESULT. A bare
// double is then accepted and printed.
TEST_F(CadesCertificateStoreTest, DatesThatAreNoDatesFailWithTheMemberNamed) {
  Certificate certificate = usable(kThumbA);
  certificate.valid_to = std::string("31.12.2030");
  component_.certificates = {certificate};
  const auto listed = store().list_certificates();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "ValidToDate: the value is not a date (0x80020005)");
  EXPECT_EQ(listed.error().hresult, kHresultTypeMismatch);
  // A plain number is a date as automation counts them.
  certificate.valid_to = 46365.75;
  component_.certificates = {certificate};
  EXPECT_EQ(store().list_certificates().value().front().valid_to, "09.12.2026");
}

// A Certificates member that is no object fails with a message and no HRESULT. Signing reaches the
// same error through its own store opening.
TEST_F(CadesCertificateStoreTest, AStoreThatGivesNoObjectIsNamed) {
  component_.certificates = {usable(kThumbA)};
  component_.certificates_not_an_object = true;
  const auto listed = store().list_certificates();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (ComError{"Certificates: CAdESCOM вернул не объект.", {}, ""}));
  const auto signature = sign(kThumbA);
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message, "Certificates: CAdESCOM вернул не объект.");
}

// Creating the first object fails, so all three operations end with the same message and no
// HRESULT.
TEST_F(CadesCertificateStoreTest, AMissingComponentIsSaidSoWithoutHresult) {
  component_.registered = false;
  component_.certificates = {usable(kThumbA)};
  const ComError missing{std::string(kCadesComponentMissing), {}, ""};
  EXPECT_EQ(store().list_certificates().error(), missing);
  EXPECT_EQ(store().inventory().error(), missing);
  EXPECT_EQ(sign(kThumbA).error(), missing);
}

// Empty and one-over-the-limit inputs are refused, and since component_.created() stays empty, no
// object was made. Exactly kMaxSignedBytes is accepted and sent as base64.
TEST_F(CadesCertificateStoreTest, SizesAreRefusedBeforeTheStoreIsOpened) {
  component_.certificates = {usable(kThumbA)};
  const ComError bad_size{std::string(kBadDocumentSize), {}, ""};
  EXPECT_EQ(store().sign_binary({}, kThumbA, true).error(), bad_size);
  EXPECT_EQ(store().sign_text("", kThumbA, false).error(), bad_size);
  const std::vector<std::uint8_t> too_long(kMaxSignedBytes + 1, 0x41);
  EXPECT_EQ(store().sign_binary(too_long, kThumbA, true).error(), bad_size);
  EXPECT_TRUE(component_.created().empty());

  const std::vector<std::uint8_t> longest(kMaxSignedBytes, 0x41);
  const auto signature = store().sign_binary(longest, kThumbA, true);
  ASSERT_TRUE(signature) << signature.error().message;
  ASSERT_EQ(component_.signings().size(), 1u);
  EXPECT_EQ(component_.signings()[0].data.at("Content"), AutomationValue(base64_encode(longest)));
}

// Two signings, detached and then attached. Each creates Store, CPSigner and CadesSignedData in
// that order and makes one Find call. The spaced lower-case thumbprint selects the second
// certificate. The returned signature has its CR, LF, tab and space removed.
TEST_F(CadesCertificateStoreTest, SigningGivesTheComponentTheCallsInTheirForm) {
  component_.certificates = {usable(kThumbB), usable(kThumbA)};
  component_.signature = std::string("MIAG CSqG\r\nSIb3\tDQEH\nAqCA\r\n");
  for (const bool detached : {true, false}) {
    const auto signature =
        store().sign_binary(std::vector<std::uint8_t>{0, 1, 2, 0xFF},
                            "0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9 0123 4567", detached);
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(*signature, "MIAGCSqGSIb3DQEHAqCA");
  }
  EXPECT_EQ(component_.created(),
            (std::vector<std::string>{"CAdESCOM.Store", "CAdESCOM.CPSigner",
                                      "CAdESCOM.CadesSignedData", "CAdESCOM.Store",
                                      "CAdESCOM.CPSigner", "CAdESCOM.CadesSignedData"}));
  ASSERT_EQ(component_.signings().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& signing = component_.signings()[i];
    // component_ records the certificate it was given by its thumbprint.
    EXPECT_EQ(signing.signer.at("Certificate"), AutomationValue(kThumbA));
    EXPECT_FALSE(signing.certificate_by_reference);
    EXPECT_EQ(signing.signer.at("CheckCertificate"), AutomationValue(true));
    EXPECT_EQ(signing.signer.at("Options"), AutomationValue(std::int64_t{1}));
    EXPECT_EQ(signing.data.at("ContentEncoding"), AutomationValue(std::int64_t{1}));
    // "AAEC/w==" is the base64 of the bytes 0, 1, 2 and 0xFF.
    EXPECT_EQ(signing.data.at("Content"), AutomationValue(std::string("AAEC/w==")));
    ASSERT_EQ(signing.arguments.size(), 4u);
    // component_ records an object argument as the text "(object)". The next three arguments are
    // kCadesBes, the detached flag (true on the first pass) and kEncodeBase64.
    EXPECT_EQ(signing.arguments[0], AutomationValue(std::string("(object)")));
    EXPECT_EQ(signing.arguments[1], AutomationValue(std::int64_t{1}));
    EXPECT_EQ(signing.arguments[2], AutomationValue(i == 0));
    EXPECT_EQ(signing.arguments[3], AutomationValue(std::int64_t{0}));
  }
  EXPECT_EQ(component_.find_calls(), 2);
}

// Without Find, the scan over every certificate still finds kThumbA when it is given with a space.
// A missing thumbprint, even an empty one, is reported as not found either way. A Thumbprint read
// that fails during the scan is returned unchanged.
TEST_F(CadesCertificateStoreTest, WithoutFindTheWholeStoreIsSearched) {
  component_.certificates = {usable(kThumbB), usable(kThumbA)};
  component_.find_supported = false;
  ASSERT_TRUE(sign("0A1B2C3D4E5F60718293A4B5C6D7E8F9 01234567"));
  EXPECT_EQ(component_.signings().back().signer.at("Certificate"), AutomationValue(kThumbA));
  // A thumbprint the store does not hold, whether Find works or not.
  for (const bool find : {false, true}) {
    component_.find_supported = find;
    EXPECT_EQ(sign(kThumbC).error(), (ComError{std::string(kCertificateNotFound), {}, ""})) << find;
    EXPECT_EQ(sign("").error().message, kCertificateNotFound) << find;
  }
  // A thumbprint that cannot be read while searching is the error.
  component_.find_supported = false;
  component_.failures = {{"Certificate.Thumbprint", FakeCadesComponent::failure("Thumbprint", 1)}};
  EXPECT_EQ(sign(kThumbA).error(), FakeCadesComponent::failure("Thumbprint", 1));
}

// The by-value put is refused, so the certificate reaches the signer only through put_reference.
TEST_F(CadesCertificateStoreTest, ACertificateTakenOnlyByReferenceIsPutSo) {
  component_.certificates = {usable(kThumbA)};
  component_.certificate_put_by_value = false;
  ASSERT_TRUE(sign(kThumbA));
  EXPECT_TRUE(component_.signings().back().certificate_by_reference);
  EXPECT_EQ(component_.signings().back().signer.at("Certificate"), AutomationValue(kThumbA));
}

// The refusals come, in order, from validity, from a false key and from an empty key answer. Since
// only Store objects were created, no signer was ever made for a refused certificate.
TEST_F(CadesCertificateStoreTest, TheCertificateIsCheckedBeforeTheSigner) {
  Certificate expired = usable(kThumbA);
  expired.valid_to = AutomationDate{kNow - 0.5};
  Certificate keyless = usable(kThumbB);
  keyless.has_private_key = false;
  Certificate undecided = usable(kThumbC);
  undecided.has_private_key = AutomationValue();
  component_.certificates = {expired, keyless, undecided};
  EXPECT_EQ(sign(kThumbA).error().message, kCertificateNotValidNow);
  EXPECT_EQ(sign(kThumbB).error().message, kNoPrivateKey);
  EXPECT_EQ(sign(kThumbC).error(), (ComError{std::string(kNoPrivateKey), {}, ""}));
  EXPECT_EQ(component_.created(), std::vector<std::string>(3, "CAdESCOM.Store"));
}

// Every step's error is passed on unchanged. With Find working, the code counts the found
// collection rather than the store, so "Certificates.Count" is reached only when Find is off. A
// SignCades answer that is not text fails with a type mismatch.
TEST_F(CadesCertificateStoreTest, EachFailureOfTheSigningStepsIsTheComponentsOwn) {
  const std::string members[] = {
      "Store.Open",
      "Certificates.Count",
      "Found.Count",
      "Found.Item",
      "Certificate.ValidFromDate",
      "Certificate.HasPrivateKey",
      "CPSigner.CheckCertificate",
      "CPSigner.Options",
      "CadesSignedData.ContentEncoding",
      "CadesSignedData.Content",
      "CadesSignedData.SignCades",
  };
  for (const auto& member : members) {
    component_.certificates = {usable(kThumbA)};
    const ComError error = FakeCadesComponent::failure(member, 0x8010000C);
    component_.failures = {{member, error}};
    component_.find_supported = member != "Certificates.Count";  // reached only without Find
    EXPECT_EQ(sign(kThumbA).error(), error) << member;
  }
  component_.failures.clear();
  component_.signature = std::int64_t{7};
  EXPECT_EQ(sign(kThumbA).error().message, "SignCades: the value is not text (0x80020005)");
}

// Fractions are truncated, never rounded: 45000.999 stays 15.03.2023, and 2958465.99 is still
// 31.12.9999. The days just outside the year range and infinity give empty text.
TEST(AutomationDateTest, DaysSinceTheEndOf1899AsText) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    double days;
    std::string text;
  } cases[] = {
      {0, "30.12.1899"},
      {1, "31.12.1899"},
      {2, "01.01.1900"},
      {36526, "01.01.2000"},
      {45000.999, "15.03.2023"},
      {46000.5, "09.12.2025"},
      {-1.5, "29.12.1899"},
      {2958465.99, "31.12.9999"},
      {-657434, "01.01.0100"},
      {2958466, ""},
      {-657435, ""},
      {kInfinity, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation_date_text(AutomationDate{c.days}), c.text) << c.days;
  }
}

}  // namespace
}  // namespace orvik::platform
