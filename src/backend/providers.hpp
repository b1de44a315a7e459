#pragma once

// The external identity providers the backend offers, fetched once at start-up on its own thread.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvik::app {
struct AppState;
}

namespace orvik::backend {

// The known providers ("yandex", "google") of a providers answer, in its order, duplicates kept; an
// answer of another shape gives an empty list.
[[nodiscard]] std::vector<std::string> known_providers(const nlohmann::json& answer);

// GET /api/oauth/providers (no identity, no token; 15 s, 65,536 bytes) and store the known
// providers in the state; a failed call leaves the stored list as it was.
void fetch_providers(app::AppState& state);

}  // namespace orvik::backend
