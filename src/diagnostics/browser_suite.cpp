#include "diagnostics/browser_suite.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <system_error>
#include <utility>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "http/http.hpp"
#include "window/watch.hpp"

namespace orvik::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uintmax_t kLongestPortFile = 4096;
constexpr std::size_t kLongestTargetList = 1'000'000;
constexpr auto kTargetListTimeout = 5s;
constexpr auto kConnectTimeout = 5s;
constexpr std::size_t kWriteBuffer = 128 * 1024;

// The check script. It runs in the page with the page's cookies, so its requests pass the gate as
// the application's own do; a fetch that fails or an answer that is not JSON (status, cabinets)
// rejects the promise, and the evaluation then reports an exception instead of the checks.
constexpr std::string_view kCheckScript = R"js((async () => {
  const checks = [];
  const check = (name, passed) =>
    checks.push({name, status: passed ? "passed" : "failed", detail: ""});
  const find = (selector) => document.querySelector(selector);
  const pause = (t) => new Promise((done) => setTimeout(done, t));
  const get = (path) => fetch(path, {credentials: "same-origin"});
  for (let i = 0; i < 50 && !find("#message-text"); ++i) await pause(200);
  check("app_loaded", /Таврел|Tavrel|orvik/i.test(document.title));
  check("composer", find("#message-text") !== null);
  check("horizontal_overflow", document.documentElement.scrollWidth <= innerWidth + 1);
  const status = await (await get("/api/status")).json();
  check("native_signer_connected", status?.signer?.connected === true);
  const cabinets = await (await get("/api/cabinets")).json();
  const bound = Array.isArray(cabinets) && cabinets.length > 0;
  check("certificate_bound_cabinets", bound);
  if (!bound) return checks;
  const id = (cabinets.find((cabinet) => cabinet?.selected === true) ?? cabinets[0])?.id;
  for (const name of ["watch", "notifications", "artifacts", "operations", "preferences"]) {
    const answer = await get(`/api/${name}?cabinet_id=${encodeURIComponent(id)}`);
    check(`api_${name}`, answer.status >= 200 && answer.status < 300);
  }
  const newChat = find("#new-chat");
  if (newChat && !newChat.disabled) {
    newChat.click();
    await pause(900);
    check("chat_suggestions", find(".suggestion, #suggestions button") !== null);
  }
  const text = document.body?.textContent ?? "";
  check("no_plain_private_key", !/-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/.test(text));
  return checks;
})())js";
static_assert(kCheckScript.size() == 1664);

// One DevTools WebSocket, always to 127.0.0.1. Each operation runs the connection's own I/O context
// on the calling thread until the operation ends, its deadline passes or the stop is requested;
// the last two close the socket, which ends the operation with an error. Thread contract: one
// thread.
class DevToolsSocket {
 public:
  explicit DevToolsSocket(std::stop_token stop) : stop_(std::move(stop)) {}
  DevToolsSocket(const DevToolsSocket&) = delete;
  DevToolsSocket& operator=(const DevToolsSocket&) = delete;
  // The socket is closed without a closing handshake.
  ~DevToolsSocket() { close(); }

  // Connects to 127.0.0.1:`port` and performs the client handshake for `host` (as the target's URL
  // names it, with its port) and `target`.
  [[nodiscard]] std::expected<void, std::string> open(std::uint16_t port, const std::string& host,
                                                      const std::string& target);

  // Sends one command and waits for the message that answers it; the value is its "result" (an
  // empty object when absent).
  [[nodiscard]] std::expected<json, std::string> command(std::string_view method,
                                                         const json& params);

 private:
  // Runs the context until `done` is set or `deadline` passes; true when `done` was set in time
  // and no stop was requested.
  bool run_until(const bool& done, Clock::time_point deadline);
  void close() {
    beast::error_code ignored;
    (void)beast::get_lowest_layer(socket_).close(ignored);
  }

  std::stop_token stop_;
  net::io_context context_;
  websocket::stream<tcp::socket> socket_{context_};
  std::uint64_t next_id_ = 1;
};

