#pragma once

// Decides the answer to every request, whatever the transport: the control API under /__standin/
// (loopback peers only, never recorded), then scripted answers, then the built-in routes, then the
// pages; anything else is 404 (a JSON error under /api/).
// Thread contract: set up the routers on one thread before serving; handle() may then run on any
// number of threads at once.

#include <functional>
#include <vector>

#include "connection_book.hpp"
#include "http_message.hpp"
#include "request_log.hpp"
#include "router.hpp"
#include "script_book.hpp"

namespace orvik::standin {

inline constexpr std::string_view kControlPrefix = "/__standin/";

class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  [[nodiscard]] Router& control_routes() { return control_routes_; }
  [[nodiscard]] Router& routes() { return routes_; }
  [[nodiscard]] RequestLog& log() { return log_; }
  [[nodiscard]] ScriptBook& scripts() { return scripts_; }
  [[nodiscard]] ConnectionBook& connections() { return connections_; }
  // Answers GET requests outside /api/ that no route takes (the web application's files).
  void set_pages(Handler pages) { pages_ = std::move(pages); }
  // Tells `observer` of every request that a script answered, with that answer, before it is sent.
  void watch_scripted(std::function<void(const Request&, const Answer&)> observer) {
    scripted_observers_.push_back(std::move(observer));
  }

  [[nodiscard]] Answer handle(const Request& request);

 private:
  Router control_routes_;
  Router routes_;
  RequestLog log_;
  ScriptBook scripts_;
  ConnectionBook connections_;
  Handler pages_;
  std::vector<std::function<void(const Request&, const Answer&)>> scripted_observers_;
};

// Checks the credential headers that the program sends to the backend when they are present: one
// X-Machine of 64 lower-case hexadecimal digits, one Authorization "Bearer {token}". The answer is
// the backend's refusal.
[[nodiscard]] std::optional<Answer> check_credential_headers(const Request& request);

}  // namespace orvik::standin
