#include "platform/trust_store.hpp"

namespace orvik::platform {

// libcurl is built with Schannel here: without a file or folder named, it checks the backend's
// certificate chain against the system's store, as every Windows program does.
std::optional<TrustStore> trust_store() { return std::nullopt; }

}  // namespace orvik::platform

namespace orvik::platform {

// Schannel has no context of OpenSSL's; trust_store() names no store here, so nothing calls this.
std::expected<void, std::string> check_peers_against(void*, const TrustStore&) {
  return std::unexpected("the system's TLS checks peers against the system's store");
}

}  // namespace orvik::platform
