#pragma once

// The current user's personal certificate store: the four operations the certificate provider is
// built on. On Linux the store is a folder of PKCS#12 files and PEM certificate/key pairs signed
// with OpenSSL; on Windows it will be the CAdESCOM store. Failures take the COM error shape (a
// message, the HRESULT when known, an optional code), whatever the platform.
// Thread contract: every call opens the store afresh and shares nothing with other calls; any
// thread may call any operation at any time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

struct ComError {
  std::string message;
  std::optional<std::uint32_t> hresult;
  std::string code;

  friend bool operator==(const ComError&, const ComError&) = default;
};

// HRESULTs that callers map to their own messages.
inline constexpr std::uint32_t kHresultNoKey = 0x8009000D;      // the key does not exist
inline constexpr std::uint32_t kHresultNoCarrier = 0x8010000C;  // no smart card / carrier
inline constexpr std::uint32_t kHresultFail = 0x80004005;       // unspecified failure
inline constexpr std::uint32_t kHresultAccessDenied = 0x80070005;

// HRESULTs of a certificate refused by the check before signing (its chain of trust).
inline constexpr std::uint32_t kHresultChainExpired = 0x800B0101;   // outside its validity
inline constexpr std::uint32_t kHresultUntrustedRoot = 0x800B0109;  // the root is not trusted
inline constexpr std::uint32_t kHresultNoChain = 0x800B010A;        // no chain to a trusted root
inline constexpr std::uint32_t kHresultBadCertificateSignature = 0x80096004;
inline constexpr std::uint32_t kHresultTrustFailure = 0x800B010B;  // any other failure of the check

// Messages of the signing operation; these errors carry no HRESULT and no code.
inline constexpr std::string_view kBadDocumentSize =
    "Неверный формат или размер бинарного документа.";
inline constexpr std::string_view kCertificateNotFound =
    "Сертификат не найден в личном хранилище этого компьютера.";
inline constexpr std::string_view kCertificateNotValidNow =
    "Сертификат ещё не действует или срок его действия закончился.";
inline constexpr std::string_view kNoPrivateKey =
    "У сертификата нет закрытого ключа на этом компьютере.";

// The largest document the store signs; empty documents are refused too.
inline constexpr std::size_t kMaxSignedBytes = 10'000'000;

// A certificate usable for login and signing: it has a private key and is valid now.
struct CertificateListing {
  std::string thumbprint;  // SHA-1 of the certificate, 40 upper-case hexadecimal digits
  std::string subject;     // the store's subject text, unchanged
  std::string valid_to;    // expiry date as "%d.%m.%Y" in local time; empty when unknown

  friend bool operator==(const CertificateListing&, const CertificateListing&) = default;
};

// Any certificate of the store.
struct InventoryEntry {
  std::string thumbprint;
  bool has_private_key = false;
  bool valid_now = false;  // now lies within [valid from, valid to], both ends included

  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// The one normal form of a thumbprint for every comparison: spaces removed, ASCII upper case.
[[nodiscard]] inline std::string normalize_thumbprint(std::string_view thumbprint) {
  std::string normal;
  normal.reserve(thumbprint.size());
  for (char c : thumbprint) {
    if (c == ' ') continue;
    normal.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return normal;
}

class CertificateStore {
 public:
  CertificateStore() = default;
  virtual ~CertificateStore() = default;
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Certificates with a private key that are valid now, in store order.
  [[nodiscard]] virtual std::expected<std::vector<CertificateListing>, ComError> list_certificates()
      const = 0;

  // Every certificate of the store, in store order.
  [[nodiscard]] virtual std::expected<std::vector<InventoryEntry>, ComError> inventory() const = 0;

  // A CAdES-BES signature of `data` (1 to kMaxSignedBytes bytes) by the certificate with
  // `thumbprint` (any case, spaces allowed): base64 of the DER CMS structure, without white space;
  // the content is included unless `detached`. A bad size is refused before the store is opened.
  // The certificate is checked first (its validity, then a chain of valid certificates to a trusted
  // root: a failure is the "SignCades" error with one of the HRESULTs above), and the signature
  // carries the whole chain.
  // `sign_binary` and `sign_text` are the same operation; callers name the kind of document.
  [[nodiscard]] virtual std::expected<std::string, ComError> sign_binary(
      std::span<const std::uint8_t> data, std::string_view thumbprint, bool detached) const = 0;
  [[nodiscard]] virtual std::expected<std::string, ComError> sign_text(std::string_view text,
                                                                       std::string_view thumbprint,
                                                                       bool detached) const = 0;

  // The current user's store of this platform.
  [[nodiscard]] static const CertificateStore& system();
};

}  // namespace orvik::platform
