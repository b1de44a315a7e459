// The backend proxy, read from both ends: what the window gets back and what the stand-in received.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "support/gate_rig.hpp"

namespace orvik::gate {
namespace {

using testing::GateRig;
using testing::RawHeaders;
using testing::RawReply;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Counts log entries whose method and target both match exactly, query included. Tests use it to
// prove a request never reached the backend, or reached it once.
int recorded(const testing::Standin& standin, const std::string& method,
             const std::string& target) {
  int count = 0;
  for (const auto& record : standin.requests()) {
    count += record["method"] == method && record["target"] == target ? 1 : 0;
  }
  return count;
}

TEST(GateProxyTest, StripsWindowCredentialsAndAppendsTheWorkstations) {
  GateRig rig;
  // Empties the log so last_request_headers and requests().back() refer to this call alone.
  rig.standin->clear_requests();
  // Cookie, the Basic Authorization, every forwarding header, Origin, Sec-Fetch-Site and Host must
  // not reach the backend. User-Agent, X-Machine and the warning-skip header are sent with the
  // gate's own values.
  const RawReply reply = rig.send("GET", "/api/health?x=1",
                                  {{"Host", rig.host},
                                   {"Accept", "application/json"},
                                   {"Cookie", "theme=dark; " + rig.cookie},
                                   {"Authorization", "Basic d2luZG93"},
                                   {"X-Custom", "one"},
                                   {"X-Forwarded-For", "10.0.0.1"},
                                   {"Forwarded", "for=10.0.0.1"},
                                   {"X-Forwarded-Host", "evil.example"},
                                   {"X-Forwarded-Proto", "http"},
                                   {"Origin", "http://" + rig.host},
                                   {"Sec-Fetch-Site", "same-origin"},
                                   {"User-Agent", "Mozilla/5.0"},
                                   {"tuna-skip-browser-warning", "0"},
                                   {"X-Machine", "window-made"},
                                   {"X-Custom", "two"},
                                   {"Accept-Language", "ru-RU"},
                                   {"Accept-Language", "en;q=0.5"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The gate adds its own resource policy to the answer.
  EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin");

  // Upstream order: the kept window headers as sent, with duplicates as separate lines, then the
  // gate's four own headers. Authorization comes last and carries the session's bearer token.
  const Pairs expected = {{"Accept", "application/json"},
                          {"X-Custom", "one"},
                          {"X-Custom", "two"},
                          {"Accept-Language", "ru-RU"},
                          {"Accept-Language", "en;q=0.5"},
                          {"tuna-skip-browser-warning", "1"},
                          {"User-Agent", "orvik-chat"},
                          {"X-Machine", std::string(64, 'f')},
                          {"Authorization", "Bearer session-token"}};
  EXPECT_EQ(rig.standin->last_request_headers(), expected);
  // The query string is forwarded unchanged.
  EXPECT_EQ(rig.standin->requests().back()["target"], "/api/health?x=1");
}

// Encoded CR LF, dot segments and encoded dots reach the backend byte for byte; the gate neither
// decodes nor normalises the path.
TEST(GateProxyTest, ForwardsTheTargetAsWritten) {
  GateRig rig;
  const RawHeaders window = {{"Host", rig.host}, {"Cookie", rig.cookie}};
  for (const std::string target :
       {"/api/health%0D%0AX-Injected:%201", "/api/a/../health", "/api/./health?next=../x",
        "/api/a/%2e%2e/health", "/api/health/.."}) {
    rig.standin->clear_requests();
    (void)rig.send("GET", target, window);
    const auto log = rig.standin->requests();
    // Exactly one entry per target: the encoded CR LF did not split the request or add a header.
    ASSERT_EQ(log.size(), 1u) << target;
    EXPECT_EQ(log.back()["target"], target);
  }
}

// Scripted answers carry a cookie, a clashing resource policy and an oversized header, to show
// which answer headers the gate relays.
TEST(GateProxyTest, RelaysAnswersWithoutTheirCookies) {
  GateRig rig;
  // X-Too-Long is 70,000 bytes long.
  rig.standin->script(
      {{"method", "GET"},
       {"path", "/api/profile"},
       {"status", 200},
       {"headers",
        nlohmann::json::array(
            {nlohmann::json::array({"Set-Cookie", "backend=1"}),
             nlohmann::json::array({"X-Trace-Id", "abc"}),
             nlohmann::json::array({"Cross-Origin-Resource-Policy", "cross-origin"}),
             nlohmann::json::array({"X-Too-Long", std::string(70'000, 'v')})})},
       {"body", "{\"name\":\"x\"}"}});
  // A 404 with its own body is relayed as it is, not replaced by a gate error.
  rig.standin->script({{"method", "GET"},
                       {"path", "/api/missing"},
                       {"status", 404},
                       {"body", "{\"error\":\"нет такого\"}"}});
  const RawHeaders window = {{"Host", rig.host}, {"Cookie", rig.cookie}};

  const RawReply profile = rig.send("GET", "/api/profile", window);
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.count("Set-Cookie"), 0);
  EXPECT_EQ(profile.header("X-Trace-Id"), "abc");
  EXPECT_EQ(profile.count("Cross-Origin-Resource-Policy"), 1) << "the gate's replaces the backend's";
  EXPECT_EQ(profile.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(profile.count("X-Too-Long"), 0) << "a header the server cannot send is skipped";
  EXPECT_EQ(profile.body, "{\"name\":\"x\"}");

  const RawReply missing = rig.send("GET", "/api/missing", window);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"нет такого\"}");
}

// A body with a declared length is forwarded. Chunked, over-long and malformed lengths are refused
// before reaching the backend, as the three counts at the end show.
TEST(GateProxyTest, RequestBodies) {
  GateRig rig;
  rig.standin->clear_requests();
  const RawHeaders window = {{"Host", rig.host}, {"Cookie", rig.cookie}};

  const RawReply posted = rig.send("POST", "/api/echo", window, R"({"a":1})");
  EXPECT_NE(posted.status, 413);
  const auto log = rig.standin->requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["body_base64"], "eyJhIjoxfQ==");

  RawHeaders chunked = window;
  chunked.emplace_back("Transfer-Encoding", "chunked");
  // Chunked transfer is refused as too large rather than read, even with an empty body.
  EXPECT_EQ(rig.send("POST", "/api/chunked", chunked, "").body, "Payload too large");
  RawHeaders huge = window;
  // A declared length of 20,000,001 bytes is refused with 413, and no body is sent.
  huge.emplace_back("Content-Length", "20000001");
  EXPECT_EQ(rig.send("POST", "/api/huge", huge).status, 413);
  RawHeaders malformed = window;
  malformed.emplace_back("Content-Length", "12abc");
  // Trailing non-digits make the length invalid (400) instead of being read as 12.
  EXPECT_EQ(rig.send("POST", "/api/malformed", malformed).status, 400);
  // None of the three refused requests reached the backend.
  EXPECT_EQ(recorded(*rig.standin, "POST", "/api/chunked"), 0);
  EXPECT_EQ(recorded(*rig.standin, "POST", "/api/huge"), 0);
  EXPECT_EQ(recorded(*rig.standin, "POST", "/api/malformed"), 0);
}

// A request the backend drops after reading it reached the backend: the transport never writes it
// again, on a new connection or a kept one; only a GET is repeated, once, by the proxy.
TEST(GateProxyTest, OnlyAGetWithoutAnswerIsRepeatedOnce) {
  GateRig rig;
  // received is how many times the dropped request must appear in the log: 2 for GET (the first
  // try and one repeat), 1 for every other method.
  const struct {
    std::string method;
    std::size_t received;
  } cases[] = {{"GET", 2}, {"POST", 1}, {"PUT", 1}, {"DELETE", 1}};
  // Each method is tried on a new connection, then on one left open by a previous GET.
  for (const bool kept : {false, true}) {
    for (const auto& c : cases) {
      const std::string target = "/api/flaky";
      // Scripts are replaced for each case, so only this method's request to /api/flaky is
      // dropped.
      rig.standin->clear_scripts();
      rig.standin->script({{"method", c.method}, {"path", target}, {"drop", true}});
      rig.standin->clear_requests();
      // A kept connection: the one this GET leaves, under a second before the dropped request.
      if (kept) {
        ASSERT_EQ(rig.window("GET", "/api/health").status, 200);
      }
      const RawReply reply = rig.window(c.method, target, c.method == "GET" ? "" : "{}");
      const std::string what = c.method + (kept ? " on a kept connection" : " on a new one");
      EXPECT_EQ(reply.status, 502) << what;
      EXPECT_EQ(reply.body, "Backend unavailable") << what;
      std::vector<int> connections;
      for (const auto& record : rig.standin->requests()) {
        connections.push_back(record["connection"].get<int>());
      }
      // A kept connection adds the health GET to the log, so a GET on a kept one expects 3 entries
      // and a POST 2.
      ASSERT_EQ(connections.size(), c.received + (kept ? 1 : 0)) << what;
      if (kept) {
        // The dropped request went over the connection the health GET left open.
        EXPECT_EQ(connections[1], connections[0]) << what << " went over another";
      }
    }
  }
}

// A GET of the API that waits past its limit on the gate's clock ends as unavailable, and is not
// repeated: it already waited more than 25 seconds.
TEST(GateProxyTest, TimeLimitCountsOnTheGatesClock) {
  GateRig rig;
  rig.standin->script(
      {{"method", "GET"}, {"path", "/api/slow"}, {"delay_ms", 60'000}, {"body", "{}"}});
  rig.standin->clear_requests();
  std::jthread clock_mover([&rig](std::stop_token stop) {
    while (!stop.stop_requested() && recorded(*rig.standin, "GET", "/api/slow") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rig.clock_seconds += 301;  // the limit of an API GET is 300 seconds
  });
  const RawReply reply =
      rig.send("GET", "/api/slow", {{"Host", rig.host}, {"Cookie", rig.cookie}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "Backend unavailable");
  // Logged once: a GET that timed out is not repeated, unlike a dropped one.
  EXPECT_EQ(recorded(*rig.standin, "GET", "/api/slow"), 1);
}

TEST(GateProxyTest, FailedRenewalAnswersSessionExpired) {
  // The rig gets an error in place of a session, so renewing the session fails.
  GateRig rig(std::unexpected(std::string("Подключите сертификат.")));
  rig.standin->clear_requests();
  const RawReply reply =
      rig.send("GET", "/api/health", {{"Host", rig.host}, {"Cookie", rig.cookie}});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(
      reply.body,
      R"({"code":"session_expired","error":"Срок входа по сертификату истёк, а повторный вход )"
      R"(не удался. Проверьте носитель с ЭЦП и подключитесь снова."})");
  // The gate answers 401 itself; nothing is forwarded.
  EXPECT_TRUE(rig.standin->requests().empty());
}

}  // namespace
}  // namespace orvik::gate
