// The gate over real sockets: every request is written to the gate's port as bytes and the answer
// read back; requests that pass go on to a real stand-in backend.

#include <gtest/gtest.h>

#include <atomic>

#include "gate/gate.hpp"
#include "gate/responses.hpp"
#include "support/gate_rig.hpp"
#include "support/raw_http.hpp"
#include "support/standin.hpp"

namespace orvik::gate {
namespace {

using testing::GateRig;
using testing::raw_exchange;
using testing::raw_request;
using testing::RawHeaders;
using testing::RawReply;

// Exact JSON body the gate sends when it refuses a request that has no valid gate cookie and does
// not ask for a page. The rows compare replies to it byte for byte.
const std::string kLockedJson =
    R"({"code":"gate_locked","error":"Локальный шлюз Таврела доступен только окну рабочего места."})";
// Page form of the same refusal. Rows expect it for a Sec-Fetch-Dest of DOCUMENT in capitals, or
// an Accept naming text/html beside other types. An Accept of only "TEXT/HTML" still gets the
// JSON.
const std::string kLockedHtml(kLockedPage);
// Body expected whenever the Host, Origin or Sec-Fetch-Site checks refuse a request, even when the
// cookie is right.
const std::string kCrossOrigin = "Cross-origin requests are forbidden";

// One case: the method, target and headers as written to the socket, with the expected status and
// body.
struct Row {
  std::string name;
  std::string method;
  std::string target;
  RawHeaders headers;  // "$host", "$cookie", "$port" are replaced
  int status;
  std::string body;  // exact; "*" accepts any
};

// Takes the text by value, so the row stays as written and the placeholders are filled per
// request.
std::string fill(std::string text, const GateRig& rig) {
  const auto replace = [&](const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  };
  replace("$cookie", rig.cookie);
  replace("$host", rig.host);
  // Gives "localhost:$port" the gate's real port, so that row differs from a correct Host only in
  // the host name.
  replace("$port", std::to_string(rig.gate->port()));
  return text;
}

TEST(GateAdmissionTest, RequestsOverRealSockets) {
  GateRig rig;
  // wrong_last and the "another name" row cut the cookie apart; back() on an empty cookie would
  // have nothing to read.
  ASSERT_FALSE(rig.cookie.empty());
  // Changes only the last character and always to a different one: a trailing '0' becomes '1' and
  // anything else becomes '0'. A cookie ending "=ab3" becomes "=ab0".
  const std::string wrong_last =
      rig.cookie.substr(0, rig.cookie.size() - 1) + (rig.cookie.back() == '0' ? "1" : "0");
  // Body of an admitted /api/health, answered from beyond the gate; a 200 with this body shows the
  // request passed admission.
  const std::string health = R"({"ok":true})";
  // HEAD rows expect an empty body. Rows with "*" accept any body, because their 404 does not come
  // from the gate's own routes. The "another name" row keeps the value after '=' but sends it
  // under a different cookie name.
  const Row rows[] = {
      {"admitted", "GET", "/api/health", {{"Host", "$host"}, {"Cookie", "$cookie"}}, 200, health},
      {"lowercase method",
       "get",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       200,
       health},
      {"no cookie, script",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Accept", "*/*"}},
       403,
       kLockedJson},
      {"no cookie, navigation",
       "GET",
       "/",
       {{"Host", "$host"}, {"Sec-Fetch-Dest", "DOCUMENT"}},
       403,
       kLockedHtml},
      {"no cookie, accepts html",
       "GET",
       "/",
       {{"Host", "$host"}, {"Accept", "text/html,*/*"}},
       403,
       kLockedHtml},
      {"no cookie, TEXT/HTML only",
       "GET",
       "/",
       {{"Host", "$host"}, {"Accept", "TEXT/HTML"}},
       403,
       kLockedJson},
      {"unrelated cookie first",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "theme=dark; $cookie"}},
       200,
       health},
      {"cookie with the last character changed",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", wrong_last}},
       403,
       kLockedJson},
      {"cookie under another name",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "orvik_gate_1" + rig.cookie.substr(rig.cookie.find('='))}},
       403,
       kLockedJson},
      {"two Cookie headers",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "theme=dark"}, {"Cookie", "$cookie"}},
       200,
       health},
      {"host as localhost",
       "GET",
       "/api/health",
       {{"Host", "localhost:$port"}, {"Cookie", "$cookie"}},
       403,
       kCrossOrigin},
      {"host with another port",
       "GET",
       "/api/health",
       {{"Host", "127.0.0.1:1"}, {"Cookie", "$cookie"}},
       403,
       kCrossOrigin},
      {"no host", "GET", "/api/health", {{"Cookie", "$cookie"}}, 403, kCrossOrigin},
      {"origin null",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Origin", "null"}},
       403,
       kCrossOrigin},
      {"origin with another port",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Origin", "http://127.0.0.1:1"}},
       403,
       kCrossOrigin},
      {"origin with another scheme",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Origin", "https://$host"}},
       403,
       kCrossOrigin},
      {"own origin",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Origin", "http://$host"}},
       200,
       health},
      {"cross-site in mixed case",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Sec-Fetch-Site", "Cross-Site"}},
       403,
       kCrossOrigin},
      {"same-site passes the proxy",
       "GET",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Sec-Fetch-Site", "same-site"}},
       200,
       health},
      {"same-site refused locally",
       "GET",
       "/local/state",
       {{"Host", "$host"}, {"Cookie", "$cookie"}, {"Sec-Fetch-Site", "same-site"}},
       403,
       kCrossOrigin},
      {"HEAD", "HEAD", "/api/health", {{"Host", "$host"}, {"Cookie", "$cookie"}}, 501, ""},
      {"HEAD of a local route",
       "HEAD",
       "/local/state",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       501,
       ""},
      {"PATCH",
       "PATCH",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       501,
       "Unsupported method"},
      {"TRACE",
       "TRACE",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       501,
       "Unsupported method"},
      {"unknown method",
       "BREW",
       "/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       501,
       "Unsupported method"},
      {"target beginning with //",
       "GET",
       "//api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       400,
       "Bad request"},
      {"absolute-form target",
       "GET",
       "http://$host/api/health",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       400,
       "Bad request"},
      {"raw CR in the target",
       "GET",
       "/api/he\ralth",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       400,
       "Bad request"},
      {"encoded CR LF passes admission",
       "GET",
       "/api/health%0D%0AX-Injected:%201",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       404,
       "*"},
      {"unknown local path",
       "GET",
       "/local/nothing",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       404,
       R"({"error":"Не найдено."})"},
      {"PUT under /local/ goes to the proxy",
       "PUT",
       "/local/state",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       404,
       "*"},
      {"callback with POST",
       "POST",
       "/local/oauth/done?code=1",
       {{"Host", "$host"}},
       403,
       "Forbidden"},
      {"callback with another host",
       "GET",
       "/local/oauth/done?code=1",
       {{"Host", "localhost:$port"}},
       403,
       "Forbidden"},
      {"entry with POST", "POST", "/__orvik/enter?k=x", {{"Host", "$host"}}, 403, "Forbidden"},
      {"entry with another host",
       "GET",
       "/__orvik/enter?k=x",
       {{"Host", "localhost:$port"}},
       403,
       "Forbidden"},
      {"entry from another site",
       "GET",
       "/__orvik/enter?k=x",
       {{"Host", "$host"}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "Forbidden"},
      {"entry with an unknown ticket",
       "GET",
       "/__orvik/enter?k=" + std::string(64, 'a'),
       {{"Host", "$host"}, {"Accept", "text/html"}},
       403,
       kLockedHtml},
      {"entry without a ticket but with the cookie",
       "GET",
       "/__orvik/enter",
       {{"Host", "$host"}, {"Cookie", "$cookie"}},
       303,
       ""},
  };
  // Headers are filled one by one and kept in order, so repeated names such as two Cookie lines
  // reach the socket as separate lines.
  for (const Row& row : rows) {
    RawHeaders headers;
    for (const auto& [name, value] : row.headers) headers.emplace_back(name, fill(value, rig));
    // The target is filled too, for the absolute-form row that names $host.
    const RawReply reply = rig.send(row.method, fill(row.target, rig), headers);
    // The reply body goes into the failure message, so a wrong status shows which check answered.
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    // Only rows whose answer comes from the backend use "*"; every other body must match exactly.
    if (row.body != "*") {
      EXPECT_EQ(reply.body, row.body) << row.name;
    }
  }
  // The PUT reached the backend; the local route table did not take it.
  bool put_forwarded = false;
  for (const auto& record : rig.standin->requests()) {
    put_forwarded =
        put_forwarded || (record["method"] == "PUT" && record["target"] == "/local/state");
  }
  EXPECT_TRUE(put_forwarded);
}

