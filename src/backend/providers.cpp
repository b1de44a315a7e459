#include "backend/providers.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "backend/backend_client.hpp"
#include "backend/http.hpp"

namespace orvik::backend {

std::vector<std::string> known_providers(const nlohmann::json& answer) {
  std::vector<std::string> providers;
  if (!answer.is_object()) return providers;
  const auto list = answer.find("providers");
  if (list == answer.end() || !list->is_array()) return providers;
  for (const nlohmann::json& entry : *list) {
    if (entry == "yandex" || entry == "google") providers.push_back(entry.get<std::string>());
  }
  return providers;
}

void fetch_providers(app::AppState& state) {
  constexpr std::chrono::seconds kTimeout{15};
  constexpr std::size_t kBodyLimit = 65'536;
  const HttpHeaders headers = {kSkipBrowserWarning, {"User-Agent", std::string(kUserAgent)}};
  const auto answer = json_call("GET", state.backend_origin + "/api/oauth/providers", headers,
                                std::nullopt, kTimeout, kBodyLimit);
  if (answer) state.providers.replace(known_providers(*answer));
}

}  // namespace orvik::backend
