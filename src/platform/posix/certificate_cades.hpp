#pragma once

// CAdES-BES signing with OpenSSL CMS: signed attributes content-type, message-digest, signing-time
// and ESS signing-certificate-v2; digest SHA-256 for RSA and EC keys, Streebog-256/512 for GOST
// 2012-256/512 keys. Thread contract: a free function without shared state.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/certificate_store.hpp"

namespace orvik::platform {

// Base64 (no white space) of the DER signature of `data` by `certificate` with `key`; the content
// is included unless `detached`. The signer's certificate is included, and so is every certificate
// of `chain` (its chain above it; may be null).
[[nodiscard]] std::expected<std::string, ComError> sign_cades_bes(
    X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain, std::span<const std::uint8_t> data,
    bool detached);

}  // namespace orvik::platform
