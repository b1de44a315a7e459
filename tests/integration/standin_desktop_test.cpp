// The stand-in's side of the workstation diagnostics: the heartbeat and the result it checks as
// strictly as a backend would, the long-polled job queue, and their control API.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/background_program.hpp"
#include "support/standin.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::HeaderList;
using testing::HttpReply;
using testing::Standin;

// The machine header is 64 'b' characters. Every workstation call sends it together with a JSON
// content type, unless a test passes other headers.
const HeaderList kWorkstation = {{"X-Machine", std::string(64, 'b')},
                                 {"Content-Type", "application/json"}};

HttpReply send_ok(const Standin& standin, testing::HttpRequest request) {
  const std::string what = request.method + " " + request.url;
  auto reply = standin.send(std::move(request));
  EXPECT_TRUE(reply.has_value()) << what << ": " << (reply ? "" : reply.error());
  return reply.value_or(HttpReply{});
}

// Tests pass their own header list to leave out one of the two workstation headers.
HttpReply post(const Standin& standin, const std::string& path, const std::string& body,
               HeaderList headers = kWorkstation) {
  return send_ok(standin,
                 {.method = "POST", .url = path, .headers = std::move(headers), .body = body});
}

// The default timeout is longer than any hold set in these tests, so a held poll ends with an
// answer, not a client timeout.
HttpReply poll(const Standin& standin, std::chrono::milliseconds timeout = 60s) {
  return send_ok(standin,
                 {.url = "/api/desktop/jobs/next", .headers = kWorkstation, .timeout = timeout});
}

json heartbeat() {
  return {
      {"version", "0.9.2.0"},
      {"browser_ready", true},
      {"e2e_enabled", false},
      {"certificates", json::array({{{"thumbprint", "AB"},
                                     {"organization", "ООО Тест"},
                                     {"inn", "7700000000"},
                                     {"valid_to", "01.01.2030"},
                                     {"subject", "CN=Тест"}}})},
      {"diagnostic_kinds", {"backend_health", "certificates", "kkt-piot-v1", "own-app-e2e-v1"}}};
}

json result() {
  return {
      {"version", "0.9.2.0"},
      {"checks", json::array({{{"name", "backend_health"}, {"status", "passed"}, {"detail", ""}}})},
      {"id", "0123456789abcdef0123456789abcdef"}};
}

// Returns an empty string when the body is not JSON or has no code member.
std::string code_of(const HttpReply& reply) {
  return json::parse(reply.body, nullptr, false).value("code", "");
}

TEST(StandinDesktopTest, HeartbeatsAndResultsAreCheckedStrictlyAndKept) {
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  // Both helpers take the body by value and return a changed copy, so each case starts from a
  // fresh heartbeat or result.
  const auto with = [](json body, const char* name, json value) {
    body[name] = std::move(value);
    return body;
  };
  const auto without = [](json body, const char* name) {
    body.erase(name);
    return body;
  };
  // The broken member is nested inside the first certificate, so checking stops only at the top
  // level would not catch it.
  json bad_certificate = heartbeat();
  bad_certificate["certificates"][0].erase("subject");
  const struct {
    std::string_view name;
    json body;
  } bad_heartbeats[] = {
      {"an extra member", with(heartbeat(), "session", "")},
      {"version missing", without(heartbeat(), "version")},
      {"browser_ready a string", with(heartbeat(), "browser_ready", "true")},
      {"e2e_enabled missing", without(heartbeat(), "e2e_enabled")},
      {"certificates an object", with(heartbeat(), "certificates", json::object())},
      {"a certificate without its subject", bad_certificate},
      {"a kind that is a number", with(heartbeat(), "diagnostic_kinds", {1})},
      {"an array", json::array({heartbeat()})},
  };
  for (const auto& c : bad_heartbeats) {
    const HttpReply reply = post(*standin, "/api/desktop/heartbeat", c.body.dump());
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(code_of(reply), "invalid_heartbeat") << c.name << ": " << reply.body;
  }
  const struct {
    std::string_view name;
    json body;
  } bad_results[] = {
      {"id in upper case", with(result(), "id", "0123456789ABCDEF0123456789ABCDEF")},
      {"id missing", without(result(), "id")},
      {"checks missing", without(result(), "checks")},
      {"a status of its own",
       with(result(), "checks", {{{"name", "x"}, {"status", "ok"}, {"detail", ""}}})},
      {"a check without detail", with(result(), "checks", {{{"name", "x"}, {"status", "passed"}}})},
  };
  for (const auto& c : bad_results) {
    const HttpReply reply = post(*standin, "/api/desktop/jobs/result", c.body.dump());
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(code_of(reply), "invalid_diagnostic_result") << c.name << ": " << reply.body;
  }
  // Every exchange names its workstation, and its body is JSON.
  EXPECT_EQ(code_of(post(*standin, "/api/desktop/heartbeat", heartbeat().dump(),
                         {{"Content-Type", "application/json"}})),
            "machine_missing");
  // A request with the machine header but no Content-Type gets 415.
  EXPECT_EQ(post(*standin, "/api/desktop/heartbeat", heartbeat().dump(),
                 {{"X-Machine", std::string(64, 'b')}})
                .status,
            415);
  // A poll with no workstation headers gets 400 rather than being held.
  EXPECT_EQ(send_ok(*standin, {.url = "/api/desktop/jobs/next"}).status, 400);
  // None of the refused calls above left a heartbeat or result behind.
  EXPECT_EQ(standin->desktop_heartbeats(), json::array());
  EXPECT_EQ(standin->desktop_results(), json::array());

  // An empty certificate list is valid, so both heartbeats are kept.
  json second = heartbeat();
  second["certificates"] = json::array();
  for (const json& body : {heartbeat(), second}) {
    const HttpReply reply = post(*standin, "/api/desktop/heartbeat", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false), (json{{"ok", true}}));
  }
  json inventory = result();
  // An extra piot member is accepted in a result, unlike the extra session member in a heartbeat
  // above.
  inventory["piot"] = {{"schema_version", 1}};
  for (const json& body : {result(), inventory}) {
    EXPECT_EQ(post(*standin, "/api/desktop/jobs/result", body.dump()).status, 200);
  }
  // Bodies are kept in the order received and compare equal to what was sent.
  EXPECT_EQ(standin->desktop_heartbeats(), json::array({heartbeat(), second}));
  EXPECT_EQ(standin->desktop_results(), json::array({result(), inventory}));
  const json state = standin->desktop_state();
  EXPECT_EQ(state["heartbeats"], 2);
  EXPECT_EQ(state["results"], 2);

  // A single DELETE on the desktop control path clears both heartbeats and results.
  ASSERT_TRUE(standin->send({.method = "DELETE", .url = "/__standin/desktop"}).has_value());
  EXPECT_EQ(standin->desktop_heartbeats(), json::array());
  EXPECT_EQ(standin->desktop_results(), json::array());
}

