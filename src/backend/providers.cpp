/*
 * Asks the backend which external sign-in providers it offers and keeps only the ones the program
 * knows. A failed call yields nullopt, while a successful answer of the wrong shape yields an
 * empty list, so the caller can tell the two apart.
 */
#include "backend/providers.hpp"

#include <nlohmann/json.hpp>

#include "backend/backend_client.hpp"

namespace orvik::backend {

std::vector<std::string> known_providers(const nlohmann::json& answer) {
  std::vector<std::string> providers;
  if (!answer.is_object()) return providers;
  const auto list = answer.find("providers");
  if (list == answer.end() || !list->is_array()) return providers;
  for (const nlohmann::json& entry : *list) {
    // The json-to-string comparison matches only string elements exactly equal to a known name;
    // "Yandex", numbers, null and objects are skipped.
    if (entry == "yandex" || entry == "google") providers.push_back(entry.get<std::string>());
  }
  return providers;
}

std::optional<std::vector<std::string>> fetch_providers(const BackendClient& backend) {
  constexpr std::chrono::seconds kTimeout{15};
  constexpr std::size_t kBodyLimit = 65'536;
  // Anonymous headers mean no token lookup, so only the exchange itself can fail; it uses a kept
  // connection and the program's stop.
  const auto answer = backend.json_call("GET", "/api/oauth/providers",
                                        BackendClient::anonymous_headers(), std::nullopt, kTimeout,
                                        kBodyLimit);
  if (!answer) return std::nullopt;
  return known_providers(*answer);
}

}  // namespace orvik::backend
