// The stand-in's control API: the request log and scripted answers, through the real program.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/standin.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::encode_base64;
using testing::eventually;
using testing::HttpReply;
using testing::HttpRequest;
using testing::Standin;
using testing::start_standin;

HttpReply send_ok(const Standin& standin, HttpRequest request) {
  const std::string what = request.method + " " + request.url;
  auto reply = standin.send(std::move(request));
  EXPECT_TRUE(reply.has_value()) << what << ": " << (reply ? "" : reply.error());
  return reply.value_or(HttpReply{});
}

// Each request differs in method, target, headers and body, so a log entry that drifted to the
// wrong slot or lost a detail would show up against its own row.
TEST(StandinControlTest, LogsRequestsInOrderWithHeadersAndBodyAsReceived) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  // The length is given explicitly so the string keeps its leading zero byte and the other bytes
  // that are not text; a plain literal would stop at the first zero.
  const std::string binary_body("\x00\x01\xff\xfe{\"a\":1}\r\n", 12);
  const struct {
    std::string method;
    std::string target;
    testing::HeaderList headers;
    // Left empty means no body is sent at all, unlike the empty string on the PUT row. Both are
    // logged as an empty body, which is why the check below uses value_or("").
    std::optional<std::string> body;
  } sent[] = {
      {"GET",
       "/api/health?probe=1&x=%20",
       {{"X-Test", "one"}, {"Accept", "a"}, {"x-test", "two"}},
       {}},
      {"POST", "/api/unknown/thing", {{"Content-Type", "application/octet-stream"}}, binary_body},
      {"PUT", "/", {{"X-Empty", ""}}, std::string()},
      {"DELETE", "/no/such/page", {}, {}},
  };
  // The replies are not looked at here. send_ok still fails the test if a request never got any
  // answer.
  for (const auto& request : sent) {
    (void)send_ok(*standin, {.method = request.method,
                             .url = request.target,
                             .headers = request.headers,
                             .body = request.body});
  }
  // Asking for the log right after the sends relies on every request already being recorded by the
  // time its answer has come back.
  const json log = standin->requests();
  // Equal sizes mean the log holds nothing beyond the requests sent here.
  ASSERT_EQ(log.size(), std::size(sent)) << log.dump(1);
  // It starts empty, and any string compares at least equal to an empty one, so the first entry
  // always passes the ordering check.
  std::string previous_time;
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    const auto& record = log[i];
    const auto& request = sent[i];
    // Every failure in this iteration then carries the request and its full logged record.
    SCOPED_TRACE(request.method + " " + request.target + ": " + record.dump());
    EXPECT_EQ(record["method"], request.method);
    EXPECT_EQ(record["target"], request.target);
    EXPECT_EQ(record["body_base64"], encode_base64(request.body.value_or("")));
    ASSERT_TRUE(record["headers"].is_array());
    // The client sends Host first; then ours appear in our order, names and case unchanged.
    std::vector<std::pair<std::string, std::string>> received;
    // Headers are logged as [name, value] arrays in arrival order, not as a map. This is what lets
    // the GET row's X-Test and x-test both survive.
    for (const auto& pair : record["headers"]) received.emplace_back(pair[0], pair[1]);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().first, "Host");
    // Each search starts where the last match was found. Expected headers must therefore appear in
    // the order sent, though other headers may come between them. Once a search fails, position
    // stays at end and the remaining searches fail too.
    auto position = received.begin();
    for (const auto& expected : request.headers) {
      position = std::find(position, received.end(), expected);
      EXPECT_NE(position, received.end()) << expected.first << ": " << expected.second;
    }
    const std::string time = record["time"];
    // The time is UTC with millisecond precision and a fixed width, so comparing the strings as
    // text orders them by time as well.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << time;
    // Times may repeat within a millisecond but must never go backwards down the log.
    EXPECT_GE(time, previous_time);
    previous_time = time;
  }
}

