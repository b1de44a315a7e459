#pragma once

// The external identity providers the backend offers, fetched once at start-up on its own thread.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvik::backend {

class BackendClient;

// The known providers ("yandex", "google") of a providers answer, in its order, duplicates kept; an
// answer of another shape gives an empty list.
[[nodiscard]] std::vector<std::string> known_providers(const nlohmann::json& answer);

// GET /api/oauth/providers (no identity, no token; 15 s, 65,536 bytes): the known providers, or
// nullopt when the call failed (the caller keeps the list it has).
[[nodiscard]] std::optional<std::vector<std::string>> fetch_providers(const BackendClient& backend);

}  // namespace orvik::backend
