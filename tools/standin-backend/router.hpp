#pragma once

// Method and path to handler. Each area of the backend adds its routes in a function of its own
// file (add_api_routes, add_demo_routes, ...). Thread contract: routes are added during set-up on
// one thread; afterwards route() may be called from any number of threads at once.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_message.hpp"

namespace orvik::standin {

using Handler = std::function<Answer(const Request&)>;

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Answers `method` requests whose path is exactly `path`.
  void add(std::string method, std::string path, Handler handler);
  // Answers `method` requests whose path begins with `prefix` and has no exact route; the longest
  // prefix wins.
  void add_prefix(std::string method, std::string prefix, Handler handler);

  // The handler's answer; 405 with an Allow header when the path has routes for other methods
  // only; nullopt when nothing matches.
  [[nodiscard]] std::optional<Answer> route(const Request& request) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> exact_;                   // (path, method)
  std::vector<std::pair<std::string, std::pair<std::string, Handler>>> prefixes_;  // longest first
};

}  // namespace orvik::standin
