/*
 * Tests the inventory functions against fixed inputs, using a fake installed-software reader whose
 * service and program lists each test sets directly. The cases cover the time format, which names
 * count as components, the 40-item cut and query errors, when a query output may replace the
 * defaults, and when the inventory check passes.
 */
#include "diagnostics/inventory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/fake_installed_software.hpp"

namespace orvik::diagnostics {
namespace {

using nlohmann::json;
using platform::InstalledProgram;
using platform::InstalledService;
using namespace std::chrono;
using testing::FakeInstalledSoftware;

TEST(InventoryTest, CollectionTimeIsUtcWithTheFewestExactFractionDigits) {
  const sys_days day = 2026y / December / 11;
  // 19:04:26 on 2026-12-11 with no fraction. The cases add fractions that need 3 digits (125 ms,
  // 100 ms), 6 digits (125001 µs) and 9 digits (1 ns).
  const auto at = day + 19h + 4min + 26s;
  const struct {
    system_clock::time_point time;
    std::string_view expected;
  } cases[] = {
      {at, "2026-12-11T19:04:26+00:00"},
      {at + 125ms, "2026-12-11T19:04:26.125+00:00"},
      {at + 100ms, "2026-12-11T19:04:26.100+00:00"},
      {at + 125001us, "2026-12-11T19:04:26.125001+00:00"},
      {at + 1ns, "2026-12-11T19:04:26.000000001+00:00"},
      {sys_days(1999y / January / 1) - 1ns, "1998-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.time), c.expected) << c.expected;
}

TEST(InventoryTest, ComponentNamesAreMatchedIgnoringCase) {
  // The service pattern is anchored at the start, so "my-esm" and "Сервер АТОЛ gRPC" fail. The
  // first prefix needs a separator or the end after it, so "esmd" fails. The other prefixes also
  // need grpc or uem later in the name, so "atol" and "atol-driver" fail.
  const struct {
    std::string name;
    std::string display_name;
    bool component;
  } services[] = {
      {"esm", "", true},
      {"ESM.agent", "", true},
      {"esm-", "", true},
      {"esmd", "", false},
      {"my-esm", "", false},
      {"atol-grpc", "", true},
      {"ATOL uem server", "", true},
      {"atol", "", false},
      {"atol-driver", "", false},
      {"kkt", "АТОЛ: gRPC сервер", true},
      {"kkt", "атол_UEM", true},
      {"kkt", "Сервер АТОЛ gRPC", false},
      {"cups", "CUPS Scheduler", false},
  };
  // Only the name and display name are set. The other fields keep their defaults, which the match
  // ignores.
  for (const auto& c : services) {
    EXPECT_EQ(
        is_component_service(InstalledService{.name = c.name, .display_name = c.display_name}),
        c.component)
        << c.name << " / " << c.display_name;
  }
  // In programs the word matches anywhere between word boundaries, so "atol-kkt-driver" passes at
  // the hyphen but "libatol10" fails. The Cyrillic forms match in any case. "ЕСМ" counts only at
  // the start, so "Агент ЕСМ" fails, and "desmond" fails because it does not begin with the word.
  const struct {
    std::string name;
    std::string summary;
    bool component;
  } programs[] = {
      {"atol", "", true},
      {"atol-kkt-driver", "", true},
      {"libatol10", "", false},
      {"fptr", "Драйвер ККТ АТОЛ", true},
      {"fptr", "драйвер ккт атол", true},
      {"esm", "", true},
      {"esm-agent", "", true},
      {"desmond", "", false},
      {"module", "Единый сервисный модуль", true},
      {"module", "ЕДИНЫЙ СЕРВИСНЫЙ МОДУЛЬ", true},
      {"module", "ЕСМ для ККТ", true},
      {"module", "Агент ЕСМ", false},
      {"bash", "GNU Bourne Again SHell", false},
  };
  for (const auto& c : programs) {
    EXPECT_EQ(is_component_program(InstalledProgram{.name = c.name, .summary = c.summary}),
              c.component)
        << c.name << " / " << c.summary;
  }
}

TEST(InventoryTest, QueryTakesTheFirstFortyComponentsOfEachList) {
  FakeInstalledSoftware software;
  // One non-matching entry leads each list, so the cut must count matches, not listed items. Then
  // 45 matching entries follow, five more than the limit.
  std::vector<InstalledService> services = {{"cups", "CUPS", "running", "enabled"}};
  std::vector<InstalledProgram> programs = {{"bash", "5.2", "Debian", "shell"}};
  for (int i = 0; i < 45; ++i) {
    services.push_back({"esm-" + std::to_string(i), "ESM", "stopped", "disabled"});
    programs.push_back({"atol-" + std::to_string(i), "1." + std::to_string(i), "АТОЛ", ""});
  }
  software.service_list = services;
  software.program_list = {.programs = programs};
  const json output = json::parse(query_components(software));
  EXPECT_EQ(output["services_query"], "ok");
  EXPECT_EQ(output["programs_query"], "ok");
  ASSERT_EQ(output["services"].size(), kInventoryItemLimit);
  ASSERT_EQ(output["programs"].size(), kInventoryItemLimit);
  EXPECT_EQ(output["services"][0], (json{{"name", "esm-0"},
                                         {"display_name", "ESM"},
                                         {"state", "stopped"},
                                         {"start_mode", "disabled"}}));
  // The 40th match is esm-39: the non-matching first entry took no place, and esm-40 to esm-44
  // were cut.
  EXPECT_EQ(output["services"][39]["name"], "esm-39");
  EXPECT_EQ(output["programs"][0],
            (json{{"name", "atol-0"}, {"version", "1.0"}, {"publisher", "АТОЛ"}}));
  EXPECT_EQ(output["programs"][39]["name"], "atol-39");

  // Only the services fail now. The program list is unchanged, so programs_query stays "ok".
  software.service_list = std::unexpected(std::string("no service manager"));
  const json half = json::parse(query_components(software));
  EXPECT_EQ(half["services_query"], "error");
  EXPECT_EQ(half["services"], json::array());
  EXPECT_EQ(half["programs_query"], "ok");

  // One place of programs that cannot be read (a Windows uninstall key): the query is "error" and
  // the programs of the places that were read stay.
  software.program_list = {.programs = {{"atol-kkt", "10.9", "АТОЛ", ""}},
                           .error = "HKLM\\...\\Uninstall: access denied"};
  // The partial list keeps its one program, while the list's error text turns programs_query to
  // "error".
  const json partial = json::parse(query_components(software));
  EXPECT_EQ(partial["programs_query"], "error");
  EXPECT_EQ(partial["programs"],
            json::array({{{"name", "atol-kkt"}, {"version", "10.9"}, {"publisher", "АТОЛ"}}}));
}

TEST(InventoryTest, OnlyAnOutputOfExactlyTheFourMembersWithinTheLimitReplacesTheDefaults) {
  const auto collected = sys_days(2026y / June / 1) + 12h;
  const json defaults = default_inventory(collected, "Linux");
  EXPECT_EQ(defaults, (json{{"schema_version", 1},
                            {"collected_at", "2026-06-01T12:00:00+00:00"},
                            {"platform", "Linux"},
                            {"services_query", "error"},
                            {"programs_query", "error"},
                            {"services", json::array()},
                            {"programs", json::array()}}));
  // Valid output with programs_query "error": taking it copies that value as given.
  const std::string good =
      R"({"services_query":"ok","programs_query":"error","services":[],"programs":[]})";
  // Padding inside a string keeps the JSON valid while it grows to the limit and past it.
  const auto padded = [](std::size_t size) {
    const std::string head =
        R"({"services_query":"ok","programs_query":"ok","services":[],"programs":[{"name":")";
    const std::string tail = R"("}]})";
    // head, then x's, then tail make exactly `size` bytes. For example, padded(64000) is 64,000
    // bytes of valid JSON with one long program name.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const struct {
    std::string_view name;
    std::string output;
    bool taken;
  } cases[] = {
      {"four members", good, true},
      {"any order, any types",
       R"({"programs":7,"services":"x","programs_query":null,"services_query":"ok"})", true},
      {"exactly the limit", padded(kInventoryOutputLimit), true},
      {"one byte over the limit", padded(kInventoryOutputLimit + 1), false},
      {"a fifth member",
       R"({"services_query":"ok","programs_query":"ok","services":[],"programs":[],"errors":[]})",
       false},
      {"a member missing", R"({"services_query":"ok","programs_query":"ok","services":[]})", false},
      {"a member misnamed",
       R"({"services_query":"ok","programs_query":"ok","services":[],"program":[]})", false},
      {"not JSON", "services_query=ok", false},
      {"an array", "[1,2,3,4]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    json inventory = defaults;
    take_query_output(inventory, c.output);
    // When taken, the four members match the output while collected_at and the count of seven
    // members stay, so nothing outside the four is touched. When not taken, the whole inventory
    // equals the defaults.
    if (c.taken) {
      json expected = json::parse(c.output);
      EXPECT_EQ(inventory["services_query"], expected["services_query"]) << c.name;
      EXPECT_EQ(inventory["programs"], expected["programs"]) << c.name;
      EXPECT_EQ(inventory["collected_at"], defaults["collected_at"]) << c.name;
      EXPECT_EQ(inventory.size(), defaults.size()) << c.name;
    } else {
      EXPECT_EQ(inventory, defaults) << c.name;
    }
  }
}

