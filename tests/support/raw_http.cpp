/*
 * Builds HTTP/1.1 requests as plain text, sends one over a fresh loopback connection with
 * Boost.Asio, and parses whatever arrives into a RawReply. raw_exchange reads until the server
 * closes or 10 s pass, so raw_request's Connection: close is what lets the read end early. parse
 * splits the text at the first blank line into a status and header pairs kept in order, duplicates
 * included, and keeps the rest as the body. IdleConnections holds connected sockets on an
 * io_context that is never run, so they stay silent until destroyed.
 */
#include "support/raw_http.hpp"

#include <boost/asio.hpp>

#include <chrono>

#include "common/text.hpp"

namespace orvik::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

RawReply parse(const std::string& text) {
  RawReply reply;
  const std::size_t head_end = text.find("\r\n\r\n");
  // A reply without a complete head, or not starting with the HTTP/1.1 status line, gives status
  // 0, the same as no reply.
  if (head_end == std::string::npos || !text.starts_with("HTTP/1.1 ")) return reply;
  // The three characters after "HTTP/1.1 " are the status code, so "HTTP/1.1 404 Not Found" gives
  // 404.
  reply.status = std::stoi(text.substr(9, 3));
  // Header lines start after the status line and stop at head_end, the CRLF that ends the last
  // header.
  std::size_t pos = text.find("\r\n") + 2;
  while (pos < head_end) {
    const std::size_t end = text.find("\r\n", pos);
    const std::string line = text.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  // The body is everything after the blank line, with no regard to Content-Length.
  reply.body = text.substr(head_end + 4);
  return reply;
}

}  // namespace

std::string RawReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name)) return v;
  }
  return {};
}

int RawReply::count(const std::string& name) const {
  int n = 0;
  for (const auto& header : headers) n += equals_ignoring_ascii_case(header.first, name) ? 1 : 0;
  return n;
}

RawReply raw_exchange(std::uint16_t port, const std::string& request) {
  net::io_context context;
  tcp::socket socket(context);
  std::string received;
  char buffer[8192];
  std::function<void(boost::system::error_code, std::size_t)> on_read =
      [&](boost::system::error_code error, std::size_t n) {
        received.append(buffer, n);
        if (!error) socket.async_read_some(net::buffer(buffer), on_read);
      };
  socket.async_connect({net::ip::make_address_v4("127.0.0.1"), port},
                       [&](boost::system::error_code error) {
                         if (error) return;
                         net::async_write(socket, net::buffer(request),
                                          [&](boost::system::error_code e, std::size_t) {
                                            if (!e)
                                              socket.async_read_some(net::buffer(buffer), on_read);
                                          });
                       });
  // run_for returns once no work remains, which is after the close, or after 10 s with whatever
  // has arrived.
  context.run_for(std::chrono::seconds(10));
  return parse(received);
}

std::string raw_request(const std::string& method, const std::string& target,
                        const RawHeaders& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // This header is always added, so the server closes after its answer and raw_exchange's read
  // loop ends.
  text += "Connection: close\r\n";
  // An empty body sends no Content-Length header.
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  return text;
}

}  // namespace orvik::testing

namespace orvik::testing {

struct IdleConnections::Sockets {
  net::io_context context;
  std::vector<tcp::socket> open;
};

IdleConnections::IdleConnections(std::uint16_t port, std::size_t count)
    : sockets_(std::make_unique<Sockets>()) {
  const tcp::endpoint gate{net::ip::make_address_v4("127.0.0.1"), port};
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket socket(sockets_->context);
    boost::system::error_code error;
    socket.connect(gate, error);
    // Failed connects are dropped, so connected() can be less than count.
    if (!error) sockets_->open.push_back(std::move(socket));
  }
}

IdleConnections::~IdleConnections() = default;

std::size_t IdleConnections::connected() const { return sockets_->open.size(); }

}  // namespace orvik::testing
