// The browser suite against a debugging endpoint on a real loopback socket that plays the browser:
// the target list it serves and every message it sends are the test's, so the suite's edges (the
// message limit, events among the answers, errors, a stop) can be reached on demand.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/version.hpp"
#include "common/mutex.hpp"
#include "diagnostics/browser_suite.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/thread.hpp"
#include "support/background_program.hpp"

namespace orvik {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kGate = "http://127.0.0.1:40125";

struct Frame {
  std::string payload;
  bool text = true;
};
// The messages that answer one command, in order; none leaves the command unanswered.
using Responder = std::function<std::vector<Frame>(const json& command)>;

// A browser's debugging endpoint on 127.0.0.1: GET /json/list answers the target list the test
// set, every other path takes a WebSocket whose commands the responder answers. Connections are
// served one after another on the server's own thread. Thread contract: the setters and readers
// may be called from the test's thread while the server runs.
class FakeDevTools {
 public:
  FakeDevTools() : acceptor_(context_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    server_ = start_thread("fake-devtools", [this] { serve(); });
  }
  ~FakeDevTools() {
    stopping_ = true;
    beast::error_code ignored;
    tcp::socket wake(context_);
    (void)wake.connect(acceptor_.local_endpoint(), ignored);
    server_.join();
  }
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string socket_url(std::string_view id) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/" + std::string(id);
  }
  // A page target of this browser.
  [[nodiscard]] json page(const std::string& url, std::string_view id) const {
    return {{"type", "page"}, {"url", url}, {"webSocketDebuggerUrl", socket_url(id)}};
  }
  void set_targets(std::string body) {
    MutexLock lock(mutex_);
    targets_ = std::move(body);
  }
  void set_responder(Responder responder) {
    MutexLock lock(mutex_);
    responder_ = std::move(responder);
  }
  [[nodiscard]] std::vector<json> commands() const {
    MutexLock lock(mutex_);
    return commands_;
  }
  // The request line and the header names of each WebSocket handshake, in order.
  [[nodiscard]] std::vector<std::vector<std::string>> handshakes() const {
    MutexLock lock(mutex_);
    return handshakes_;
  }
  [[nodiscard]] int list_requests() const {
    MutexLock lock(mutex_);
    return list_requests_;
  }

 private:
  void serve() {
    while (true) {
      tcp::socket socket(context_);
      beast::error_code error;
      (void)acceptor_.accept(socket, error);
      if (stopping_) return;
      if (!error) serve_connection(std::move(socket));
    }
  }

  void serve_connection(tcp::socket socket) {
    beast::error_code error;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error) return;
    if (!websocket::is_upgrade(request)) {
      std::string body;
      {
        MutexLock lock(mutex_);
        ++list_requests_;
        body = targets_;
      }
      http::response<http::string_body> answer(http::status::ok, request.version());
      answer.set(http::field::content_type, "application/json; charset=UTF-8");
      answer.body() = std::move(body);
      answer.prepare_payload();
      http::write(socket, answer, error);
      return;
    }
    std::vector<std::string> handshake = {std::string(request.target())};
    for (const auto& field : request) handshake.emplace_back(field.name_string());
    {
      MutexLock lock(mutex_);
      handshakes_.push_back(std::move(handshake));
    }
    websocket::stream<tcp::socket> stream(std::move(socket));
    stream.accept(request, error);
    // Reads until the client goes, answering every command; the client's close frame is answered
    // by the stream itself.
    while (!error) {
      beast::flat_buffer message;
      stream.read(message, error);
      if (error) return;
      const json command = json::parse(beast::buffers_to_string(message.data()), nullptr, false);
      Responder responder;
      {
        MutexLock lock(mutex_);
        commands_.push_back(command);
        responder = responder_;
      }
      for (const Frame& frame : responder ? responder(command) : std::vector<Frame>{}) {
        stream.text(frame.text);
        stream.write(net::buffer(frame.payload), error);
        if (error) return;
      }
    }
  }

  net::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  mutable Mutex mutex_;
  std::string targets_ GUARDED_BY(mutex_) = "[]";
  Responder responder_ GUARDED_BY(mutex_);
  std::vector<json> commands_ GUARDED_BY(mutex_);
  std::vector<std::vector<std::string>> handshakes_ GUARDED_BY(mutex_);
  int list_requests_ GUARDED_BY(mutex_) = 0;
  std::jthread server_;
};

Frame answer(const json& command, const json& result) {
  return {json{{"id", command["id"]}, {"result", result}}.dump()};
}