// A script for a control path is posted and must have no effect, and the log must never list
// control calls.
TEST(StandinControlTest, ControlCallsAreNeitherLoggedNorScriptable) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  // If this script applied, the requests() calls below would get a 500 and not the log.
  standin->script({{"method", "GET"}, {"path", "/__standin/requests"}, {"status", 500}});
  (void)send_ok(*standin, {.url = "/api/health"});
  // Reading the log three times shows that reading it adds nothing to it.
  for (int round = 0; round < 3; ++round) {
    const json log = standin->requests();
    ASSERT_EQ(log.size(), 1u) << "round " << round << ": " << log.dump(1);
    EXPECT_EQ(log[0]["target"], "/api/health");
  }
  standin->clear_requests();
  EXPECT_EQ(standin->requests(), json::array());
  // A path under /__standin that names no control call gets 404 and is not logged either.
  const auto unknown = send_ok(*standin, {.url = "/__standin/nothing"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(standin->requests(), json::array());
}

TEST(StandinControlTest, ScriptedAnswerTakesPrecedenceAndMatchesPathWithoutQuery) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  // The explicit length keeps the zero byte, and the bytes that are not text, in the scripted
  // body.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff", 10);
  // Set-Cookie appears twice with another header in between. The check further down proves that
  // the answer keeps both copies and their order.
  standin->script(
      {{"method", "GET"},
       {"path", "/api/health"},
       {"status", 503},
       {"headers", json::array({json::array({"Set-Cookie", "a=1"}), json::array({"X-Other", "o"}),
                                json::array({"Set-Cookie", "b=2"}),
                                json::array({"Content-Type", "image/png"})})},
       {"body_base64", encode_base64(bytes)}});
  // The body is plain non-ASCII text rather than base64, so it must come back as the same UTF-8
  // bytes.
  standin->script({{"method", "POST"},
                   {"path", "/api/new"},
                   {"status", 302},
                   {"headers", json::array({json::array({"Location", "/elsewhere"})})},
                   {"body", "Ушло"}});
  // Cases with a query string show that a script matches on the path alone. The GET /api/new case
  // shows that it must match the method too, or no script applies and the request falls through to
  // 404.
  const struct {
    std::string method;
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/api/health", 503, bytes},    {"GET", "/api/health?with=query", 503, bytes},
      {"POST", "/api/health", 405, ""},  // another method: the built-in routes answer
      {"POST", "/api/new?x=1", 302, "Ушло"}, {"GET", "/api/new", 404, ""},
  };
  for (const auto& c : cases) {
    // Only POST requests carry a body, and it is an empty one. Every other request is sent with no
    // body at all.
    const auto reply = send_ok(
        *standin, {.method = c.method,
                   .url = c.target,
                   .body = c.method == "POST" ? std::optional<std::string>("") : std::nullopt});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    // An empty expected body means the body is not checked, which covers the built-in 405 and 404
    // answers.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
  }
  // The health script has no times, so it still answers after the loop above has used it twice.
  const auto scripted = send_ok(*standin, {.url = "/api/health"});
  std::vector<std::pair<std::string, std::string>> wanted = {{"Set-Cookie", "a=1"},
                                                             {"X-Other", "o"},
                                                             {"Set-Cookie", "b=2"},
                                                             {"Content-Type", "image/png"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& pair : scripted.headers) {
    if (std::find_if(wanted.begin(), wanted.end(),
                     [&](const auto& w) { return w.first == pair.first; }) != wanted.end()) {
      got.push_back(pair);
    }
  }
  EXPECT_EQ(got, wanted);
  // Content-Length comes from the decoded body, which is 10 bytes here, and not from the base64
  // text.
  EXPECT_EQ(scripted.header("Content-Length"), std::to_string(bytes.size()));

  // Once the scripts are cleared, the same request reaches the built-in health route again.
  standin->clear_scripts();
  const auto built_in = send_ok(*standin, {.url = "/api/health"});
  EXPECT_EQ(built_in.status, 200);
  EXPECT_EQ(json::parse(built_in.body, nullptr, false), json({{"ok", true}})) << built_in.body;
}

// Scripts for the same method and path are tried oldest first. A script with times stops matching
// after that many answers.
TEST(StandinControlTest, TimesCountsDownOldestScriptFirst) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  standin->script({{"method", "GET"}, {"path", "/api/health"}, {"status", 500}, {"times", 2}});
  standin->script({{"method", "GET"}, {"path", "/api/health"}, {"status", 429}, {"times", 1}});
  // Trace: the first two requests use up the 500 script and the third uses up the 429 one. The
  // last two find no script and get the built-in 200.
  const long expected[] = {500, 500, 429, 200, 200};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto reply = send_ok(*standin, {.url = "/api/health"});
    EXPECT_EQ(reply.status, expected[i]) << "request " << i;
  }
}

