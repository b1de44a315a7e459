// The stand-in's demo workspace as the window's checks call it: the data of one cabinet answered
// only to a caller who works for it, and the support screen's route that tells what the backend
// received of the workstation's diagnostics.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

#include "support/standin.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::HeaderList;

// Calls the Standin's demo workspace routes as the window's checks do. A query naming one of the
// caller's cabinets must return the same data as an unscoped call, and each bad query must be
// refused with a status and an error code. A second test posts workstation heartbeats and job
// results, then reads back what the support route reports. kBearer is the workstation key sent as
// credentials.
const std::string kBearer = "Bearer workspace-test-workstation-key-0123456789";

// `value` without its times made at answering: members named "time" or ending in "_at".
json without_times(json value) {
  // Works recursively. Objects are rebuilt without their time members, array elements are cleaned
  // in place, and scalars come back unchanged.
  if (value.is_object()) {
    json kept = json::object();
    for (auto& [name, member] : value.items()) {
      // Nested members are filtered too, because the recursion applies to each member that is
      // kept.
      if (!name.ends_with("_at") && name != "time") kept[name] = without_times(member);
    }
    return kept;
  }
  if (value.is_array()) {
    for (json& element : value) element = without_times(element);
  }
  return value;
}

TEST(StandinWorkspaceTest, CabinetDataOnlyForTheCallersCabinets) {
  const auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  const struct {
    std::string query;
    bool credentials;
    long status;
    // The code is empty for a 200. A refusal's JSON carries it under "code".
    std::string code;  // of a refusal
  } cases[] = {
      {"", false, 200, ""},
      {"", true, 200, ""},
      {"?cabinet_id=101", true, 200, ""},
      {"?cabinet_id=103&view=all", true, 200, ""},
      {"?cabinet_id=101", false, 401, "unauthorized"},
      {"?cabinet_id=999", true, 404, "cabinet_not_found"},
      {"?cabinet_id=-101", true, 404, "cabinet_not_found"},
      {"?cabinet_id=abc", true, 400, "cabinet_id_invalid"},
      {"?cabinet_id=", true, 400, "cabinet_id_invalid"},
      {"?cabinet_id=101&cabinet_id=102", true, 400, "cabinet_id_invalid"},
      {"?cabinet_id=99999999999999999999", true, 400, "cabinet_id_invalid"},
  };
  for (const std::string path : {"/api/watch", "/api/notifications", "/api/artifacts",
                                 "/api/operations", "/api/preferences", "/api/chat/suggestions"}) {
    // The baseline is fetched without credentials or a query, and every 200 case must return the
    // same data.
    const auto unscoped = standin->send({.url = path});
    ASSERT_TRUE(unscoped) << path;
    for (const auto& c : cases) {
      HeaderList headers;
      if (c.credentials) headers.emplace_back("Authorization", kBearer);
      const auto reply = standin->send({.url = path + c.query, .headers = headers});
      ASSERT_TRUE(reply) << path << c.query;
      EXPECT_EQ(reply->status, c.status) << path << c.query << " " << reply->body;
      const json body = json::parse(reply->body, nullptr, false);
      if (c.status == 200) {
        // The same data; its times are made at each answer and may differ by a millisecond.
        EXPECT_EQ(without_times(body), without_times(json::parse(unscoped->body, nullptr, false)))
            << path << c.query;
      } else {
        EXPECT_EQ(body.value("code", ""), c.code) << path << c.query;
      }
    }
  }
}

TEST(StandinWorkspaceTest, SupportRouteTellsWhatTheDiagnosticsDeskReceived) {
  const auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  // Returns a null json when the send fails, after recording a non-fatal failure.
  const auto support = [&] {
    const auto reply =
        standin->send({.url = "/api/demo/support", .headers = {{"Authorization", kBearer}}});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error());
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const auto refused = standin->send({.url = "/api/demo/support"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // Before anything is posted, there is no heartbeat and there are no results.
  EXPECT_EQ(support(), (json{{"heartbeat", nullptr},
                             {"heartbeats", 0},
                             {"results", json::array()},
                             {"result_count", 0}}));

  // The workstation's heartbeats and results, as the diagnostics exchanges record them.
  const HeaderList workstation = {{"X-Machine", std::string(64, 'a')},
                                  {"Content-Type", "application/json"}};
  // Only browser_ready differs between the two heartbeats, so the support route can be seen to
  // report the latest one.
  const auto heartbeat = [](bool ready) {
    return json{{"version", "0.9.2.0"},
                {"browser_ready", ready},
                {"e2e_enabled", true},
                {"certificates", json::array()},
                {"diagnostic_kinds", {"backend_health", "own-app-e2e-v1"}}};
  };
  const auto result = [](int n) {
    // The id is n as 32 hex digits, so n = 12 gives thirty zeros followed by "0c".
    return json{{"id", fmt::format("{:032x}", n)},
                {"version", "0.9.2.0"},
                {"checks", {{{"name", "app_loaded"}, {"status", "passed"}, {"detail", ""}}}},
                {"screenshots", {{{"name", "desktop-app.png"}, {"png_base64", "iVBORw0KGgo="}}}}};
  };
  for (const json& body : {heartbeat(false), heartbeat(true)}) {
    const auto posted = standin->send({.method = "POST",
                                       .url = "/api/desktop/heartbeat",
                                       .headers = workstation,
                                       .body = body.dump()});
    ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error());
  }
  // Twelve results are posted.
  for (int n = 1; n <= 12; ++n) {
    const auto posted = standin->send({.method = "POST",
                                       .url = "/api/desktop/jobs/result",
                                       .headers = workstation,
                                       .body = result(n).dump()});
    ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error());
  }
  json latest = json::array();
  // Only the ten newest results are shown, newest first (12 down to 3), while result_count still
  // counts all 12.
  for (int n = 12; n >= 3; --n) latest.push_back(result(n));
  EXPECT_EQ(support(), (json{{"heartbeat", heartbeat(true)},
                             {"heartbeats", 2},
                             {"results", latest},
                             {"result_count", 12}}));
}

}  // namespace
}  // namespace orvik
