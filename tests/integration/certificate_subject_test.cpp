// The organisation INN of a certificate subject (object identifier 1.2.643.100.4, which OpenSSL
// does not name) reads as its text wherever the subject is printed: in the program's store (as
// "ИНН ЮЛ", the Windows store's name) and in the stand-in backend's signature check. As DER in hex
// ("#0C0A3737...") it would give the subject parser no INN at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cades_verify.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "subject/subject.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using testing::test_certs;

struct Organisation {
  const char* certificate;
  const char* inn;
};
constexpr Organisation kOrganisations[] = {{"rsa-valid", "7701234567"},
                                           {"gost512-valid", "7802345678"}};

TEST(CertificateSubjectTest, StoreShowsTheOrganisationInnAsText) {
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const auto listing = store->list_certificates();
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  for (const Organisation& organisation : kOrganisations) {
    const auto it =
        std::ranges::find(*listing, test_certs().get(organisation.certificate).thumbprint,
                          &platform::CertificateListing::thumbprint);
    ASSERT_NE(it, listing->end()) << organisation.certificate;
    EXPECT_NE(it->subject.find(std::string("ИНН ЮЛ=") + organisation.inn), std::string::npos)
        << it->subject;
    EXPECT_EQ(it->subject.find('#'), std::string::npos) << it->subject;
    EXPECT_EQ(subject::parse_subject(it->subject).inn, organisation.inn) << it->subject;
  }
}

TEST(CertificateSubjectTest, SignatureCheckShowsTheOrganisationInnAsText) {
  auto verifier = standin::CadesVerifier::from_ca_file(test_certs().signing_ca());
  ASSERT_TRUE(verifier.has_value()) << verifier.error();
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  for (const Organisation& organisation : kOrganisations) {
    const auto signature =
        store->sign_text("вход", test_certs().get(organisation.certificate).thumbprint, false);
    ASSERT_TRUE(signature.has_value()) << signature.error().message;
    const auto verified = verifier->verify(*signature, std::nullopt);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_NE(verified->subject.find(std::string("1.2.643.100.4=") + organisation.inn),
              std::string::npos)
        << verified->subject;
    EXPECT_EQ(verified->subject.find('#'), std::string::npos) << verified->subject;
    EXPECT_EQ(subject::parse_subject(verified->subject).inn, organisation.inn) << verified->subject;
  }
}

}  // namespace
}  // namespace orvik
