// The stand-in's side of scanning: session status, scans counted once per session, a reading id
// answered as the first time, who posted each scan, refusals (unknown session, a cabinet the caller
// does not work for, missing credentials, scripted answers), the control API that sets sessions up
// and lists every scan received, and the demo workspace's own routes that start a session and tell
// what it counted.

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "common/crypto.hpp"
#include "support/standin.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::HeaderList;
using testing::HttpReply;
using testing::Standin;

// The key is the text after the 7-character "Bearer " prefix, and kKeyCredential lists scans by
// its SHA-256.
const std::string kBearer = "Bearer scanning-test-workstation-key-0123456789";
// Session ids are 32 hex characters, the same form start_demo_session requires of the demo route.
// kUnknownSession is never set up, and kForeignSession belongs to cabinet 999.
const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kPausedSession = "fedcba9876543210fedcba9876543210";
const std::string kUnknownSession = "00000000000000000000000000000000";
const std::string kForeignSession = "99999999999999999999999999999999";

// Sends one request, adding the bearer only when credentials is true and a JSON content type only
// when there is a body. A transport failure is recorded as a test failure and becomes a
// default-constructed reply, so the caller's status and body checks fail instead of the test
// stopping.
HttpReply send_ok(const Standin& standin, const std::string& method, const std::string& target,
                  bool credentials, const std::optional<std::string>& body) {
  HeaderList headers;
  if (credentials) headers.emplace_back("Authorization", kBearer);
  if (body) headers.emplace_back("Content-Type", "application/json");
  auto reply =
      standin.send({.method = method, .url = target, .headers = headers, .body = body});
  EXPECT_TRUE(reply.has_value()) << method << " " << target << ": " << (reply ? "" : reply.error());
  return reply.value_or(HttpReply{});
}

std::string status_path(const std::string& session, std::int64_t cabinet) {
  return "/api/scanning/sessions/" + session + "?cabinet_id=" + std::to_string(cabinet);
}

// The cabinet of a scan travels in the body, not in the path.
std::string scan_path(const std::string& session) {
  return "/api/scanning/sessions/" + session + "/scan";
}

// The strings go through json::dump, so they arrive quoted and escaped, while the cabinet is
// written as a bare number.
std::string scan_body(std::int64_t cabinet, const std::string& code, const std::string& reading) {
  // Members in the order the workstation sends them.
  return R"({"cabinet_id":)" + std::to_string(cabinet) + R"(,"code":)" + json(code).dump() +
         R"(,"reading_id":)" + json(reading).dump() + "}";
}

// The credential a scan with kBearer is listed with: the key's digest, never the key.
const json kKeyCredential = {{"kind", "key"}, {"key_sha256", sha256_hex(kBearer.substr(7))}};

json scan_entry(const std::string& session, json cabinet, json code, json reading, json answer,
                bool repeat = false, json credential = kKeyCredential) {
  json entry = {{"session_id", session}, {"cabinet_id", std::move(cabinet)},
                {"code", std::move(code)}, {"reading_id", std::move(reading)},
                {"answer", std::move(answer)}, {"credential", std::move(credential)}};
  // The member is left out rather than set to false for a first reading, so comparing with the
  // listing checks that it is absent.
  if (repeat) entry["repeat"] = true;
  return entry;
}

// This is the body of a 200 scan answer: counted is the number of distinct codes the session has
// counted so far, and duplicate says whether this code was already among them.
json answer_of(std::int64_t counted, bool duplicate) {
  return {{"duplicate", duplicate}, {"counted", counted}};
}

// One session of cabinet 101 with two boxes, one paused session of cabinet 102 (both the caller's),
// one session of cabinet 999 (not the caller's).
void set_up_sessions(const Standin& standin) {
  // The control call returns the session's status. Settings left out come back as mode
  // set_head_first, and paused left out comes back as false.
  const json status = standin.set_scanning_session(
      {{"cabinet_id", 101},
       {"session_id", kSession},
       {"boxes",
        {{{"id", "b1"}, {"state", "awaiting_label"}},
         {{"id", 7}, {"state", "done"}, {"print_state", "spooled"}, {"sscc", "046070000000000014"}}}}});
  EXPECT_EQ(status["paused"], false) << status.dump();
  EXPECT_EQ(status["settings"], json({{"mode", "set_head_first"}})) << status.dump();
  (void)standin.set_scanning_session({{"cabinet_id", 102},
                                      {"session_id", kPausedSession},
                                      {"paused", true},
                                      {"settings", {{"printer", "Этикетки"}}}});
  (void)standin.set_scanning_session({{"cabinet_id", 999}, {"session_id", kForeignSession}});
}

