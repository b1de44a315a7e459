// The stand-in's connections as a client of a kept connection meets them, over plain HTTP and TLS:
// the serial number of the connection in the request log, the count of accepted connections, the
// closing of a connection left idle past a limit, and a scripted drop of a kept request.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/posix/kept_connection.hpp"
#include "support/standin.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::KeptConnection;
using testing::PeerEnd;
using testing::start_standin;

constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kHealthy = R"({"ok":true})";

struct Transport {
  const char* name;
  bool tls;
};
constexpr Transport kTransports[] = {{"plain", false}, {"tls", true}};

std::filesystem::path ca_of(const testing::Standin& standin, const Transport& transport) {
  return transport.tls ? standin.ca_file() : std::filesystem::path();
}

// The serial number of the connection a logged request came on; 0 when it names none.
std::uint64_t connection_of(const json& entry) {
  return entry.value("connection", std::uint64_t{0});
}

// Sends a health request on `connection` and reads its answer.
bool ask_health(KeptConnection& connection) {
  const std::size_t from = connection.received().size();
  connection.send(kHealth);
  return connection.read_until(kHealthy, from);
}

TEST(StandinConnectionsTest, LogsEachRequestWithTheSerialOfItsConnectionAndCountsThemAll) {
  for (const Transport& transport : kTransports) {
    auto standin = start_standin({.tls = transport.tls});
    ASSERT_TRUE(standin) << transport.name;
    // The control calls each come on a connection of their own, counted like any other.
    const std::uint64_t before = standin->accepted_connections();
    ASSERT_GE(before, 1u) << transport.name;

    KeptConnection first(standin->port(), ca_of(*standin, transport));
    ASSERT_TRUE(first.connected()) << transport.name;
    ASSERT_TRUE(ask_health(first) && ask_health(first))
        << transport.name << ": " << first.received();
    KeptConnection second(standin->port(), ca_of(*standin, transport));
    ASSERT_TRUE(second.connected()) << transport.name;
    ASSERT_TRUE(ask_health(second)) << transport.name << ": " << second.received();

    const json log = standin->requests();  // before + 3
    ASSERT_EQ(log.size(), 3u) << transport.name << ": " << log.dump(1);
    EXPECT_EQ(connection_of(log[0]), before + 1) << transport.name;
    EXPECT_EQ(connection_of(log[1]), before + 1) << transport.name;
    EXPECT_EQ(connection_of(log[2]), before + 2) << transport.name;

    // Forgetting the log does not restart the count.
    standin->clear_requests();  // before + 4
    KeptConnection third(standin->port(), ca_of(*standin, transport));
    ASSERT_TRUE(third.connected()) << transport.name;
    ASSERT_TRUE(ask_health(third)) << transport.name << ": " << third.received();
    const json after = standin->requests();  // before + 6
    ASSERT_EQ(after.size(), 1u) << transport.name << ": " << after.dump(1);
    EXPECT_EQ(connection_of(after[0]), before + 5) << transport.name;
    EXPECT_EQ(standin->accepted_connections(), before + 7) << transport.name;
  }
}

TEST(StandinConnectionsTest, ClosesAKeptConnectionIdlePastTheLimitItsLastAnswerWentOutUnder) {
  const struct {
    Transport transport;
    PeerEnd end;
  } cases[] = {
      {kTransports[0], PeerEnd::closed},
      {kTransports[1], PeerEnd::closed_after_close_notify},
  };
  for (const auto& c : cases) {
    auto standin = start_standin({.tls = c.transport.tls});
    ASSERT_TRUE(standin) << c.transport.name;
    const auto ca = ca_of(*standin, c.transport);
    // Answered without a limit: this connection's wait for its next request has none.
    KeptConnection unlimited(standin->port(), ca);
    ASSERT_TRUE(unlimited.connected()) << c.transport.name;
    ASSERT_TRUE(ask_health(unlimited)) << c.transport.name;

    standin->close_idle_connections_after(std::chrono::milliseconds(300));
    KeptConnection limited(standin->port(), ca);
    ASSERT_TRUE(limited.connected()) << c.transport.name;
    ASSERT_TRUE(ask_health(limited)) << c.transport.name;
    const std::size_t answered = limited.received().size();
    const PeerEnd end = limited.wait_for_end();
    EXPECT_EQ(end, c.end) << c.transport.name << ": " << to_string(end);
    EXPECT_EQ(limited.received().size(), answered) << c.transport.name;

    // The unlimited connection has waited longer still, and still answers.
    EXPECT_TRUE(ask_health(unlimited)) << c.transport.name << ": " << unlimited.received();
    const json log = standin->requests();
    ASSERT_EQ(log.size(), 3u) << c.transport.name;
    EXPECT_EQ(connection_of(log[0]), connection_of(log[2])) << c.transport.name;
  }
}

TEST(StandinConnectionsTest, TakesOnlyAnIdleLimitFromNoneToTenMinutes) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  const struct {
    std::string body;
    long status;
  } cases[] = {
      {R"({"close_idle_after_ms": null})", 200},
      {R"({"close_idle_after_ms": 0})", 200},
      {R"({"close_idle_after_ms": 600000})", 200},
      {R"({"close_idle_after_ms": 600001})", 400},
      {R"({"close_idle_after_ms": -1})", 400},
      {R"({"close_idle_after_ms": 1.5})", 400},
      {R"({"close_idle_after_ms": "5"})", 400},
      {R"({"close_idle_after_ms": 5, "other": 1})", 400},
      {R"({})", 400},
      {R"([5])", 400},
      {R"(not json)", 400},
  };
  for (const auto& c : cases) {
    const auto reply =
        standin->send({.method = "POST", .url = "/__standin/connections", .body = c.body});
    ASSERT_TRUE(reply.has_value()) << c.body << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.body << ": " << reply->body;
  }
}

TEST(StandinConnectionsTest, DropsAScriptedRequestThatComesOnAKeptConnection) {
  for (const Transport& transport : kTransports) {
    auto standin = start_standin({.tls = transport.tls});
    ASSERT_TRUE(standin) << transport.name;
    standin->script({{"method", "GET"}, {"path", "/api/dropped"}, {"drop", true}});
    KeptConnection connection(standin->port(), ca_of(*standin, transport));
    ASSERT_TRUE(connection.connected()) << transport.name;
    ASSERT_TRUE(ask_health(connection) && ask_health(connection))
        << transport.name << ": " << connection.received();
    connection.send("GET /api/dropped HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::size_t answered = connection.received().size();
    const PeerEnd end = connection.wait_for_end();
    EXPECT_EQ(end, PeerEnd::closed) << transport.name << ": " << to_string(end);
    EXPECT_EQ(connection.received().size(), answered)
        << transport.name << ": " << connection.received();
    const json log = standin->requests();
    ASSERT_EQ(log.size(), 3u) << transport.name;
    EXPECT_EQ(log[2].value("target", ""), "/api/dropped") << transport.name;
    EXPECT_EQ(connection_of(log[2]), connection_of(log[0])) << transport.name;
  }
}

}  // namespace
}  // namespace orvik