bool DevToolsSocket::run_until(const bool& done, Clock::time_point deadline) {
  // The request comes from another thread: the close is handed to the context, which runs here.
  std::stop_callback on_stop(stop_, [this] { net::post(context_, [this] { close(); }); });
  context_.restart();
  context_.run_until(deadline);
  if (!done) {
    close();
    context_.restart();
    context_.run();  // lets the ended operation's handler run
  }
  return done && !stop_.stop_requested();
}

std::expected<void, std::string> DevToolsSocket::open(std::uint16_t port, const std::string& host,
                                                      const std::string& target) {
  beast::error_code error;
  bool done = false;
  beast::get_lowest_layer(socket_).async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code e) {
        error = e;
        done = true;
      });
  if (!run_until(done, Clock::now() + kConnectTimeout) || error) {
    return std::unexpected("the browser's debugging port does not accept a connection");
  }
  socket_.read_message_max(kLongestDevToolsMessage);
  socket_.write_buffer_bytes(kWriteBuffer);
  // The handshake carries the standard fields only.
  socket_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  done = false;
  socket_.async_handshake(host, target, [&](beast::error_code e) {
    error = e;
    done = true;
  });
  if (!run_until(done, Clock::now() + kDevToolsCommandDeadline) || error) {
    return std::unexpected("the browser refused the page's debugging connection");
  }
  socket_.text(true);
  return {};
}

std::expected<json, std::string> DevToolsSocket::command(std::string_view method,
                                                         const json& params) {
  const std::uint64_t id = next_id_++;
  const std::string message = json{{"id", id}, {"method", method}, {"params", params}}.dump();
  const auto deadline = Clock::now() + kDevToolsCommandDeadline;
  const auto failed = [method](std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", method, why));
  };
  beast::error_code error;
  bool done = false;
  socket_.async_write(net::buffer(message), [&](beast::error_code e, std::size_t) {
    error = e;
    done = true;
  });
  if (!run_until(done, deadline) || error) return failed("not sent");
  while (true) {
    beast::flat_buffer buffer;
    done = false;
    socket_.async_read(buffer, [&](beast::error_code e, std::size_t) {
      error = e;
      done = true;
    });
    if (!run_until(done, deadline)) return failed("no answer in time");
    if (error == websocket::error::message_too_big) return failed("message over the limit");
    if (error) return failed("the connection ended: " + error.message());
    if (!socket_.got_text()) continue;
    const json received = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (received.is_discarded()) return failed("a message is not JSON");
    if (!received.is_object()) continue;
    const auto answer_id = received.find("id");
    if (answer_id == received.end() || !answer_id->is_number_unsigned() ||
        answer_id->get<std::uint64_t>() != id) {
      continue;  // an event, or the answer to another command
    }
    if (received.contains("error")) return failed("the browser answered with an error");
    const auto result = received.find("result");
    return result == received.end() ? json::object() : *result;
  }
}

// The port the browser published in the webview directory.
std::expected<std::uint16_t, std::string> published_port(const fs::path& webview) {
  const fs::path file = webview / "DevToolsActivePort";
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return std::unexpected("the browser published no debugging port");
  if (size > kLongestPortFile) return std::unexpected("DevToolsActivePort is too large");
  const auto content = read_file(file);
  if (!content) return std::unexpected("DevToolsActivePort cannot be read");
  const auto port = devtools_port_in(*content);
  if (!port) return std::unexpected("DevToolsActivePort holds no port");
  return *port;
}

}  // namespace

std::string_view browser_check_script() { return kCheckScript; }

