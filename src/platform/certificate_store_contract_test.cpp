// What every CertificateStore promises, whatever stands behind it: the suite is typed over this
// platform's store of the current user (whatever certificates it holds, or none, or a store that
// cannot be opened: then the suite checks what it can) and the store over the CAdESCOM calls with a
// stand-in component holding a mix of certificates. Sizes are refused before the store is asked;
// thumbprints come in their one normal form; every listed certificate is in the inventory, with a
// key and valid now, and every such inventory entry is listed; a thumbprint the store does not hold
// cannot sign.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_cades_component.hpp"
#include "platform/cades_certificate_store.hpp"
#include "platform/certificate_store.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::FakeCadesComponent;

struct SystemStore {
  static const CertificateStore& make() { return CertificateStore::system(); }
};

struct CadesStoreOverStandIn {
  static const CertificateStore& make() {
    static const auto* const component = [] {
      auto* made = new FakeCadesComponent();
      const auto certificate = [](std::string thumbprint, double from, double to, bool key) {
        return FakeCadesComponent::Certificate{.thumbprint = std::move(thumbprint),
                                               .subject = "CN=Test,O=Orvik",
                                               .valid_from = AutomationDate{from},
                                               .valid_to = AutomationDate{to},
                                               .has_private_key = key};
      };
      made->certificates = {
          certificate("aa bb cc dd ee ff 00 11 22 33 44 55 66 77 88 99 aa bb cc dd", 100, 90000,
                      true),
          certificate("1111111111111111111111111111111111111111", 100, 200, true),  // expired
          certificate("2222222222222222222222222222222222222222", 100, 90000, false),
          certificate("3333333333333333333333333333333333333333", 80000, 90000, true),  // future
      };
      return made;
    }();
    static const auto store = cades_certificate_store(*component, [] {
      return AutomationDate{46000};  // 09.12.2025
    });
    return *store;
  }
};

template <typename Maker>
class CertificateStoreContract : public ::testing::Test {};
using CertificateStores = ::testing::Types<SystemStore, CadesStoreOverStandIn>;
TYPED_TEST_SUITE(CertificateStoreContract, CertificateStores);

bool in_normal_form(const std::string& thumbprint) {
  return thumbprint.size() == 40 && std::ranges::all_of(thumbprint, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

TYPED_TEST(CertificateStoreContract, SizesAreRefusedBeforeTheStoreIsAsked) {
  const CertificateStore& store = TypeParam::make();
  const ComError bad_size{std::string(kBadDocumentSize), {}, ""};
  EXPECT_EQ(store.sign_text("", "AABBCCDDEEFF00112233445566778899AABBCCDD", true).error(),
            bad_size);
  EXPECT_EQ(store.sign_binary({}, "AABBCCDDEEFF00112233445566778899AABBCCDD", false).error(),
            bad_size);
  const std::vector<std::uint8_t> too_long(kMaxSignedBytes + 1, 0x30);
  EXPECT_EQ(store.sign_binary(too_long, "AABBCCDDEEFF00112233445566778899AABBCCDD", true).error(),
            bad_size);
}

TYPED_TEST(CertificateStoreContract, TheListingIsTheKeyedCertificatesValidNow) {
  const CertificateStore& store = TypeParam::make();
  const auto listed = store.list_certificates();
  const auto inventory = store.inventory();
  if (!listed || !inventory) {
    GTEST_SKIP() << "the store cannot be read here: "
                 << (listed ? inventory.error().message : listed.error().message);
  }
  std::vector<std::string> usable;
  for (const auto& entry : *inventory) {
    EXPECT_TRUE(in_normal_form(entry.thumbprint)) << entry.thumbprint;
    if (entry.has_private_key && entry.valid_now) usable.push_back(entry.thumbprint);
  }
  std::vector<std::string> listed_thumbprints;
  for (const auto& listing : *listed) {
    EXPECT_TRUE(in_normal_form(listing.thumbprint)) << listing.thumbprint;
    EXPECT_EQ(listing.valid_to.size(), 10u) << listing.valid_to;
    listed_thumbprints.push_back(listing.thumbprint);
  }
  EXPECT_EQ(listed_thumbprints, usable);
}

TYPED_TEST(CertificateStoreContract, AThumbprintTheStoreDoesNotHoldCannotSign) {
  const CertificateStore& store = TypeParam::make();
  const auto inventory = store.inventory();
  if (!inventory) GTEST_SKIP() << "the store cannot be read here: " << inventory.error().message;
  const std::string absent = "0123456789ABCDEF0123456789ABCDEF01234567";
  ASSERT_EQ(std::ranges::find(*inventory, absent, &InventoryEntry::thumbprint), inventory->end());
  EXPECT_EQ(store.sign_text("документ", absent, true).error(),
            (ComError{std::string(kCertificateNotFound), {}, ""}));
}

}  // namespace
}  // namespace orvik::platform
