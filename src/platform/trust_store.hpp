#pragma once

// Where the certificates of TLS peers (the backend) are checked. On Linux, OpenSSL's trust store:
// its default file and folder, or those that SSL_CERT_FILE and SSL_CERT_DIR name at the time of the
// call, as every OpenSSL program reads them. On Windows, the system's certificate store, which the
// system's TLS (Schannel) consults by itself.
// Thread contract: safe from any thread.

#include <optional>
#include <string>

namespace orvik::platform {

struct TrustStore {
  std::string file;    // a file of PEM certificates
  std::string folder;  // a folder of hashed certificate files
};

// The trust store to name to the TLS library; nullopt when it uses the system's own.
[[nodiscard]] std::optional<TrustStore> trust_store();

}  // namespace orvik::platform