const json kChecks = json::array({{{"name", "app_loaded"}, {"status", "passed"}, {"detail", ""}},
                                  {{"name", "composer"}, {"status", "failed"}, {"detail", ""}}});
const std::string kPng = "iVBORw0KGgoAAAANSUhEUg==";

// The browser's answers to the suite's two commands: the checks as the evaluation's value and a
// screenshot.
std::vector<Frame> browser_answers(const json& command) {
  if (command["method"] == "Runtime.evaluate") {
    return {answer(command, {{"result", {{"type", "object"}, {"value", kChecks}}}})};
  }
  return {answer(command, {{"data", kPng}})};
}

// An event of exactly `size` bytes.
Frame event_of_size(std::size_t size) {
  const std::string head = R"({"method":"Page.padding","params":{"text":")";
  const std::string tail = R"("}})";
  return {head + std::string(size - head.size() - tail.size(), 'a') + tail};
}

class BrowserSuiteDevToolsTest : public ::testing::Test {
 protected:
  BrowserSuiteDevToolsTest() {
    webview_.write("DevToolsActivePort",
                   std::to_string(browser_.port()) + "\n/devtools/browser/5e1b0c1a");
    browser_.set_targets(json::array({browser_.page(kGate + "/", "WINDOW")}).dump());
    browser_.set_responder(browser_answers);
  }

  [[nodiscard]] std::expected<json, std::string> run(std::stop_token stop = {}) const {
    return diagnostics::run_browser_suite(
        {.gate_origin = kGate, .webview = webview_.path(), .stop = std::move(stop)});
  }

  testing::TempDir webview_;
  FakeDevTools browser_;
};