TEST(StandinDesktopTest, PollsAreHeldUntilAJobIsQueuedAndTakeJobsInOrder) {
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  // With a 1 ms hold, a poll that finds no job is answered almost at once with the none job.
  standin->set_desktop_hold(1ms);
  EXPECT_EQ(poll(*standin).body, R"({"type":"none"})");
  // A hold of zero is refused, so the 1 ms hold stays in force.
  const HttpReply refused = send_ok(
      *standin, {.method = "POST", .url = "/__standin/desktop/mode", .body = R"({"hold_ms":0})"});
  EXPECT_EQ(refused.status, 400);
  standin->set_desktop_hold(30s);

  HttpReply held;
  // The poller writes held, and it is read only after join, so the threads never touch it at once.
  std::jthread poller([&] { held = poll(*standin); });
  json state;
  // The job is queued only once the state shows one poll being held. This way the test covers
  // handing a job to a waiting poll, not one that arrives later.
  EXPECT_TRUE(eventually(
      [&] {
        state = standin->desktop_state();
        return state["held"] == 1;
      },
      20s))
      << state.dump();
  // Any JSON, answered exactly as queued.
  const std::string job = R"({ "type":"diagnostic", "id":"x", "kind":"shell", "extra":[1] })";
  // The count returned includes the new job, and is 1 here even though a held poll takes it right
  // away. Later, second gives 1 and third gives 2, and polls take them first in, first out.
  EXPECT_EQ(standin->queue_desktop_job(job), 1u);
  poller.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, job);

  EXPECT_EQ(standin->queue_desktop_job(R"(["second"])"), 1u);
  EXPECT_EQ(standin->queue_desktop_job(R"("third")"), 2u);
  EXPECT_EQ(poll(*standin).body, R"(["second"])");
  EXPECT_EQ(poll(*standin).body, R"("third")");

  // A client that gives up its poll takes no job with it: the next poll gets the job.
  const auto abandoned =
      standin->send({.url = "/api/desktop/jobs/next", .headers = kWorkstation, .timeout = 1s});
  EXPECT_FALSE(abandoned.has_value()) << "answered: " << abandoned->body;
  // The abandoned poll took nothing, so fourth goes to the next poll.
  EXPECT_EQ(standin->queue_desktop_job(R"("fourth")"), 1u);
  EXPECT_EQ(poll(*standin).body, R"("fourth")");
  // Six polls were made in this test: the none answer, the held one, two that took jobs, the
  // abandoned one and the last. The abandoned one counts too.
  EXPECT_EQ(standin->desktop_state()["polls"], 6);
}

}  // namespace
}  // namespace orvik
