/*
 * Checks a base64 CMS signed-data signature, attached or detached, against one CA file and reports
 * who signed it. from_ca_file loads the certificates into an X509 store held in a shared Trust.
 * verify decodes and parses the signature, requires one signer and four signed attributes, and
 * runs CMS_verify in CAdES mode. It returns the signer's thumbprint, subject, signing time, signed
 * attribute names and the signed content.
 */
#include "cades_verify.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "base64.hpp"
#include "platform/posix/certificate_gost_engine.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace orvik::standin {
namespace {

namespace openssl = platform::openssl;

// Signatures larger than an attached 10,000,000-byte document with certificates are refused unread.
constexpr std::size_t kMaxSignatureText = 14'000'000;

// RFC 2253 text with UTF-8 kept. Attributes of object identifiers OpenSSL does not name (the
// Russian INN, OGRN, SNILS) are shown as their text, as certificate stores show them, not as DER in
// hex.
std::string subject_of(X509* certificate) {
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  // An empty subject when the memory BIO cannot be made.
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_DUMP_UNKNOWN_FIELDS);
  return openssl::bio_text(bio.get());
}

// Known attributes get a short name, any other its dotted object identifier, since no_name=1
// forbids OpenSSL's own names.
std::string attribute_name(const ASN1_OBJECT* object) {
  switch (OBJ_obj2nid(object)) {
    case NID_pkcs9_contentType:
      return "content-type";
    case NID_pkcs9_messageDigest:
      return "message-digest";
    case NID_pkcs9_signingTime:
      return "signing-time";
    case NID_id_smime_aa_signingCertificateV2:
      return "signing-certificate-v2";
    case NID_SMIMECapabilities:
      return "smime-capabilities";
    default:
      break;
  }
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, object, /*no_name=*/1);
  return text;
}

std::vector<std::string> signed_attribute_names(CMS_SignerInfo* info) {
  std::vector<std::string> names;
  const int count = CMS_signed_get_attr_count(info);
  for (int i = 0; i < count; ++i) {
    names.push_back(attribute_name(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(info, i))));
  }
  return names;
}

// The signing-time attribute (UTCTime or GeneralizedTime) in RFC 3339 UTC; "" when unreadable.
std::string signing_time_of(CMS_SignerInfo* info) {
  const int index = CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, -1);
  X509_ATTRIBUTE* attribute = index < 0 ? nullptr : CMS_signed_get_attr(info, index);
  ASN1_TYPE* value = attribute ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
  if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) return {};
  std::tm parts{};
  // Both time types are ASN1_TIME values (one structure behind every ASN.1 string type).
  if (ASN1_TIME_to_tm(value->value.asn1_string, &parts) != 1) return {};
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

// Held by shared_ptr, so copies of a CadesVerifier share one store.
struct CadesVerifier::Trust {
  openssl::X509StorePtr store;
};

std::expected<CadesVerifier, std::string> CadesVerifier::from_ca_file(
    const std::filesystem::path& ca_file) {
  (void)platform::enable_gost_engine();
  // Emptying OpenSSL's error queue first makes take_error_text report only this load's errors.
  ERR_clear_error();
  openssl::X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
    return std::unexpected(
        fmt::format("cannot load the signing CA: {}", openssl::take_error_text()));
  }
  auto trust = std::make_shared<Trust>();
  trust->store = std::move(store);
  return CadesVerifier(std::move(trust));
}

std::expected<VerifiedSignature, std::string> CadesVerifier::verify(
    std::string_view signature, std::optional<std::string_view> detached_content) const {
  ERR_clear_error();
  // Size limits come before any decoding. The document limit is an int because BIO_new_mem_buf
  // takes an int length.
  if (signature.size() > kMaxSignatureText) return std::unexpected("signature too large");
  if (detached_content &&
      detached_content->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected("document too large");
  }
  // An empty string would decode to zero bytes, so it is refused here as not base64.
  auto der = signature.empty() ? std::nullopt : base64_decode(signature);
  if (!der) return std::unexpected("signature is not base64");

  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  openssl::Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der->size())));
  // d2i advances the cursor, which must end exactly at the last byte, so trailing data after the
  // structure is refused.
  if (!cms || cursor != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    ERR_clear_error();
    return std::unexpected("signature is not a CMS structure");
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return std::unexpected("signature is not signed data");
  }
  const bool detached = CMS_is_detached(cms.get()) == 1;
  // A detached signature needs the document from the caller, and an attached one must not be given
  // one.
  if (detached != detached_content.has_value()) {
    return std::unexpected(detached ? "detached signature without its document"
                                    : "attached signature given a separate document");
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) {
    return std::unexpected("signature must have exactly one signer");
  }
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
  // All four attributes are required. A missing one is named by OpenSSL's short name, for example
  // "signingTime".
  for (const int nid : {NID_pkcs9_contentType, NID_pkcs9_messageDigest, NID_pkcs9_signingTime,
                        NID_id_smime_aa_signingCertificateV2}) {
    if (CMS_signed_get_attr_by_NID(info, nid, -1) < 0) {
      return std::unexpected(fmt::format("signed attribute {} missing", OBJ_nid2sn(nid)));
    }
  }

  openssl::Bio content;
  if (detached_content) {
    // The memory BIO reads the caller's bytes in place, so the document must stay alive through
    // CMS_verify.
    content.reset(
        BIO_new_mem_buf(detached_content->data(), static_cast<int>(detached_content->size())));
  }
  openssl::Bio out(BIO_new(BIO_s_mem()));
  // An attached signature leaves `content` empty, and CMS_verify then takes the content from the
  // signature itself.
  if (!out || (detached_content && !content)) return std::unexpected("out of memory");
  // CMS_BINARY passes the content without text translation, and CMS_CADES also checks the
  // signing-certificate attribute. The verified content is written to `out`.
  if (CMS_verify(cms.get(), nullptr, trust_->store.get(), content.get(), out.get(),
                 CMS_BINARY | CMS_CADES) != 1) {
    return std::unexpected(
        fmt::format("signature does not verify: {}", openssl::take_error_text()));
  }
  // CMS_get0_signers returns a new stack, which X509RefStack frees.
  openssl::X509RefStack signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    return std::unexpected("signer certificate missing");
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  VerifiedSignature verified{.thumbprint = openssl::thumbprint_of(signer),
                             .subject = subject_of(signer),
                             .signing_time = signing_time_of(info),
                             .signed_attributes = signed_attribute_names(info)};
  // Detached: the caller's document. Attached: what CMS_verify wrote to `out`.
  verified.content =
      detached_content ? std::string(*detached_content) : openssl::bio_text(out.get());
  return verified;
}

}  // namespace orvik::standin