TEST(InventoryTest, CheckPassesOnlyWhenBothQueriesRan) {
  FakeInstalledSoftware software;
  // One matching service and the fake's default program list with no error, so both queries say
  // "ok".
  software.service_list = std::vector<InstalledService>{{"esm", "ESM", "running", "enabled"}};
  const auto now = system_clock::now();
  const json passed = inventory_result(software, "0.9.2.0", now);
  EXPECT_EQ(passed["version"], "0.9.2.0");
  EXPECT_EQ(
      passed["checks"],
      json::array(
          {{{"name", "piot_inventory"}, {"status", "passed"}, {"detail", kInventoryDetail}}}));
  EXPECT_EQ(passed["piot"]["collected_at"], rfc3339_utc(now));
  EXPECT_EQ(passed["piot"]["services"].size(), 1u);
  // Exactly version, checks and piot, nothing else.
  EXPECT_EQ(passed.size(), 3u);

  // A program list error alone blocks the check, even though the services were read.
  software.program_list = {.error = "no package database"};
  const json blocked = inventory_result(software, "0.9.2.0", now);
  EXPECT_EQ(blocked["checks"][0]["status"], "blocked");
  EXPECT_EQ(blocked["piot"]["programs_query"], "error");
  EXPECT_EQ(blocked["piot"]["services_query"], "ok");
}

}  // namespace
}  // namespace orvik::diagnostics
