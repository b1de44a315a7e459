#pragma once

// Checks CAdES-BES signatures as the backend does: a CMS SignedData with exactly one signer whose
// certificate chains to the signing CA, whose signed attributes hold content-type, message-digest,
// signing-time and an ESS signing-certificate-v2 that names the signer's certificate, and whose
// signature covers the document (inside the signature, or given beside it for a detached one).
// RSA, EC and GOST R 34.10-2012 signatures are understood.
//
// Thread contract: a CadesVerifier is immutable after creation; any number of threads may verify
// with one instance at the same time.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::standin {

struct VerifiedSignature {
  std::string thumbprint;  // SHA-1 of the signer's certificate, upper-case hexadecimal
  std::string subject;     // the signer's subject, RFC 2253 with UTF-8 kept
  std::string content;     // the signed document (for a detached signature, the one given)
  std::string signing_time;  // the signing-time attribute, RFC 3339 UTC ("2024-05-01T09:30:00Z")
  // The signed attributes in the signature's order: "content-type", "message-digest",
  // "signing-time", "signing-certificate-v2", "smime-capabilities", or the dotted object identifier
  // of any other.
  std::vector<std::string> signed_attributes;
};

class CadesVerifier {
 public:
  // Trusts the certificates of the PEM file `ca_file`. The error is a short English text.
  [[nodiscard]] static std::expected<CadesVerifier, std::string> from_ca_file(
      const std::filesystem::path& ca_file);

  // `signature` is base64 (standard alphabet, padded, no white space) of the DER CMS structure.
  // `detached_content` is the document of a detached signature; it must be absent for an attached
  // one. The error is a short English text that never includes the document.
  [[nodiscard]] std::expected<VerifiedSignature, std::string> verify(
      std::string_view signature, std::optional<std::string_view> detached_content) const;

 private:
  struct Trust;
  explicit CadesVerifier(std::shared_ptr<const Trust> trust) : trust_(std::move(trust)) {}
  std::shared_ptr<const Trust> trust_;
};

}  // namespace orvik::standin
