#include "platform/trust_store.hpp"

#include <openssl/x509.h>

#include "platform/environment.hpp"

namespace orvik::platform {
namespace {

std::string location(const char* variable, const char* fallback) {
  auto value = Environment::process().variable(variable);
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

std::optional<TrustStore> trust_store() {
  return TrustStore{
      .file = location(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      .folder = location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

}  // namespace orvik::platform
