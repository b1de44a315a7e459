#include "test_ca.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "common/files.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace orvik::standin {
namespace {

namespace fs = std::filesystem;
namespace openssl = platform::openssl;

// The CA is valid for ten years and each server certificate for one year from issue.
constexpr long kCaDays = 3650;
constexpr long kServerDays = 365;

struct KeyPair {
  openssl::X509Ptr certificate;
  openssl::PKey key;
};

// `what`, followed by OpenSSL's reason when its error queue has one; the queue is emptied.
std::string openssl_error(std::string_view what) {
  if (ERR_peek_error() == 0) return std::string(what);
  return std::string(what) + ": " + openssl::take_error_text();
}

std::expected<void, std::string> add_extension(X509* certificate, X509* issuer, int nid,
                                               const char* value) {
  X509V3_CTX context;
  // The issuer is given as context so "keyid:always" can take its key identifier. For the
  // self-signed CA, issuer and subject are the same certificate.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  // The value is OpenSSL's text form, such as "critical,CA:TRUE". A null result or a failed add
  // names that value in the error.
  openssl::X509Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return std::unexpected(openssl_error(std::string("certificate extension ") + value));
  }
  return {};
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself when null).
std::expected<openssl::X509Ptr, std::string> make_certificate(EVP_PKEY* key,
                                                              const char* common_name, long days,
                                                              const KeyPair* issuer) {
  openssl::X509Ptr certificate(X509_new());
  openssl::Bignum serial(BN_new());
  // BN_rand gives a random non-negative number of at most 127 bits, which fits the serial-number
  // field.
  if (!certificate || !serial ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return std::unexpected(openssl_error("certificate"));
  }
  openssl::Asn1Integer serial_number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* text = reinterpret_cast<const unsigned char*>(common_name);
  // notBefore is set an hour back and notAfter `days` ahead, so 365 days is 31,536,000 s. Any
  // failing setter abandons the certificate.
  if (!serial_number || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(certificate.get(), serial_number.get()) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 3600) ||
      X509_set_pubkey(certificate.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("orvik stand-in"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(),
                           issuer ? X509_get_subject_name(issuer->certificate.get()) : name) != 1) {
    return std::unexpected(openssl_error("certificate fields"));
  }
  // For the CA, the certificate being built is its own issuer.
  X509* issuer_certificate = issuer ? issuer->certificate.get() : certificate.get();
  const struct {
    int nid;
    const char* value;
  } extensions[] = {
      {NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE"},
      {NID_key_usage,
       issuer ? "critical,digitalSignature,keyEncipherment" : "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:::1"},
  };
  for (const auto& extension : extensions) {
    // Extended key usage and alternative names are for the server certificate only, so the CA
    // skips them.
    const bool server_only =
        extension.nid == NID_ext_key_usage || extension.nid == NID_subject_alt_name;
    if (server_only && !issuer) continue;
    if (auto added =
            add_extension(certificate.get(), issuer_certificate, extension.nid, extension.value);
        !added) {
      return std::unexpected(added.error());
    }
  }
  // The server certificate is signed with the CA key and the CA with its own, both over SHA-256.
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key;
  if (X509_sign(certificate.get(), signing_key, EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error("signing the certificate"));
  }
  return certificate;
}

std::expected<openssl::PKey, std::string> make_key() {
  openssl::PKey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("key generation"));
  return key;
}

std::expected<std::string, std::string> to_pem(X509* certificate, EVP_PKEY* key) {
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  // A non-null certificate selects certificate PEM; otherwise the private key is written without
  // encryption.
  const bool written =
      bio && (certificate ? PEM_write_bio_X509(bio.get(), certificate)
                          : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                     nullptr));
  if (!written) return std::unexpected(openssl_error("PEM encoding"));
  return openssl::bio_text(bio.get());
}

