// The stand-in as a server: its command line, TLS with its test CA, the loopback-only control API
// and the HTTP edge (header order on the wire, keep-alive, size limits).

#include <gtest/gtest.h>

#include "support/posix/raw_connection.hpp"
#include "support/programs.hpp"
#include "support/standin.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::non_loopback_ipv4;
using testing::RawConnection;
using testing::Standin;
using testing::StandinOptions;
using testing::start_standin;

TEST(StandinServerTest, CommandLineErrorsAndStartFailures) {
  auto running = start_standin();
  ASSERT_TRUE(running);
  const std::string busy = "127.0.0.1:" + std::to_string(running->port());
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--bogus"}, 2, "unknown argument"},
      {{"--listen"}, 2, "--listen needs a value"},
      {{"--listen", "127.0.0.1"}, 2, "HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, 2, "bad port"},
      {{"--listen", "127.0.0.1:x"}, 2, "bad port"},
      {{"--listen", busy}, 1, "cannot listen"},
      {{"--listen", "127.0.0.1:0", "--signing-ca", "/no/such/ca.pem"}, 1, "signing CA"},
  };
  for (const auto& c : cases) {
    const auto result = testing::run_program(testing::kStandinPath, c.arguments);
    // The last argument labels a failing case.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments.back() << ": " << result.standard_error;
    EXPECT_NE(result.standard_error.find(c.message), std::string::npos)
        << c.arguments.back() << ": " << result.standard_error;
    // A failed start writes only to standard error.
    EXPECT_EQ(result.standard_output, "") << c.arguments.back();
  }
  EXPECT_EQ(running->stop(), 0);
}

