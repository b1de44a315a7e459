#pragma once

// The Linux certificate store over a given folder, for tools and tests that keep a store of their
// own; CertificateStore::system() is the same store over the current user's folder
// (ASSISTANT_CERT_STORE, else <local app data>/orvik/certificates, resolved at every call).

#include <filesystem>
#include <memory>

#include "platform/certificate_store.hpp"

namespace orvik::platform {

[[nodiscard]] std::unique_ptr<CertificateStore> make_folder_certificate_store(
    std::filesystem::path folder);

}  // namespace orvik::platform