TEST(StandinControlTest, DropClosesWithoutAnswerAndIsStillLogged) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  standin->script({{"method", "POST"}, {"path", "/api/drop"}, {"drop", true}, {"times", 1}});
  const auto dropped = standin->send({.method = "POST", .url = "/api/drop", .body = "{}"});
  // The message reads dropped-> only when the assertion fails, and that is exactly when a reply is
  // present.
  ASSERT_FALSE(dropped.has_value()) << "HTTP " << dropped->status << " " << dropped->body;
  // The text checked is whatever error string send produces for a connection that closed without
  // any answer.
  EXPECT_NE(dropped.error().find("Empty reply"), std::string::npos) << dropped.error();
  // The drop script had times 1, so the repeat finds no script and no built-in route, and gets
  // 404.
  const auto again = send_ok(*standin, {.method = "POST", .url = "/api/drop", .body = "{}"});
  EXPECT_EQ(again.status, 404) << again.body;
  // The dropped request is logged all the same, so both attempts appear in the log.
  const json log = standin->requests();
  ASSERT_EQ(log.size(), 2u) << log.dump(1);
  EXPECT_EQ(log[0]["target"], "/api/drop");
}

TEST(StandinControlTest, DelayHoldsTheAnswerBack) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  standin->script({{"method", "GET"},
                   {"path", "/api/slow"},
                   {"delay_ms", 60'000},
                   {"status", 200},
                   {"times", 1}});
  // The client gives up after 500 ms, long before the 60-second delay ends.
  const auto cut_short =
      standin->send({.url = "/api/slow", .timeout = std::chrono::milliseconds(500)});
  ASSERT_FALSE(cut_short.has_value()) << "answered: HTTP " << cut_short->status;
  // Searching for "imeout" matches the message whether or not the word is capitalised.
  EXPECT_NE(cut_short.error().find("imeout"), std::string::npos) << cut_short.error();

  constexpr auto kDelay = std::chrono::milliseconds(300);
  // This works only if the abandoned request already used up the first script's single time.
  // Otherwise the 60-second script, being oldest, would answer first.
  standin->script({{"method", "GET"},
                   {"path", "/api/slow"},
                   {"delay_ms", kDelay.count()},
                   {"status", 201},
                   {"body", "late"},
                   {"times", 1}});
  const auto begun = std::chrono::steady_clock::now();
  const auto late = send_ok(*standin, {.url = "/api/slow"});
  // Elapsed time is measured on the steady clock, so it can be compared directly with the scripted
  // delay.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kDelay);
  EXPECT_EQ(late.status, 201);
  EXPECT_EQ(late.body, "late");
}

