/*
 * Signs data as a CMS SignedData (CAdES-BES) with OpenSSL and returns its DER encoding in base64.
 * The digest follows the key: SHA-256 for RSA and EC, else whatever gost_digest_for gives. The
 * structure is made partial, then the signer and chain certificates are added, and only CMS_final
 * over the data completes it. Every failure becomes a ComError whose text starts with SignCades
 * and carries an HRESULT.
 */
#include "platform/posix/certificate_cades.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <fmt/format.h>
#include <limits>

#include "common/base64.hpp"
#include "platform/posix/certificate_gost_engine.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace orvik::platform {
namespace {

constexpr std::uint32_t kHresultBadAlgorithm = 0x80090008;

ComError sign_failure(std::string_view reason, std::uint32_t hresult = kHresultFail) {
  return ComError{fmt::format("SignCades: {} (0x{:08X})", reason, hresult), hresult, ""};
}

const EVP_MD* digest_for(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
      return EVP_sha256();
    default:
      return gost_digest_for(key);
  }
}

}  // namespace

std::expected<std::string, ComError> sign_cades_bes(X509* certificate, EVP_PKEY* key,
                                                    STACK_OF(X509) * chain,
                                                    std::span<const std::uint8_t> data,
                                                    bool detached) {
  ERR_clear_error();
  // BIO_new_mem_buf takes an int length, so data longer than INT_MAX is refused before the cast
  // below.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(sign_failure("document too large"));
  }
  const EVP_MD* digest = digest_for(key);
  // A null digest means neither branch knows the key; that failure carries its own HRESULT.
  if (digest == nullptr) {
    return std::unexpected(sign_failure("unsupported key algorithm", kHresultBadAlgorithm));
  }
  // CMS_PARTIAL defers signing so a signer can be added after CMS_sign; CMS_DETACHED leaves the
  // data out of the result.
  const unsigned int flags =
      CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0U);
  openssl::Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return std::unexpected(sign_failure(openssl::take_error_text()));
  // CMS_CADES adds the ESS signing-certificate-v2 attribute over the signer's digest; signing-time,
  // content-type and message-digest are added when the signer info is finalised.
  if (CMS_add1_signer(cms.get(), certificate, key, digest,
                      CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES) == nullptr) {
    return std::unexpected(sign_failure(openssl::take_error_text()));
  }
  // A null chain adds no certificates.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    if (CMS_add1_cert(cms.get(), sk_X509_value(chain, i)) != 1) {
      return std::unexpected(sign_failure(openssl::take_error_text()));
    }
  }
  openssl::Bio content(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!content || CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
    return std::unexpected(sign_failure(openssl::take_error_text()));
  }
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  // i2d allocates der, which is freed once its bytes are copied into base64 text.
  if (length <= 0) return std::unexpected(sign_failure(openssl::take_error_text()));
  std::string text = base64_encode({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return text;
}

}  // namespace orvik::platform