std::optional<std::uint16_t> devtools_port_in(std::string_view port_file) {
  std::string_view text = trim(port_file.substr(0, port_file.find('\n')));
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto port = parse_decimal<std::uint16_t>(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::optional<std::string> window_page_socket(const json& targets, std::string_view gate_origin,
                                              std::uint16_t port) {
  const auto gate = window::url_origin(gate_origin);
  if (!gate || !targets.is_array()) return std::nullopt;
  const auto string_member = [](const json& target, const char* name) -> std::string {
    const auto member = target.find(name);
    return member != target.end() && member->is_string() ? member->get<std::string>() : "";
  };
  for (const json& target : targets) {
    if (!target.is_object() || string_member(target, "type") != "page") continue;
    if (window::url_origin(string_member(target, "url")) != gate) continue;
    std::string socket = string_member(target, "webSocketDebuggerUrl");
    const auto url = boost::urls::parse_uri(socket);
    if (!url || to_lower_ascii(url->scheme()) != "ws" || !url->has_port() ||
        url->port_number() != port) {
      continue;
    }
    const std::string host = to_lower_ascii(url->encoded_host());
    if (host == "127.0.0.1" || host == "localhost") return socket;
  }
  return std::nullopt;
}

json checks_of_evaluation(const json& evaluation) {
  json checks = json::array();
  if (!evaluation.is_object()) return checks;
  const auto result = evaluation.find("result");
  if (result != evaluation.end() && result->is_object()) {
    const auto value = result->find("value");
    if (value != result->end() && value->is_array()) checks = *value;
  }
  if (evaluation.contains("exceptionDetails")) {
    checks.push_back(
        {{"name", "browser_suite"}, {"status", "failed"}, {"detail", kScriptFailedDetail}});
  }
  return checks;
}

json screenshots_of_capture(const json& capture) {
  json screenshots = json::array();
  if (!capture.is_object()) return screenshots;
  const auto data = capture.find("data");
  if (data == capture.end() || !data->is_string()) return screenshots;
  const std::string& text = data->get_ref<const std::string&>();
  if (text.empty() || text.size() > kLongestScreenshotText || !base64_decode_strict(text)) {
    return screenshots;
  }
  screenshots.push_back({{"name", kScreenshotName}, {"png_base64", text}});
  return screenshots;
}

namespace {

std::expected<json, std::string> run_suite(const BrowserSuiteFacts& facts) {
  const auto port = published_port(facts.webview);
  if (!port) return std::unexpected(port.error());
  const auto list = http::exchange("GET", fmt::format("http://127.0.0.1:{}/json/list", *port), {},
                                   std::nullopt, kTargetListTimeout, kLongestTargetList,
                                   facts.stop);
  if (!list) return std::unexpected("the browser's target list: " + list.error().text());
  const json targets = json::parse(list->body, nullptr, false);
  if (!targets.is_array()) return std::unexpected("the browser's target list is not an array");
  if (!window::url_origin(facts.gate_origin)) return std::unexpected("the gate origin is no URL");
  const auto socket_url = window_page_socket(targets, facts.gate_origin, *port);
  if (!socket_url) return std::unexpected("the window's page of the gate is not ready");
  const auto url = boost::urls::parse_uri(*socket_url);  // valid: it was chosen by parsing it
  std::string target(url->encoded_path());
  if (target.empty()) target = "/";
  if (url->has_query()) target += "?" + std::string(url->encoded_query());

  DevToolsSocket socket(facts.stop);
  if (auto opened = socket.open(*port, std::string(url->encoded_host_and_port()), target);
      !opened) {
    return std::unexpected(opened.error());
  }
  const auto evaluation = socket.command(
      "Runtime.evaluate",
      {{"expression", kCheckScript}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!evaluation) return std::unexpected(evaluation.error());
  const auto capture =
      socket.command("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", false}});
  if (!capture) return std::unexpected(capture.error());
  return json{{"version", ORVIK_VERSION},
              {"checks", checks_of_evaluation(*evaluation)},
              {"screenshots", screenshots_of_capture(*capture)}};
}

}  // namespace

std::expected<json, std::string> run_browser_suite(const BrowserSuiteFacts& facts) {
  auto result = run_suite(facts);
  if (!result && facts.stop.stop_requested()) {
    return std::unexpected(std::string(kBrowserSuiteStopped));
  }
  return result;
}

}  // namespace orvik::diagnostics
