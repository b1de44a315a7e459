/*
 * Talks to a browser's remote debugging endpoint. HTTP GETs on the debugging port fetch the JSON
 * target list and version. A blocking WebSocket session sends a single command with id 1 and reads
 * messages until the reply with that id arrives. devtools_evaluate wraps devtools_command around
 * Runtime.evaluate. Failures end in an empty value rather than an exception.
 */
#include "support/devtools.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "support/standin.hpp"

namespace orvik::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;
using nlohmann::json;

namespace {

json get_json(std::uint16_t port, const std::string& path) {
  const auto reply = http_request({.url = "http://127.0.0.1:" + std::to_string(port) + path,
                                   .timeout = std::chrono::milliseconds(5000)});
  // With exceptions off, bad JSON parses to a discarded value, which is neither an array nor an
  // object, so callers fall back to their empty result.
  if (!reply || reply->status != 200) return nullptr;
  return json::parse(reply->body, nullptr, false);
}

}  // namespace

json devtools_targets(std::uint16_t port) {
  json targets = get_json(port, "/json/list");
  return targets.is_array() ? targets : json::array();
}

json devtools_pages(std::uint16_t port, const std::string& prefix) {
  json pages = json::array();
  for (const json& target : devtools_targets(port)) {
    // A target lacking "type" or "url" reads as "" and so is never a page.
    if (target.value("type", "") == "page" && target.value("url", "").starts_with(prefix))
      pages.push_back(target);
  }
  return pages;
}

std::string devtools_browser_socket(std::uint16_t port) {
  const json version = get_json(port, "/json/version");
  return version.is_object() ? version.value("webSocketDebuggerUrl", "") : "";
}

std::optional<json> devtools_command(const std::string& websocket_url, const std::string& method,
                                     const json& params) {
  // Host and port feed both the resolver and the handshake's Host value; the encoded path is the
  // handshake target.
  const auto url = boost::urls::parse_uri(websocket_url);
  if (!url) return std::nullopt;
  try {
    net::io_context context;
    beast::websocket::stream<tcp::socket> socket(context);
    tcp::resolver resolver(context);
    net::connect(socket.next_layer(), resolver.resolve(url->host(), url->port()));
    socket.handshake(std::string(url->host()) + ":" + std::string(url->port()),
                     std::string(url->encoded_path()));
    const json command = {{"id", 1}, {"method", method}, {"params", params}};
    socket.write(net::buffer(command.dump()));
    // Events may come before the reply and are skipped. The read blocks with no timeout; a closed
    // connection throws and ends in nullopt.
    while (true) {
      beast::flat_buffer buffer;
      socket.read(buffer);
      json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // This connection carries only the one command, so id 1 can match nothing but its reply.
      if (message.is_object() && message.value("id", 0) == 1) return message;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<json> devtools_evaluate(const std::string& websocket_url,
                                      const std::string& expression) {
  const auto answer = devtools_command(
      websocket_url, "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  // exceptionDetails inside "result" marks an expression that threw.
  if (!answer || !answer->contains("result") || (*answer)["result"].contains("exceptionDetails"))
    return std::nullopt;
  const json& result = (*answer)["result"]["result"];
  // A result with no "value", as for undefined, gives JSON null rather than none.
  return result.contains("value") ? result["value"] : json();
}

}  // namespace orvik::testing