// Each case breaks one rule and must be refused with its own status and error code.
TEST(StandinControlTest, RefusesMalformedScripts) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  const struct {
    std::string name;
    std::string body;
    std::string content_type;
    long status;
    std::string code;
  } cases[] = {
      {"not JSON", "{method", "application/json", 400, "invalid_json"},
      {"not declared JSON", R"({"method":"GET","path":"/a"})", "text/plain", 415,
       "unsupported_media_type"},
      {"array", "[]", "application/json", 400, "invalid_script"},
      {"no method", R"({"path":"/a"})", "application/json", 400, "invalid_script"},
      {"no path", R"({"method":"GET"})", "application/json", 400, "invalid_script"},
      {"relative path", R"({"method":"GET","path":"a"})", "application/json", 400,
       "invalid_script"},
      {"path with query", R"({"method":"GET","path":"/a?b"})", "application/json", 400,
       "invalid_script"},
      {"status too small", R"({"method":"GET","path":"/a","status":99})", "application/json", 400,
       "invalid_script"},
      {"status as text", R"({"method":"GET","path":"/a","status":"200"})", "application/json", 400,
       "invalid_script"},
      {"two bodies", R"({"method":"GET","path":"/a","body":"x","body_base64":"eA=="})",
       "application/json", 400, "invalid_script"},
      {"bad base64", R"({"method":"GET","path":"/a","body_base64":"eA="})", "application/json", 400,
       "invalid_script"},
      {"base64 with spare bits", R"({"method":"GET","path":"/a","body_base64":"eB=="})",
       "application/json", 400, "invalid_script"},
      {"headers not pairs", R"({"method":"GET","path":"/a","headers":{"X":"1"}})",
       "application/json", 400, "invalid_script"},
      {"header line break", R"({"method":"GET","path":"/a","headers":[["X","1\r\nY: 2"]]})",
       "application/json", 400, "invalid_script"},
      {"content length", R"({"method":"GET","path":"/a","headers":[["Content-Length","9"]]})",
       "application/json", 400, "invalid_script"},
      {"negative delay", R"({"method":"GET","path":"/a","delay_ms":-1})", "application/json", 400,
       "invalid_script"},
      {"zero times", R"({"method":"GET","path":"/a","times":0})", "application/json", 400,
       "invalid_script"},
      {"drop as number", R"({"method":"GET","path":"/a","drop":1})", "application/json", 400,
       "invalid_script"},
      {"204 with body", R"({"method":"GET","path":"/a","status":204,"body":"x"})",
       "application/json", 400, "invalid_script"},
      {"misspelt member", R"({"method":"GET","path":"/a","time":1})", "application/json", 400,
       "invalid_script"},
  };
  // Every case goes to the script endpoint with its own Content-Type. The text/plain case shows
  // the body is refused on its declared type alone, even though it is valid JSON.
  for (const auto& c : cases) {
    const auto reply = send_ok(*standin, {.method = "POST",
                                          .url = "/__standin/script",
                                          .headers = {{"Content-Type", c.content_type}},
                                          .body = c.body});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << c.body << " -> " << reply.body;
    // Parsing without exceptions keeps a body that is not JSON from aborting the loop, so the code
    // check simply fails.
    const json error = json::parse(reply.body, nullptr, false);
    EXPECT_EQ(error.value("code", ""), c.code) << c.name << ": " << reply.body;
    EXPECT_TRUE(error.contains("error")) << c.name << ": " << reply.body;
  }
  // None of them took effect.
  for (const char* method : {"GET", "POST"}) {
    const auto reply = send_ok(*standin, {.method = method, .url = "/a"});
    EXPECT_EQ(reply.status, 404) << method;
  }
}

TEST(StandinControlTest, StopEndsAPendingDelayedAnswer) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  // The delay is ten minutes and there is no times limit, so the request will still be waiting
  // when the stop comes.
  standin->script({{"method", "GET"}, {"path", "/api/hang"}, {"delay_ms", 600'000}});
  // The client thread writes this reply, and it is read only after join, so the two threads never
  // touch it at once.
  std::expected<HttpReply, std::string> reply;
  std::thread client(
      [&] { reply = standin->send({.url = "/api/hang", .timeout = std::chrono::seconds(120)}); });
  // Waiting until the request is logged makes sure the stop arrives while the answer is still held
  // back. The wait gives up after 30 seconds.
  eventually([&] { return !standin->requests().empty(); }, std::chrono::seconds(30));
  EXPECT_EQ(standin->stop(), 0);
  client.join();
  // The client must see the connection end with no answer, long before its own 120-second timeout.
  EXPECT_FALSE(reply.has_value()) << "answered: HTTP " << reply->status;
}

}  // namespace
}  // namespace orvik
