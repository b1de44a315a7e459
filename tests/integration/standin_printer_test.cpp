// The stand-in's demo label printer: ZPL jobs sent over TCP to its port, kept in order, each shown
// through the demo route the window reaches as the label a printer would print (its size and its
// image); a label printed through a real CUPS queue of the sample Zebra driver whose device is
// that port, read back dot for dot; and the demo's scanning sessions and boxes naming its queue.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/png_images.hpp"
#include "platform/label_spooler.hpp"
#include "platform/processes.hpp"
#include "printer/spooler_printer.hpp"
#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/cups_rig.hpp"
#include "support/label_reader.hpp"
#include "support/posix/raw_connection.hpp"
#include "support/standin.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::CupsRig;
using testing::HeaderList;
using testing::HttpReply;
using testing::Standin;

const std::string kBearer = "Bearer printer-test-workstation-key-0123456789";
const std::string kQueue = "demo-labels-203";
constexpr auto kJobLimit = std::chrono::seconds(60);

HttpReply send_ok(const Standin& standin, const std::string& method, const std::string& target,
                  bool credentials, const std::optional<std::string>& body = std::nullopt) {
  HeaderList headers;
  if (credentials) headers.emplace_back("Authorization", kBearer);
  if (body) headers.emplace_back("Content-Type", "application/json");
  auto reply = standin.send({.method = method, .url = target, .headers = headers, .body = body});
  EXPECT_TRUE(reply.has_value()) << method << " " << target << ": " << (reply ? "" : reply.error());
  return reply.value_or(HttpReply{});
}

// The stand-in with its label printer on a free port, naming kQueue; null after a test failure.
std::unique_ptr<Standin> start_with_printer() {
  return testing::start_standin(
      {.extra_arguments = {"--label-printer-port", "0", "--label-printer-queue", kQueue}});
}

// The printer's port as the control API tells it; 0 after a test failure.
std::uint16_t printer_port(const Standin& standin) {
  const auto reply = send_ok(standin, "GET", "/__standin/printer", false);
  const json answer = json::parse(reply.body, nullptr, false);
  EXPECT_EQ(answer.value("queue", json()), kQueue) << reply.body;
  const int port = answer.value("port", 0);
  EXPECT_GT(port, 0) << reply.body;
  return static_cast<std::uint16_t>(port);
}

// The demo route's list of jobs (after `after`); an empty array after a test failure.
json printed_jobs(const Standin& standin, std::size_t after = 0) {
  const auto reply = send_ok(standin, "GET",
                             "/api/demo/printer/jobs" +
                                 (after > 0 ? "?after=" + std::to_string(after) : std::string()),
                             true);
  EXPECT_EQ(reply.status, 200) << reply.body;
  json jobs = json::parse(reply.body, nullptr, false);
  return jobs.is_array() ? jobs : json::array();
}

// Sends `job` as a network label printer receives one: a connection of its own, closed at the end.
void send_job(std::uint16_t port, std::string_view job) {
  testing::RawConnection connection(port);
  ASSERT_TRUE(connection.connected());
  connection.send(job);
}

// The label image of a listed job; a test failure when it does not decode.
testing::GreyImage image_of(const json& job) {
  const auto image = testing::read_png_grey(
      testing::decode_base64(job.value("png_base64", std::string())));
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error());
  return image.value_or(testing::GreyImage{});
}

// A job as the sample Zebra driver writes one: a 4-row graphic of 3 bytes a row (24 dots) printed 20
// dots wide. Row 0 is black ("!" fills it), row 1 white (","), row 2 "F" + four "0" (J: four
// repeats) + "F", row 3 repeats row 2 (":").
constexpr std::string_view kSmallJob =
    "^XA\n^POI\n^PW20\n^LH0,0\n~DGR:CUPS.GRF,12,3,\n!,FJ0F:^XA\n^FO0,0^XGR:CUPS.GRF,1,1^FS\n"
    "^PQ1, 0, 0, N\n^XZ\n^XA\n^IDR:CUPS.GRF^FS\n^XZ\n";