// Each ticket from entry_target admits one cookieless entry. The rig's clock is set directly, so
// ticket ages are exact seconds.
TEST(GateAdmissionTest, LaunchTicketsAreOneTimeAndExpire) {
  GateRig rig;
  // Only a Host header: without the cookie, entry rests on the ticket alone.
  const RawHeaders host = {{"Host", rig.host}};

  // entry_target gives a new ticket on each call, so fresh, aging and just_in_time are three
  // separate tickets.
  const std::string fresh = rig.entry_target();
  const RawReply entered = rig.send("GET", fresh, host);
  EXPECT_EQ(entered.status, 303);
  EXPECT_EQ(entered.header("Location"), "/");
  // The cookie set on entry is rig.cookie itself, so the rig's later requests carry what the
  // window would.
  EXPECT_EQ(entered.header("Set-Cookie"), rig.cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(entered.body, "");

  // The same ticket again without the cookie is refused, because the first entry used it up. The
  // answer is the JSON form because no html Accept is sent.
  const RawReply reused = rig.send("GET", fresh, host);
  EXPECT_EQ(reused.status, 403) << "a ticket is good for one entry";
  EXPECT_EQ(reused.body, kLockedJson);

  // With the cookie, the spent ticket does not matter: the gate redirects and sets no new cookie.
  const RawReply reload = rig.send("GET", fresh, {{"Host", rig.host}, {"Cookie", rig.cookie}});
  EXPECT_EQ(reload.status, 303) << "a reload with the cookie still enters";
  EXPECT_EQ(reload.count("Set-Cookie"), 0);

  // This ticket is issued before the clock jumps to 121.
  const std::string aging = rig.entry_target();
  rig.clock_seconds = 121;
  EXPECT_EQ(rig.send("GET", aging, host).status, 403) << "a ticket is dead after 120 seconds";

  // Issued at clock 121 and used at 241, exactly 120 seconds later, and still admitted. An age of
  // exactly 120 seconds still counts as live.
  const std::string just_in_time = rig.entry_target();
  rig.clock_seconds = 121 + 120;
  EXPECT_EQ(rig.send("GET", just_in_time, host).status, 303);
}

}  // namespace
}  // namespace orvik::gate
