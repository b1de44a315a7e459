#include "diagnostics/browser_suite.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace orvik::diagnostics {
namespace {

using nlohmann::json;

TEST(BrowserSuiteTest, PortFileRule) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9222\n/devtools/browser/0f3c", 9222},
      {"9222", 9222},
      {" \t+9222 \r\n/devtools/browser/0f3c", 9222},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"-1", std::nullopt},
      {"++9222", std::nullopt},
      {"9222x", std::nullopt},
      {"92 22", std::nullopt},
      {"port", std::nullopt},
      {"", std::nullopt},
      {"\n9222", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devtools_port_in(c.text), c.port) << json(c.text);
  }
}

json page(std::string url, std::string socket, std::string type = "page") {
  return {{"type", std::move(type)}, {"url", std::move(url)},
          {"webSocketDebuggerUrl", std::move(socket)}};
}

TEST(BrowserSuiteTest, ChoosesOnlyTheWindowsPageOfTheGateOrigin) {
  const std::string gate = "http://127.0.0.1:40125";
  const std::string window_socket = "ws://127.0.0.1:9222/devtools/page/WINDOW";
  const json window_page = page("http://127.0.0.1:40125/", window_socket);
  const struct {
    std::string_view name;
    json targets;
    std::string gate;
    std::optional<std::string> chosen;
  } cases[] = {
      {"the window alone", json::array({window_page}), gate, window_socket},
      {"another origin's page first",
       json::array({page("http://127.0.0.1:5173/", "ws://127.0.0.1:9222/devtools/page/OTHER"),
                    window_page}),
       gate, window_socket},
      {"about:blank and a new tab first",
       json::array({page("about:blank", "ws://127.0.0.1:9222/devtools/page/BLANK"),
                    page("chrome://newtab/", "ws://127.0.0.1:9222/devtools/page/TAB"),
                    window_page}),
       gate, window_socket},
      {"only pages of other origins",
       json::array({page("https://127.0.0.1:40125/", "ws://127.0.0.1:9222/devtools/page/S"),
                    page("http://localhost:40125/", "ws://127.0.0.1:9222/devtools/page/L"),
                    page("http://127.0.0.1:40126/", "ws://127.0.0.1:9222/devtools/page/P")}),
       gate, std::nullopt},
      {"a worker of the gate's origin",
       json::array({page("http://127.0.0.1:40125/sw.js", "ws://127.0.0.1:9222/devtools/page/W",
                         "service_worker")}),
       gate, std::nullopt},
      {"the socket on another port",
       json::array({page("http://127.0.0.1:40125/", "ws://127.0.0.1:9223/devtools/page/X")}),
       gate, std::nullopt},
      {"the socket without a port",
       json::array({page("http://127.0.0.1:40125/", "ws://127.0.0.1/devtools/page/X")}), gate,
       std::nullopt},
      {"the socket on another host",
       json::array({page("http://127.0.0.1:40125/", "ws://192.0.2.1:9222/devtools/page/X")}),
       gate, std::nullopt},
      {"the socket over TLS",
       json::array({page("http://127.0.0.1:40125/", "wss://127.0.0.1:9222/devtools/page/X")}),
       gate, std::nullopt},
      {"the socket named by localhost",
       json::array({page("http://127.0.0.1:40125/x?y", "ws://LOCALHOST:9222/devtools/page/X")}),
       gate, "ws://LOCALHOST:9222/devtools/page/X"},
      {"the default port counted",
       json::array({page("http://127.0.0.1/", window_socket)}), "HTTP://127.0.0.1:80", window_socket},
      {"members of other types",
       json::array({json{{"type", "page"}, {"url", 1}, {"webSocketDebuggerUrl", window_socket}},
                    json{{"type", "page"}, {"url", "http://127.0.0.1:40125/"},
                         {"webSocketDebuggerUrl", json::array()}},
                    "page", nullptr}),
       gate, std::nullopt},
      {"a gate origin that is no URL", json::array({window_page}), "gate", std::nullopt},
      {"no array", json{{"0", window_page}}, gate, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_page_socket(c.targets, c.gate, 9222), c.chosen) << c.name;
  }
}

TEST(BrowserSuiteTest, ChecksOfTheEvaluation) {
  const json passed = {{"name", "composer"}, {"status", "passed"}, {"detail", ""}};
  const json script_failed = {
      {"name", "browser_suite"}, {"status", "failed"}, {"detail", kScriptFailedDetail}};
  const json exception = {{"exceptionId", 1}, {"text", "Uncaught"}};
  const struct {
    std::string_view name;
    json evaluation;
    json checks;
  } cases[] = {
      {"the script's checks", {{"result", {{"type", "object"}, {"value", {passed}}}}}, {passed}},
      {"an empty array", {{"result", {{"type", "object"}, {"value", json::array()}}}},
       json::array()},
      {"a thrown script",
       {{"result", {{"type", "object"}, {"subtype", "error"}}}, {"exceptionDetails", exception}},
       {script_failed}},
      {"checks and an exception",
       {{"result", {{"value", {passed}}}}, {"exceptionDetails", exception}},
       {passed, script_failed}},
      {"a value that is no array", {{"result", {{"value", "checks"}}}}, json::array()},
      {"no result", json::object(), json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checks_of_evaluation(c.evaluation), c.checks) << c.name;
  }
}

TEST(BrowserSuiteTest, ScreenshotKeptOnlyWhenUsable) {
  const std::string longest(kLongestScreenshotText / 4 * 4, 'A');  // strict base64 of zero bytes
  const struct {
    std::string_view name;
    json data;
    bool kept;
  } cases[] = {
      {"a small image", "iVBORw0KGgo=", true},
      {"the longest text", longest, true},
      {"3,000,000 characters", std::string(3'000'000, 'A'), false},
      {"empty", "", false},
      {"not base64", "iVBORw0KGgo!", false},
      {"white space", "iVBO Rw0KGgo=", false},
      {"no padding", "iVBORw0KGgo", false},
      {"bits left over", "iVBORw0KGgp=", false},
      {"not text", 42, false},
  };
  for (const auto& c : cases) {
    const json screenshots = screenshots_of_capture({{"data", c.data}});
    if (c.kept) {
      EXPECT_EQ(screenshots,
                json::array({{{"name", "desktop-app.png"}, {"png_base64", c.data}}}))
          << c.name;
    } else {
      EXPECT_EQ(screenshots, json::array()) << c.name;
    }
  }
  EXPECT_EQ(screenshots_of_capture(json::object()), json::array());
}

TEST(BrowserSuiteTest, CheckScriptIsTheProgramsOwn) {
  const std::string_view script = browser_check_script();
  EXPECT_EQ(script.size(), 1664u);
  EXPECT_TRUE(script.starts_with("(async () => {")) << script;
  EXPECT_TRUE(script.ends_with("})()")) << script;
  for (const char* name :
       {"app_loaded", "composer", "horizontal_overflow", "native_signer_connected",
        "certificate_bound_cabinets", "chat_suggestions", "no_plain_private_key", "Таврел",
        "/api/status", "/api/cabinets", "#message-text", "#new-chat"}) {
    EXPECT_NE(script.find(name), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace orvik::diagnostics