TEST(StandinPrinterTest, ShowsEachJobAsTheLabelItWouldPrint) {
  auto standin = start_with_printer();
  ASSERT_TRUE(standin);
  const std::uint16_t port = printer_port(*standin);
  ASSERT_NE(port, 0);
  EXPECT_EQ(printed_jobs(*standin), json::array());

  send_job(port, kSmallJob);
  send_job(port, "this is no label");
  ASSERT_TRUE(testing::eventually([&] { return printed_jobs(*standin).size() == 2; }, kJobLimit))
      << printed_jobs(*standin).dump();

  const json jobs = printed_jobs(*standin);
  EXPECT_EQ(jobs[0]["index"], 1);
  EXPECT_EQ(jobs[0]["bytes"], kSmallJob.size());
  EXPECT_EQ(jobs[0]["width"], 20) << "as wide as the job's print width, not its 24 dots";
  EXPECT_EQ(jobs[0]["height"], 4);
  EXPECT_FALSE(jobs[0].contains("problem")) << jobs[0].dump();
  const testing::GreyImage image = image_of(jobs[0]);
  ASSERT_EQ(image.width, 20);
  ASSERT_EQ(image.height, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 20; ++x) {
      const bool black = y == 0 || (y >= 2 && x < 4);
      EXPECT_EQ(image.dark(x, y), black) << "dot " << x << "," << y;
    }
  }

  EXPECT_EQ(jobs[1], json({{"index", 2},
                           {"bytes", 16},
                           {"width", 0},
                           {"height", 0},
                           {"png_base64", ""},
                           {"problem", jobs[1].value("problem", "")}}));
  EXPECT_FALSE(jobs[1].value("problem", "").empty()) << jobs[1].dump();

  const json later = printed_jobs(*standin, 1);
  ASSERT_EQ(later.size(), 1u) << later.dump();
  EXPECT_EQ(later[0]["index"], 2);
  EXPECT_EQ(printed_jobs(*standin, 2), json::array());
  // The control API lists the same jobs without their images.
  const json control =
      json::parse(send_ok(*standin, "GET", "/__standin/printer", false).body, nullptr, false);
  ASSERT_EQ(control.value("jobs", json()).size(), 2u) << control.dump();
  EXPECT_EQ(control["jobs"][0],
            json({{"index", 1}, {"bytes", kSmallJob.size()}, {"width", 20}, {"height", 4}}));

  const struct {
    std::string target;
    bool credentials;
    long status;
  } refusals[] = {
      {"/api/demo/printer/jobs", false, 401},
      {"/api/demo/printer/jobs?after=x", true, 400},
      {"/api/demo/printer/jobs?after=1&after=2", true, 400},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(send_ok(*standin, "GET", c.target, c.credentials).status, c.status);
  }
}

TEST(StandinPrinterTest, WithoutAPrinterTheRouteSaysSo) {
  auto standin = testing::start_standin();
  ASSERT_TRUE(standin);
  const auto reply = send_ok(*standin, "GET", "/api/demo/printer/jobs", true);
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(json::parse(send_ok(*standin, "GET", "/__standin/printer", false).body, nullptr, false),
            json({{"port", 0}, {"queue", ""}, {"jobs", json::array()}}));
}

// A frame one dot wide, a diagonal and a bar code-like band: a label whose every dot is checked.
testing::Rgba label_pattern(int x, int y) {
  constexpr testing::Rgba kBlack{0, 0, 0, 255};
  constexpr testing::Rgba kWhite{255, 255, 255, 255};
  if (x == 0 || y == 0 || x == 798 || y == 558 || x == y) return kBlack;
  if (y >= 300 && y < 400) return (x / (1 + x % 3)) % 2 == 0 ? kBlack : kWhite;
  return kWhite;
}

