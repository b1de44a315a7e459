#pragma once

// The read-only inventory of fiscal-equipment software ("kkt-piot-v1"): the services and the
// programs of the ESM and ATOL components installed on this workstation, picked by name from what
// the system lists. The query's output, four members ("services_query", "programs_query",
// "services", "programs"), replaces the inventory's defaults only when it is at most 64,000 bytes
// of JSON holding exactly those members; else the defaults stay and the check is "blocked".
// Thread contract: plain functions; the installed-software reader may be shared by any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik::platform {
class InstalledSoftware;
struct InstalledProgram;
struct InstalledService;
}  // namespace orvik::platform

namespace orvik::diagnostics {

inline constexpr std::size_t kInventoryOutputLimit = 64'000;  // bytes of the query's output
inline constexpr std::size_t kInventoryItemLimit = 40;        // services, and programs, at most
inline constexpr std::string_view kInventoryCheck = "piot_inventory";
inline constexpr std::string_view kInventoryDetail =
    "Read-only inventory of fixed ESM and ATOL components; fiscal readiness is not certified.";

// A service of the components: its name or display name matches, ignoring case,
// ^(ESM([: _.-]|$)|ATOL[: _-].*(grpc|uem)|АТОЛ[: _-].*(grpc|uem)).
[[nodiscard]] bool is_component_service(const platform::InstalledService& service);
// A program of the components: its name or summary holds, ignoring case, the word ATOL, АТОЛ,
// "Единый сервисный модуль", or begins with the word ЕСМ or ESM.
[[nodiscard]] bool is_component_program(const platform::InstalledProgram& program);

// The query's output as compact JSON text: {"services_query": "ok" or "error", "programs_query",
// "services": [{"name", "display_name", "state", "start_mode"}], "programs": [{"name", "version",
// "publisher"}]}, the first 40 components of each list.
[[nodiscard]] std::string query_components(const platform::InstalledSoftware& software);

// The inventory with its defaults: {"schema_version": 1, "collected_at", "platform",
// "services_query": "error", "programs_query": "error", "services": [], "programs": []}.
[[nodiscard]] nlohmann::json default_inventory(std::chrono::system_clock::time_point collected_at,
                                               std::string_view platform);

// Copies the four members of `output` into `inventory` when the output is usable (see above).
void take_query_output(nlohmann::json& inventory, std::string_view output);

// The diagnostic's result: {"version", "checks": [piot_inventory], "piot": the inventory}; the
// check passes when both queries say "ok", else it is "blocked".
[[nodiscard]] nlohmann::json inventory_result(const platform::InstalledSoftware& software,
                                              std::string_view version,
                                              std::chrono::system_clock::time_point now);

// RFC 3339 in UTC with the offset "+00:00" and fractional seconds only when they are not zero, in
// 3, 6 or 9 digits, the fewest that are exact: "2026-12-11T19:04:26.125+00:00".
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace orvik::diagnostics
