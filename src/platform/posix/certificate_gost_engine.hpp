#pragma once

// GOST R 34.10-2012 keys and GOST R 34.11-2012 (Streebog) digests through OpenSSL's gost engine.
// The engine interface is deprecated in OpenSSL 3, so it is used in one file only.
// Thread contract: safe from any thread; the engine is loaded, and every digest and cipher of it
// made, once per process, by the first call of either function (other callers wait for it).

#include <openssl/evp.h>

namespace orvik::platform {

// Loads the gost engine and registers its key, digest and cipher methods, so that OpenSSL decodes
// GOST keys and certificates and signs with them. Returns false when the engine is not installed;
// GOST keys then stay unreadable and everything else works.
[[nodiscard]] bool enable_gost_engine();

// The digest that goes with a GOST 2012 key (Streebog-256 or -512), as the engine made it when it
// was loaded; nullptr for any other key or when the engine is missing.
[[nodiscard]] const EVP_MD* gost_digest_for(const EVP_PKEY* key);

}  // namespace orvik::platform