// The cases run in this order against one stand-in: the scans before a case decide its answer.
TEST(StandinScanningTest, StatusScansRefusalsAndTheirListing) {
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  // Every case below starts from these three sessions and from no scans.
  set_up_sessions(*standin);
  // The body of the scripted 422, which is also compared as that case's answer.
  const std::string refusal = R"({"error":"Марка не из этого заказа."})";
  const json no_answer;  // an error answer: only its "error" text is checked
  // Each case may script a reply first, then sends one request and checks its status, its answer
  // and the whole scan listing. The first status case expects box 7 without the sscc given at
  // setup, so the status answer leaves that member out.
  const struct {
    std::string label;
    std::optional<json> script;  // set before the request
    std::string method;
    std::string target;
    bool credentials;
    std::optional<std::string> body;
    long status;
    json answer;
    json scan;  // the scan listed for the request; null: none
  } cases[] = {
      {"status", {}, "GET", status_path(kSession, 101), true, {}, 200,
       {{"paused", false},
        {"settings", {{"mode", "set_head_first"}}},
        {"boxes",
         {{{"id", "b1"}, {"state", "awaiting_label"}},
          {{"id", 7}, {"state", "done"}, {"print_state", "spooled"}}}}},
       nullptr},
      {"paused status", {}, "GET", status_path(kPausedSession, 102), true, {}, 200,
       {{"paused", true}, {"settings", {{"printer", "Этикетки"}}}, {"boxes", json::array()}},
       nullptr},
      {"status of another cabinet", {}, "GET", status_path(kSession, 102), true, {}, 404,
       no_answer, nullptr},
      {"status of an unknown session", {}, "GET", status_path(kUnknownSession, 101), true, {},
       404, no_answer, nullptr},
      {"status without credentials", {}, "GET", status_path(kSession, 101), false, {}, 401,
       no_answer, nullptr},
      {"status without a cabinet", {}, "GET", "/api/scanning/sessions/" + kSession, true, {}, 400,
       no_answer, nullptr},
      {"status in a cabinet not the caller's", {}, "GET", status_path(kForeignSession, 999), true,
       {}, 404, no_answer, nullptr},
      {"scan", {}, "POST", scan_path(kSession), true, scan_body(101, "0104600000000017", "r1"),
       200, answer_of(1, false), scan_entry(kSession, 101, "0104600000000017", "r1", "accepted")},
      {"second code", {}, "POST", scan_path(kSession), true, scan_body(101, "code-two", "r2"), 200,
       answer_of(2, false), scan_entry(kSession, 101, "code-two", "r2", "accepted")},
      {"duplicate code", {}, "POST", scan_path(kSession), true,
       scan_body(101, "0104600000000017", "r3"), 200, answer_of(2, true),
       scan_entry(kSession, 101, "0104600000000017", "r3", "duplicate")},
      {"repeated reading id, another code", {}, "POST", scan_path(kSession), true,
       scan_body(101, "code-three", "r1"), 200, answer_of(1, false),
       scan_entry(kSession, 101, "code-three", "r1", "accepted", true)},
      {"repeated reading id of a duplicate", {}, "POST", scan_path(kSession), true,
       scan_body(101, "0104600000000017", "r3"), 200, answer_of(2, true),
       scan_entry(kSession, 101, "0104600000000017", "r3", "duplicate", true)},
      {"code of a repeated reading id was not counted", {}, "POST", scan_path(kSession), true,
       scan_body(101, "code-three", "r4"), 200, answer_of(3, false),
       scan_entry(kSession, 101, "code-three", "r4", "accepted")},
      {"scan in another cabinet", {}, "POST", scan_path(kSession), true,
       scan_body(102, "code-four", "r5"), 404, no_answer,
       scan_entry(kSession, 102, "code-four", "r5", 404)},
      {"scan in a cabinet not the caller's", {}, "POST", scan_path(kForeignSession), true,
       scan_body(999, "code-four", "r5f"), 404, no_answer,
       scan_entry(kForeignSession, 999, "code-four", "r5f", 404)},
      {"scan of an unknown session", {}, "POST", scan_path(kUnknownSession), true,
       scan_body(101, "code-four", "r6"), 404, no_answer,
       scan_entry(kUnknownSession, 101, "code-four", "r6", 404)},
      {"scan without credentials", {}, "POST", scan_path(kSession), false,
       scan_body(101, "code-four", "r7"), 401, no_answer,
       scan_entry(kSession, 101, "code-four", "r7", 401, false, nullptr)},
      {"scan with a number for a code", {}, "POST", scan_path(kSession), true,
       R"({"cabinet_id":101,"code":4,"reading_id":"r8"})", 400, no_answer,
       scan_entry(kSession, 101, nullptr, "r8", 400)},
      {"scripted refusal of a scan",
       json{{"method", "POST"}, {"path", scan_path(kSession)}, {"status", 422},
            {"body", refusal}, {"times", 1}},
       "POST", scan_path(kSession), true, scan_body(101, "code-four", "r9"), 422,
       json::parse(refusal), scan_entry(kSession, 101, "code-four", "r9", 422)},
      {"a scripted refusal counts nothing", {}, "POST", scan_path(kSession), true,
       scan_body(101, "code-four", "r10"), 200, answer_of(4, false),
       scan_entry(kSession, 101, "code-four", "r10", "accepted")},
      {"scripted refusal of a status, matched without the query",
       json{{"method", "GET"}, {"path", "/api/scanning/sessions/" + kSession}, {"status", 503},
            {"body", R"({"error":"Сервис недоступен."})"}, {"times", 1}},
       "GET", status_path(kSession, 101), true, {}, 503, {{"error", "Сервис недоступен."}},
       nullptr},
  };
  // Grows with each case's expected entry, so after every request the full listing is compared:
  // its order, that nothing extra appears, that refused scans (404, 401, 400, scripted 422) are
  // listed too, and that status reads are not.
  json listed = json::array();
  // Counting trace for kSession: r1 counts the first code (1), r2 counts code-two (2), and r3
  // repeats the first code (duplicate, still 2). When r1 is sent again with code-three, it gets
  // r1's first answer back (1, not duplicate) and is listed with repeat, so code-three stays
  // uncounted until r4 makes the count 3. Refused and scripted scans count nothing, so r10's
  // code-four makes it 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each script here is set right before its request with times 1. The 503 status script matches
    // by path alone, although the request carries ?cabinet_id=101.
    if (c.script) standin->script(*c.script);
    const auto reply = send_ok(*standin, c.method, c.target, c.credentials, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Parsing without exceptions gives a discarded value for a non-JSON body, which then fails the
    // is_object check below instead of throwing.
    const json answer = json::parse(reply.body, nullptr, false);
    // Error answers are checked only for a non-empty "error" string, so their wording may change
    // freely.
    if (c.answer.is_null()) {
      EXPECT_TRUE(answer.is_object() && answer.value("error", json()).is_string() &&
                  !answer["error"].get<std::string>().empty())
          << reply.body;
    } else {
      EXPECT_EQ(answer, c.answer) << reply.body;
    }
    if (!c.scan.is_null()) listed.push_back(c.scan);
    EXPECT_EQ(standin->scanning_scans(), listed);
  }

  // Clearing the listing does not clear the counts: code-two, counted at r2, comes back as a
  // duplicate with 4 counted.
  standin->clear_scanning_scans();
  EXPECT_EQ(standin->scanning_scans(), json::array());
  const auto counted = send_ok(*standin, "POST", scan_path(kSession), true,
                               scan_body(101, "code-two", "r11"));
  EXPECT_EQ(json::parse(counted.body, nullptr, false), answer_of(4, true))
      << "forgetting the scans keeps the counts";
  // Unlike clearing, reset_scanning empties the listing and also removes the sessions set up
  // above.
  standin->reset_scanning();
  EXPECT_EQ(standin->scanning_scans(), json::array());
  EXPECT_EQ(send_ok(*standin, "GET", status_path(kSession, 101), true, {}).status, 404)
      << "a reset forgets the sessions";
}

