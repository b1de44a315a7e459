#pragma once

// The files of the Linux certificate store folder: PKCS#12 files (*.p12, *.pfx) and PEM or DER
// certificates (*.pem, *.crt, *.cer) whose private key is in the same file or beside it in
// <name>.key. Store order is the order of the file names. Two folders inside it stand for the
// stores of authorities: `roots/` (trusted root certificates) and `ca/` (intermediate
// authorities); their certificates are never listed, only used to build chains.
// Thread contract: free functions without shared state.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certificate_store.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace orvik::platform {

inline constexpr std::string_view kTrustedRootsFolder = "roots";
inline constexpr std::string_view kAuthoritiesFolder = "ca";

struct StoredCertificate {
  std::string file_name;   // of the copy whose key is used, else of the first copy
  std::string thumbprint;  // SHA-1 of the certificate, upper-case hexadecimal
  openssl::X509Ptr certificate;
  openssl::PKey key;  // null when the file has no private key that can be used without a password
  // The other certificates of the file (a PKCS#12 bag's, the later ones of a PEM file): candidates
  // for the certificate's chain. Never null.
  openssl::X509Stack companions;
};

// The store files of `folder` in store order. A folder that does not exist is an empty store.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, ComError> list_store_files(
    const std::filesystem::path& folder);

// Reads the certificate of one store file and its private key when there is a usable one (present,
// not protected by a password, matching the certificate, in a file that neither the group nor others
// may access: a PKCS#12 file, a PEM file holding a key, a <name>.key file; a key file open to them
// is refused as ssh refuses one, with a trace line that names the file and its mode). The error is
// the reason the file cannot be read, for the trace log.
[[nodiscard]] std::expected<StoredCertificate, std::string> read_store_file(
    const std::filesystem::path& file);

// Every readable certificate of `folder`; files that cannot be read are skipped with a trace line.
// Copies of one certificate in several files (a certificate exported beside its PKCS#12 file) make
// one entry, in the place of the first copy, with the key of the first copy that has one.
[[nodiscard]] std::expected<std::vector<StoredCertificate>, ComError> read_store(
    const std::filesystem::path& folder);

// Every certificate of the certificate files (*.pem, *.crt, *.cer: PEM with any number of
// certificates, or DER) in `folder`, in the order of the file names; nothing when the folder does
// not exist. Files that cannot be read are skipped with a trace line.
[[nodiscard]] openssl::X509Stack read_certificate_folder(const std::filesystem::path& folder);

}  // namespace orvik::platform