// Writes beside the target and renames, so that no half-written file is ever seen.
std::expected<void, std::string> write_file(const fs::path& file, std::string_view content,
                                            bool secret) {
  // The temporary sits beside the target, so the rename stays within one directory.
  const fs::path temporary = fs::path(file).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    std::error_code error;
    // A secret file gets owner-only permissions before any content is written, and a failure to
    // set them fails the write.
    if (secret) fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush() || error) return std::unexpected("cannot write " + temporary.string());
  }
  std::error_code error;
  // The rename replaces any existing file, so readers see either the old content or the new.
  fs::rename(temporary, file, error);
  if (error) return std::unexpected("cannot write " + file.string() + ": " + error.message());
  return {};
}

std::expected<KeyPair, std::string> create_ca(const fs::path& state_dir) {
  auto key = make_key();
  if (!key) return std::unexpected(key.error());
  auto certificate = make_certificate(key->get(), "orvik stand-in test CA", kCaDays, nullptr);
  if (!certificate) return std::unexpected(certificate.error());
  auto key_pem = to_pem(nullptr, key->get());
  auto certificate_pem = to_pem(certificate->get(), nullptr);
  if (!key_pem) return std::unexpected(key_pem.error());
  if (!certificate_pem) return std::unexpected(certificate_pem.error());
  // The key first: ca.pem is what marks the CA as present.
  if (auto written = write_file(state_dir / kCaKeyFileName, *key_pem, true); !written) {
    return std::unexpected(written.error());
  }
  // If this write fails, the next call finds no ca.pem, creates a new CA and overwrites the key.
  if (auto written = write_file(state_dir / kCaFileName, *certificate_pem, false); !written) {
    return std::unexpected(written.error());
  }
  return KeyPair{std::move(*certificate), std::move(*key)};
}

std::expected<KeyPair, std::string> load_ca(const fs::path& state_dir) {
  auto certificate_pem = read_file(state_dir / kCaFileName);
  auto key_pem = read_file(state_dir / kCaKeyFileName);
  if (!certificate_pem) return std::unexpected(certificate_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  openssl::Bio certificate_bio(
      BIO_new_mem_buf(certificate_pem->data(), static_cast<int>(certificate_pem->size())));
  openssl::Bio key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (!certificate_bio || !key_bio) return std::unexpected(openssl_error("memory"));
  KeyPair pair{
      openssl::X509Ptr(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr)),
      openssl::PKey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr))};
  // A key that does not match the certificate makes the stored CA unusable, rather than yielding
  // server certificates it cannot vouch for.
  if (!pair.certificate || !pair.key ||
      X509_check_private_key(pair.certificate.get(), pair.key.get()) != 1) {
    return std::unexpected(openssl_error("the CA in " + state_dir.string() + " is unusable"));
  }
  return pair;
}

}  // namespace

std::expected<TlsIdentity, std::string> make_server_identity(const fs::path& state_dir) {
  std::error_code error;
  fs::create_directories(state_dir, error);
  if (error) return std::unexpected("cannot create " + state_dir.string() + ": " + error.message());
  // Only the presence of ca.pem decides; an unreadable or mismatched CA returns an error instead
  // of being replaced.
  auto ca = fs::exists(state_dir / kCaFileName, error) ? load_ca(state_dir) : create_ca(state_dir);
  if (!ca) return std::unexpected(ca.error());
  auto key = make_key();
  if (!key) return std::unexpected(key.error());
  // The new key belongs to the server, and the loaded or created CA signs its certificate.
  auto certificate = make_certificate(key->get(), "127.0.0.1", kServerDays, &*ca);
  if (!certificate) return std::unexpected(certificate.error());
  auto server_pem = to_pem(certificate->get(), nullptr);
  auto ca_pem = to_pem(ca->certificate.get(), nullptr);
  auto key_pem = to_pem(nullptr, key->get());
  if (!server_pem || !ca_pem || !key_pem) return std::unexpected("PEM encoding failed");
  return TlsIdentity{*server_pem + *ca_pem, *key_pem};
}

}  // namespace orvik::standin