// Setting up an existing session id replaces its boxes but keeps its counted codes, and a setup
// the control API refuses with 400 changes nothing.
TEST(StandinScanningTest, ControlReplacesASessionAndRefusesBadOnes) {
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  set_up_sessions(*standin);
  // Counts "first" once, before the replacement.
  ASSERT_EQ(send_ok(*standin, "POST", scan_path(kSession), true, scan_body(101, "first", "r1"))
                .status,
            200);
  // The box now has its label printed; the code counted before stays counted.
  const json replaced = standin->set_scanning_session(
      {{"cabinet_id", 101},
       {"session_id", kSession},
       {"boxes", {{{"id", "b1"}, {"state", "done"}, {"print_state", "spooled"}}}}});
  // Paused and settings fall back to their defaults because the replacement gives neither.
  const json expected = {{"paused", false},
                         {"settings", {{"mode", "set_head_first"}}},
                         {"boxes", {{{"id", "b1"}, {"state", "done"}, {"print_state", "spooled"}}}}};
  EXPECT_EQ(replaced, expected);
  const auto status = send_ok(*standin, "GET", status_path(kSession, 101), true, {});
  EXPECT_EQ(json::parse(status.body, nullptr, false), expected) << status.body;
  // "first" under the new reading id r2 is a duplicate with 1 counted, which shows the count
  // survived the replacement.
  const auto again =
      send_ok(*standin, "POST", scan_path(kSession), true, scan_body(101, "first", "r2"));
  EXPECT_EQ(json::parse(again.body, nullptr, false), answer_of(1, true)) << again.body;

  // Each is refused for one reason: not an object, no cabinet_id, a text cabinet_id, a session id
  // with a slash, a non-boolean paused, text settings, a box without an id, a box with an unknown
  // member, or an unknown top-level member.
  const json bad_sessions[] = {
      json::array(),
      {{"session_id", kSession}},
      {{"cabinet_id", "201"}, {"session_id", kSession}},
      {{"cabinet_id", 101}, {"session_id", "a/b"}},
      {{"cabinet_id", 101}, {"session_id", kSession}, {"paused", 1}},
      {{"cabinet_id", 101}, {"session_id", kSession}, {"settings", "set_head_first"}},
      {{"cabinet_id", 101}, {"session_id", kSession}, {"boxes", {{{"state", "done"}}}}},
      {{"cabinet_id", 101}, {"session_id", kSession}, {"boxes", {{{"id", "b"}, {"st", "done"}}}}},
      {{"cabinet_id", 101}, {"session_id", kSession}, {"owner", "x"}},
  };
  for (const json& bad : bad_sessions) {
    SCOPED_TRACE(bad.dump());
    // These are sent without the bearer, so the 400 comes from the body and not from missing
    // workstation credentials.
    const auto reply = send_ok(*standin, "POST", "/__standin/scanning/sessions", false, bad.dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
  }
  EXPECT_EQ(json::parse(send_ok(*standin, "GET", status_path(kSession, 101), true, {}).body,
                        nullptr, false),
            expected)
      << "a refused setup leaves the session as it was";
}

// The demo tally path takes the cabinet in the query, like status_path.
std::string demo_scans_path(const std::string& session, std::int64_t cabinet) {
  return "/api/demo/scanning/sessions/" + session + "/scans?cabinet_id=" + std::to_string(cabinet);
}

// A fresh session of `cabinet` from the demo route; its id, or "" after a test failure.
std::string start_demo_session(const Standin& standin, std::int64_t cabinet) {
  // The body carries only cabinet_id, because any other member is refused, as the refusals below
  // check.
  const auto reply = send_ok(standin, "POST", "/api/demo/scanning/session", true,
                             json{{"cabinet_id", cabinet}}.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  const json answer = json::parse(reply.body, nullptr, false);
  // The default "" makes a missing id an empty string, which fails the regex here and the caller's
  // empty check.
  const std::string id = answer.value("session_id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << reply.body;
  // The answer must hold exactly these two members and nothing else.
  EXPECT_EQ(answer, json({{"session_id", id}, {"cabinet_id", cabinet}}));
  return id;
}

TEST(StandinScanningTest, DemoStartsSessionsAndTellsWhatTheyCounted) {
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  const std::string session = start_demo_session(*standin, 102);
  ASSERT_FALSE(session.empty());
  // A second start makes another session of the same cabinet, and the rest of the test uses only
  // the first.
  EXPECT_NE(start_demo_session(*standin, 102), session) << "each start makes a fresh session";

  // The workstation sees the session as the control API would have set it up.
  const auto status = send_ok(*standin, "GET", status_path(session, 102), true, {});
  // A demo session starts unpaused, with the default mode and no boxes.
  EXPECT_EQ(json::parse(status.body, nullptr, false),
            json({{"paused", false},
                  {"settings", {{"mode", "set_head_first"}}},
                  {"boxes", json::array()}}))
      << status.body;

  // Reads the first session's demo tally and fails the test on any status but 200.
  const auto tally = [&] {
    const auto reply = send_ok(*standin, "GET", demo_scans_path(session, 102), true, {});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  };
  // The expected tally: counted is the number of distinct codes, and readings is the number of
  // distinct reading ids.
  const auto counts = [&](std::int64_t counted, std::int64_t readings) {
    return json{
        {"session_id", session}, {"cabinet_id", 102}, {"counted", counted}, {"readings", readings}};
  };
  EXPECT_EQ(tally(), counts(0, 0));
  // A code, the same code read again, another code, and the first reading sent once more.
  const std::pair<std::string, std::string> readings[] = {{"0104600000000017", "r1"},
                                                          {"0104600000000017", "r2"},
                                                          {"code-two", "r3"},
                                                          {"0104600000000017", "r1"}};
  // Trace: r1 counts the first code (1), r2 reads it again (still 1) and r3 counts code-two (2).
  // The resent r1 is answered as before and adds no reading, so the tally is counted 2, readings
  // 3.
  for (const auto& [code, reading] : readings) {
    EXPECT_EQ(
        send_ok(*standin, "POST", scan_path(session), true, scan_body(102, code, reading)).status,
        200)
        << reading;
  }
  const json counted = tally();
  EXPECT_EQ(counted, counts(2, 3));
  // The tally must not echo scanned codes, so its dump is searched for the first code.
  EXPECT_EQ(counted.dump().find("0104600000000017"), std::string::npos) << "no code is answered";

  const struct {
    std::string label;
    std::string method;
    std::string target;
    bool credentials;
    std::optional<std::string> body;
    long status;
  } refusals[] = {
      {"start without credentials", "POST", "/api/demo/scanning/session", false,
       R"({"cabinet_id":102})", 401},
      {"start in a cabinet not the caller's", "POST", "/api/demo/scanning/session", true,
       R"({"cabinet_id":999})", 404},
      {"start with a text cabinet", "POST", "/api/demo/scanning/session", true,
       R"({"cabinet_id":"102"})", 400},
      {"start with another member", "POST", "/api/demo/scanning/session", true,
       R"({"cabinet_id":102,"paused":true})", 400},
      {"start without a body", "POST", "/api/demo/scanning/session", true, "", 400},
      {"tally without credentials", "GET", demo_scans_path(session, 102), false, {}, 401},
      {"tally in another cabinet", "GET", demo_scans_path(session, 101), true, {}, 404},
      {"tally of an unknown session", "GET", demo_scans_path(kUnknownSession, 102), true, {}, 404},
      {"tally without a cabinet",
       "GET",
       "/api/demo/scanning/sessions/" + session + "/scans",
       true,
       {},
       400},
      {"tally of no session",
       "GET",
       "/api/demo/scanning/sessions//scans?cabinet_id=102",
       true,
       {},
       404},
  };
  // Each refusal must be a JSON object with an "error" string. Unlike the scan refusals above, an
  // empty text passes here.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    const auto reply = send_ok(*standin, c.method, c.target, c.credentials, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json answer = json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("error", json()).is_string()) << reply.body;
  }
  EXPECT_EQ(tally(), counts(2, 3)) << "a refused start changes nothing";
}

}  // namespace
}  // namespace orvik