TEST_F(BrowserSuiteDevToolsTest, RunsTheScriptInTheWindowsPageAndTakesItsScreenshot) {
  // Another origin's page comes first; events, a binary message and another command's answer come
  // before each answer.
  browser_.set_targets(json::array({browser_.page("http://127.0.0.1:5173/", "OTHER"),
                                    browser_.page(kGate + "/", "WINDOW")})
                           .dump());
  browser_.set_responder([](const json& command) {
    std::vector<Frame> frames = {
        {R"({"method":"Runtime.consoleAPICalled","params":{}})"},
        {"\x01\x02", false},
        {json{{"id", 77}, {"result", json::object()}}.dump()},
        {json{{"id", -1}, {"error", {{"message", "x"}}}}.dump()},
        {"[1, 2]"},
    };
    for (Frame& frame : browser_answers(command)) frames.push_back(std::move(frame));
    return frames;
  });

  const auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json{{"version", std::string(app::program_version())},
                           {"checks", kChecks},
                           {"screenshots", {{{"name", "desktop-app.png"}, {"png_base64", kPng}}}}}));

  const auto commands = browser_.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (json{{"id", 1},
                               {"method", "Runtime.evaluate"},
                               {"params",
                                {{"expression", diagnostics::browser_check_script()},
                                 {"awaitPromise", true},
                                 {"returnByValue", true}}}}));
  EXPECT_EQ(commands[1], (json{{"id", 2},
                               {"method", "Page.captureScreenshot"},
                               {"params", {{"format", "png"}, {"captureBeyondViewport", false}}}}));
  // One connection, to the window's page, with the handshake's standard fields only.
  const auto handshakes = browser_.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0],
            (std::vector<std::string>{"/devtools/page/WINDOW", "Host", "Upgrade", "Connection",
                                      "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
}

TEST_F(BrowserSuiteDevToolsTest, MessagesUpToTheLimitAreRead) {
  const struct {
    std::string_view name;
    std::size_t event_size;
    bool succeeds;
  } cases[] = {
      {"an event of 6,000,000 bytes", diagnostics::kLongestDevToolsMessage, true},
      {"an event of 6,000,001 bytes", diagnostics::kLongestDevToolsMessage + 1, false},
  };
  for (const auto& c : cases) {
    browser_.set_responder([&c](const json& command) {
      std::vector<Frame> frames = {event_of_size(c.event_size)};
      for (Frame& frame : browser_answers(command)) frames.push_back(std::move(frame));
      return frames;
    });
    const auto result = run();
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    if (result) {
      EXPECT_EQ((*result)["checks"], kChecks) << c.name;
    }
  }
}

TEST_F(BrowserSuiteDevToolsTest, WhatTheBrowserAnswersDecidesTheResult) {
  const json script_failed = {{"name", "browser_suite"},
                              {"status", "failed"},
                              {"detail", "Own application browser script failed"}};
  const std::string long_png(3'000'000, 'A');
  const struct {
    std::string_view name;
    Responder responder;
    std::optional<json> checks;  // none: the run fails
    std::size_t screenshots = 1;
  } cases[] = {
      {"a script that threw",
       [&](const json& command) {
         if (command["method"] != "Runtime.evaluate") return browser_answers(command);
         return std::vector<Frame>{answer(command, {{"result", {{"type", "object"}}},
                                                    {"exceptionDetails", {{"text", "Uncaught"}}}})};
       },
       json::array({script_failed})},
      {"a screenshot of 3,000,000 characters",
       [&](const json& command) {
         if (command["method"] == "Runtime.evaluate") return browser_answers(command);
         return std::vector<Frame>{answer(command, {{"data", long_png}})};
       },
       kChecks, 0},
      {"an error for the screenshot",
       [](const json& command) {
         if (command["method"] == "Runtime.evaluate") return browser_answers(command);
         return std::vector<Frame>{
             {json{{"id", command["id"]}, {"error", {{"code", -32000}}}}.dump()}};
       },
       std::nullopt},
      {"an error for the script",
       [](const json& command) {
         return std::vector<Frame>{{json{{"id", command["id"]}, {"error", "x"}}.dump()}};
       },
       std::nullopt},
      {"a text message that is not JSON",
       [](const json& command) {
         std::vector<Frame> frames = {{"not json"}};
         for (Frame& frame : browser_answers(command)) frames.push_back(std::move(frame));
         return frames;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    browser_.set_responder(c.responder);
    const auto result = run();
    ASSERT_EQ(result.has_value(), c.checks.has_value()) << c.name;
    if (!result) continue;
    EXPECT_EQ((*result)["checks"], *c.checks) << c.name;
    EXPECT_EQ((*result)["screenshots"].size(), c.screenshots) << c.name;
  }
}

TEST_F(BrowserSuiteDevToolsTest, NoWindowPageNoConnection) {
  const struct {
    std::string_view name;
    std::string port_file;  // empty: the one that names the fake browser
    json targets;
  } cases[] = {
      {"a port file of 0", "0\n/devtools/browser/x", json::array()},
      {"a port file of 70000", "70000\n/devtools/browser/x", json::array()},
      {"a port file without a number", "port\n/devtools/browser/x", json::array()},
      {"a target list that is no array", "", json::object()},
      {"the window's page on another debugging port", "",
       json::array({json{{"type", "page"},
                         {"url", kGate + "/"},
                         {"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/page/WINDOW"}}})},
      {"pages of other origins only", "",
       json::array({browser_.page("about:blank", "BLANK"),
                    browser_.page("http://localhost:40125/", "LOCALHOST"),
                    browser_.page("https://127.0.0.1:40125/", "HTTPS")})},
  };
  for (const auto& c : cases) {
    if (!c.port_file.empty()) webview_.write("DevToolsActivePort", c.port_file);
    browser_.set_targets(c.targets.dump());
    const int lists_before = browser_.list_requests();
    const auto result = run();
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(browser_.list_requests() - lists_before, c.port_file.empty() ? 1 : 0) << c.name;
    webview_.write("DevToolsActivePort", std::to_string(browser_.port()) + "\n/devtools/browser/x");
  }
  EXPECT_TRUE(browser_.handshakes().empty());
  std::filesystem::remove(webview_ / "DevToolsActivePort");
  EXPECT_FALSE(run());
}

TEST_F(BrowserSuiteDevToolsTest, AStopEndsAWaitForAnAnswer) {
  // The browser answers only once the stop has been requested: a run that did not end at the stop
  // would take those answers and succeed.
  // The responder holds a token of its own: it may still run on the browser's thread after this
  // test's locals are gone.
  std::stop_source stop;
  browser_.set_responder([stopped = stop.get_token()](const json& command) {
    (void)testing::eventually([&] { return stopped.stop_requested(); }, 30s);
    return browser_answers(command);
  });
  std::jthread stopper([&] {
    (void)testing::eventually([&] { return !browser_.commands().empty(); }, 30s);
    stop.request_stop();
  });
  const auto result = run(stop.get_token());
  ASSERT_FALSE(result) << result->dump();
  EXPECT_EQ(result.error(), diagnostics::kBrowserSuiteStopped);
  EXPECT_EQ(browser_.commands().size(), 1u);
}

}  // namespace
}  // namespace orvik
