#pragma once

// The stand-in's own view of one HTTP exchange, free of the HTTP library: the server turns what it
// reads into a Request and writes the Answer that the handlers produce.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::standin {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Request {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // the target up to its first '?'
  Headers headers;     // names as received, in arrival order, repeats kept
  std::string body;
  bool from_loopback = false;  // the peer's address is a loopback address
  // The serial number of the TCP connection it came on (1 for the stand-in's first); 0: none.
  std::uint64_t connection = 0;
  // True once the client has closed the connection or sent anything more, as the client of a long
  // poll does when it gives up; empty when the transport cannot tell. Callable only while the
  // request is handled, on the handling thread.
  std::function<bool()> client_left;
};

struct Answer {
  unsigned status = 200;
  Headers headers;  // sent in this order; Content-Length is added by the server
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (or before dropping)
  bool drop = false;                   // close the connection without an answer
  bool close = false;                  // answer, then close the connection
};

// The value of the first header named `name` (compared without regard to ASCII case), or nullptr.
[[nodiscard]] const std::string* find_header(const Headers& headers, std::string_view name);

// How many headers are named `name` (compared without regard to ASCII case).
[[nodiscard]] std::size_t count_headers(const Headers& headers, std::string_view name);

}  // namespace orvik::standin