TEST(StandinPrinterTest, TakesALabelPrintedThroughACupsQueue) {
  if (const auto why = CupsRig::skip_reason()) GTEST_SKIP() << *why;
  CupsRig& rig = CupsRig::shared();
  ASSERT_TRUE(rig.started()) << rig.log_tail();
  auto standin = start_with_printer();
  ASSERT_TRUE(standin);
  const std::uint16_t port = printer_port(*standin);
  ASSERT_NE(port, 0);

  // A queue of the sample Zebra driver at 203 dpi, as the demo makes, sending to the stand-in.
  const std::string queue = "standin-printer-" + std::to_string(port);
  const auto lpadmin = [&](std::vector<std::string> arguments) {
    const auto result = platform::Processes::system().run(
        {.program = "/usr/sbin/lpadmin",
         .arguments = std::move(arguments),
         .environment_overrides = {{"CUPS_SERVER", rig.socket().string()}}});
    return result && result->exit_code == 0;
  };
  ASSERT_TRUE(lpadmin({"-p", queue, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port),
                       "-m", "drv:///sample.drv/zebra.ppd"}))
      << rig.log_tail();

  const auto png = testing::make_png(799, 559, label_pattern);
  const auto printer = printer::spooler_label_printer(platform::LabelSpooler::system());
  const auto job = printer->print(png, queue, "100x70", "box-label");
  ASSERT_TRUE(job) << job.error().message << "\n" << rig.log_tail();
  ASSERT_TRUE(testing::eventually([&] { return printed_jobs(*standin).size() == 1; }, kJobLimit))
      << rig.log_tail();

  const json listed = printed_jobs(*standin).at(0);
  EXPECT_EQ(listed["index"], 1);
  EXPECT_GT(listed["bytes"].get<std::size_t>(), 0u);
  EXPECT_EQ(listed["width"], 799);
  EXPECT_EQ(listed["height"], 559);
  const testing::GreyImage image = image_of(listed);
  ASSERT_EQ(image.width, 799);
  ASSERT_EQ(image.height, 559);
  int differing = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const bool black = label_pattern(x, y).r == 0;
      if (image.dark(x, y) != black && ++differing <= 10) {
        ADD_FAILURE() << "dot " << x << "," << y << " is " << (black ? "white" : "black");
      }
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_TRUE(lpadmin({"-x", queue}));
}

TEST(StandinPrinterTest, DemoSessionsAndTheirBoxesNameTheQueue) {
  auto standin = start_with_printer();
  ASSERT_TRUE(standin);
  const auto created = send_ok(*standin, "POST", "/api/demo/scanning/session", true,
                               json{{"cabinet_id", 102}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session = json::parse(created.body, nullptr, false).value("session_id", "");
  ASSERT_FALSE(session.empty()) << created.body;
  const std::string status_path = "/api/scanning/sessions/" + session + "?cabinet_id=102";
  const std::string boxes_path = "/api/demo/scanning/sessions/" + session + "/boxes";
  const json settings = {
      {"mode", "set_head_first"}, {"printer", kQueue}, {"label_size", "100x70"}, {"dpi", 203}};
  EXPECT_EQ(json::parse(send_ok(*standin, "GET", status_path, true).body, nullptr, false),
            json({{"paused", false}, {"settings", settings}, {"boxes", json::array()}}));

  // Two boxes closed, each with an id no other box has, done, their labels naming the queue.
  for (const int id : {1, 2}) {
    SCOPED_TRACE(id);
    const auto closed = send_ok(*standin, "POST", boxes_path, true, json{{"cabinet_id", 102}}.dump());
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(json::parse(closed.body, nullptr, false),
              json({{"session_id", session},
                    {"cabinet_id", 102},
                    {"box", {{"id", id}, {"state", "done"}, {"label_printer", kQueue}}}}));
  }
  EXPECT_EQ(json::parse(send_ok(*standin, "GET", status_path, true).body, nullptr, false)["boxes"],
            json({{{"id", 1}, {"state", "done"}}, {{"id", 2}, {"state", "done"}}}));
  const auto label =
      send_ok(*standin, "POST", "/api/scanning/boxes/2/label", true,
              json{{"cabinet_id", 102}, {"delivery_id", "delivery-2"}}.dump());
  EXPECT_EQ(label.status, 200) << label.body;
  const json answer = json::parse(label.body, nullptr, false);
  EXPECT_EQ(answer.value("printer", json()), kQueue);
  EXPECT_EQ(answer.value("label_size", json()), "100x70");

  const struct {
    std::string label;
    std::string target;
    bool credentials;
    std::optional<std::string> body;
    long status;
  } refusals[] = {
      {"without credentials", boxes_path, false, R"({"cabinet_id":102})", 401},
      {"in a cabinet not the caller's", boxes_path, true, R"({"cabinet_id":999})", 404},
      {"in another cabinet of the caller", boxes_path, true, R"({"cabinet_id":101})", 404},
      {"with a text cabinet", boxes_path, true, R"({"cabinet_id":"102"})", 400},
      {"of an unknown session", "/api/demo/scanning/sessions/00000000000000000000000000000000/boxes",
       true, R"({"cabinet_id":102})", 404},
      {"of no session", "/api/demo/scanning/sessions//boxes", true, R"({"cabinet_id":102})", 404},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(send_ok(*standin, "POST", c.target, c.credentials, c.body).status, c.status);
  }
  EXPECT_EQ(
      json::parse(send_ok(*standin, "GET", status_path, true).body, nullptr, false)["boxes"].size(),
      2u)
      << "a refused close adds no box";
}

}  // namespace
}  // namespace orvik
