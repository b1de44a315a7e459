#include "platform/trust_store.hpp"

namespace orvik::platform {

// libcurl is built with Schannel here: without a file or folder named, it checks the backend's
// certificate chain against the system's store, as every Windows program does.
std::optional<TrustStore> trust_store() { return std::nullopt; }

}  // namespace orvik::platform