TEST(StandinServerTest, PrintsItsOriginAndEndsWithExitCodeZeroOnSigterm) {
  const struct {
    StandinOptions options;
    std::string prefix;
  } cases[] = {
      {{}, "http://127.0.0.1:"},
      {{.tls = true}, "https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto standin = start_standin(c.options);
    ASSERT_TRUE(standin);
    EXPECT_TRUE(standin->origin().starts_with(c.prefix)) << standin->origin();
    EXPECT_GT(standin->port(), 0) << standin->origin();
    const auto health = standin->send({.url = "/api/health"});
    ASSERT_TRUE(health.has_value()) << standin->origin() << ": " << health.error();
    EXPECT_EQ(health->body, R"({"ok":true})") << standin->origin();
    EXPECT_EQ(standin->stop(), 0) << standin->origin();
  }
}

TEST(StandinServerTest, TlsIsTrustedThroughItsCaOnlyAndNamesTheLoopbackHosts) {
  auto first = start_standin({.tls = true});
  auto other = start_standin({.tls = true});
  ASSERT_TRUE(first && other);
  const std::string port = std::to_string(first->port());
  const struct {
    std::string name;
    HttpRequest request;
    bool succeeds;
  } cases[] = {
      {"own CA, 127.0.0.1",
       {.url = first->origin() + "/api/health", .ca_file = first->ca_file()},
       true},
      {"own CA, localhost",
       {.url = "https://localhost:" + port + "/api/health",
        .ca_file = first->ca_file(),
        .resolve = "localhost:" + port + ":127.0.0.1"},
       true},
      {"own CA, a name not in the certificate",
       {.url = "https://backend.example:" + port + "/api/health",
        .ca_file = first->ca_file(),
        .resolve = "backend.example:" + port + ":127.0.0.1"},
       false},
      {"another stand-in's CA",
       {.url = first->origin() + "/api/health", .ca_file = other->ca_file()},
       false},
      {"the system's store", {.url = first->origin() + "/api/health"}, false},
  };
  for (const auto& c : cases) {
    const auto reply = testing::http_request(c.request);
    EXPECT_EQ(reply.has_value(), c.succeeds) << c.name << ": " << (reply ? "" : reply.error());
    // Only a completed request has a status to check.
    if (reply) {
      EXPECT_EQ(reply->status, 200) << c.name;
    }
  }
}

TEST(StandinServerTest, TlsOverIpv6Loopback) {
  auto standin = Standin::start({.tls = true, .listen = "[::1]:0"});
  if (!standin) GTEST_SKIP() << "no IPv6 loopback here: " << standin.error();
  EXPECT_TRUE((*standin)->origin().starts_with("https://[::1]:")) << (*standin)->origin();
  const auto reply = (*standin)->send({.url = "/api/health"});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

// Two starts share one state folder, and the second must reuse the CA of the first.
TEST(StandinServerTest, KeepsItsCaInTheStateFolderAcrossStarts) {
  testing::TempDir state;
  std::string first_ca;
  for (int start = 0; start < 2; ++start) {
    auto standin = start_standin({.tls = true, .state_dir = state / "state"});
    ASSERT_TRUE(standin);
    const auto ca = testing::http_request({.url = "file://" + standin->ca_file().string()});
    ASSERT_TRUE(ca.has_value()) << ca.error();
    EXPECT_TRUE(ca->body.starts_with("-----BEGIN CERTIFICATE-----")) << ca->body;
    // first_ca is taken on start 0, so the equality only tests something on start 1.
    if (start == 0) first_ca = ca->body;
    EXPECT_EQ(ca->body, first_ca) << "start " << start;
    const auto reply = standin->send({.url = "/api/health"});
    EXPECT_TRUE(reply.has_value()) << "start " << start << ": " << reply.error();
    // Masking with perms::all keeps the permission bits alone, which must be exactly owner read
    // and write on the CA's key.
    const auto key = std::filesystem::status(state / "state" / "ca.key").permissions();
    EXPECT_EQ(key & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(StandinServerTest, ControlApiRefusesPeersThatAreNotLoopback) {
  const auto address = non_loopback_ipv4();
  if (!address) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  auto standin = start_standin({.listen = "0.0.0.0:0"});
  ASSERT_TRUE(standin);
  const std::string remote = "http://" + *address + ":" + std::to_string(standin->port());
  const struct {
    std::string method;
    std::string url;
    long status;
  } cases[] = {
      {"GET", remote + "/__standin/requests", 403},
      {"DELETE", remote + "/__standin/requests", 403},
      {"POST", remote + "/__standin/script", 403},
      {"GET", remote + "/api/health", 200},
      {"GET", "http://127.0.0.1:" + std::to_string(standin->port()) + "/__standin/requests", 200},
  };
  for (const auto& c : cases) {
    // The POST carries a well-formed script body, so its 403 does not come from a bad body.
    const auto reply = testing::http_request(
        {.method = c.method,
         .url = c.url,
         .headers = {{"Content-Type", "application/json"}},
         .body = c.method == "POST" ? std::optional<std::string>(R"({"method":"GET","path":"/x"})")
                                    : std::nullopt});
    ASSERT_TRUE(reply.has_value()) << c.method << " " << c.url << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.url << ": " << reply->body;
  }
  // The refused script did not take effect; the log still holds the one /api/health request.
  const auto scripted = testing::http_request({.url = remote + "/x"});
  ASSERT_TRUE(scripted.has_value()) << scripted.error();
  EXPECT_EQ(scripted->status, 404);
  // The two entries are /api/health and /x, so control requests, whether refused or served, are
  // not in this log.
  EXPECT_EQ(standin->requests().size(), 2u);
}

// Header names keep their case, order and duplicates in the log, and an empty value is logged as
// "".
TEST(StandinServerTest, LogsHeaderLinesExactlyAsSentOverOneKeptAliveConnection) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  RawConnection connection(standin->port());
  ASSERT_TRUE(connection.connected());
  // The first request goes to an unknown route. Reading its not_found answer before sending the
  // second keeps the two requests apart on the same connection.
  connection.send(
      "POST /api/x?q=1 HTTP/1.1\r\nHost: h\r\nx-b: 1\r\nAccept: a\r\nX-B: 2\r\nCONTENT-TYPE: "
      "application/json\r\nx-empty:\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(connection.read_until("\"code\":\"not_found\"")) << connection.received();
  connection.send("GET /api/health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(connection.read_until(R"({"ok":true})")) << connection.received();
  EXPECT_TRUE(connection.closed_by_peer());

  const json log = standin->requests();
  ASSERT_EQ(log.size(), 2u) << log.dump(1);
  EXPECT_EQ(log[0]["headers"], json::parse(R"([["Host","h"],["x-b","1"],["Accept","a"],["X-B","2"],
      ["CONTENT-TYPE","application/json"],["x-empty",""],["Content-Length","2"]])"));
  // "e30=" is the base64 of the two-byte body "{}".
  EXPECT_EQ(log[0]["body_base64"], "e30=");
  EXPECT_EQ(log[1]["headers"], json::parse(R"([["Host","h"],["Connection","close"]])"));
}

TEST(StandinServerTest, RefusesOversizedAndMalformedRequests) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  // A 70 KiB header value passes the 64 KiB limit. The huge Content-Length is refused from the
  // header alone, before any body is sent.
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"header block over 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"body over the limit",
       "POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413 "},
      {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"bad content length", "POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawConnection connection(standin->port());
    ASSERT_TRUE(connection.connected()) << c.name;
    connection.send(c.request);
    EXPECT_TRUE(connection.read_until("\r\n\r\n")) << c.name << ": " << connection.received();
    EXPECT_TRUE(connection.received().starts_with(c.status_line))
        << c.name << ": " << connection.received();
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
  // Refused requests leave the request log empty.
  EXPECT_EQ(standin->requests(), json::array());
}

}  // namespace
}  // namespace orvik
