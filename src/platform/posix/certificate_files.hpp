#pragma once

// The files of the Linux certificate store folder: PKCS#12 files (*.p12, *.pfx) and PEM or DER
// certificates (*.pem, *.crt, *.cer) whose private key is in the same file or beside it in
// <name>.key. Store order is the order of the file names.
// Thread contract: free functions without shared state.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/certificate_store.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace orvik::platform {

struct StoredCertificate {
  std::string file_name;
  openssl::X509Ptr certificate;
  openssl::PKey key;  // null when the file has no private key that can be used without a password
};

// The store files of `folder` in store order. A folder that does not exist is an empty store.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, ComError> list_store_files(
    const std::filesystem::path& folder);

// Reads the certificate of one store file and its private key when there is a usable one (present,
// not protected by a password, matching the certificate). The error is the reason the file cannot
// be read, for the trace log.
[[nodiscard]] std::expected<StoredCertificate, std::string> read_store_file(
    const std::filesystem::path& file);

// Every readable certificate of `folder`; files that cannot be read are skipped with a trace line.
[[nodiscard]] std::expected<std::vector<StoredCertificate>, ComError> read_store(
    const std::filesystem::path& folder);

}  // namespace orvik::platform
