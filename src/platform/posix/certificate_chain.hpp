#pragma once

// The check of a store certificate before it signs: a chain of valid certificates from it to a
// trusted root, built as the Windows stores of authorities would give it. Intermediate candidates
// come from the certificate's own file (a PKCS#12 bag) and the store's `ca/` folder; trusted roots
// from the store's `roots/` folder and the system trust store (OpenSSL's default locations, where
// SSL_CERT_FILE and SSL_CERT_DIR are honoured).
// Thread contract: a free function without shared state.

#include <openssl/x509.h>

#include <expected>
#include <filesystem>

#include "platform/certificate_store.hpp"
#include "platform/posix/certificate_openssl.hpp"

namespace orvik::platform {

// The chain of `certificate` above it (its issuer first, the trusted root last), for the signature
// to carry. A certificate outside its validity or without a chain to a trusted root is refused
// with the "SignCades" COM error whose HRESULT says why (kHresultNoChain, ...) and whose message
// tells the operator in Russian.
[[nodiscard]] std::expected<openssl::X509Stack, ComError> checked_chain(
    X509* certificate, STACK_OF(X509) * companions, const std::filesystem::path& store_folder);

}  // namespace orvik::platform
