#pragma once

// Where the certificates of TLS peers (the backend) are checked. On Linux, OpenSSL's trust store:
// its default file and folder, or those that SSL_CERT_FILE and SSL_CERT_DIR name at the time of the
// call, as every OpenSSL program reads them. On Windows, the system's certificate store, which the
// system's TLS (Schannel) consults by itself.
// Thread contract: safe from any thread.

#include <expected>
#include <optional>
#include <string>

namespace orvik::platform {

struct TrustStore {
  std::string file;    // a file of PEM certificates
  std::string folder;  // a folder of hashed certificate files
  // Which file `file` named at the time of the call (its identity, size and time of change);
  // another file in its place, or the same file written again, has another version.
  std::string version;
  bool operator==(const TrustStore&) const = default;
};

// The trust store to name to the TLS library; nullopt when it uses the system's own.
[[nodiscard]] std::optional<TrustStore> trust_store();

// Makes a TLS context of the TLS library (an OpenSSL SSL_CTX, as libcurl hands it over before a
// handshake) check its peer against `store`. The file's certificates are read once per process
// for each version of the file; the folder's are read as peers need them and kept. The context gets a view of its own on them: what
// the TLS library sets on one context never reaches another. The error names what could not be
// read. Only where trust_store() names a store (Linux).
[[nodiscard]] std::expected<void, std::string> check_peers_against(void* tls_context,
                                                                   const TrustStore& store);

}  // namespace orvik::platform
