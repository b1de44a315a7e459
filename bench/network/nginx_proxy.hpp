#pragma once

// nginx as the reverse-proxy anchor of the gate benchmark, run as a child process with a
// configuration of its own in a given folder (which also takes its pid file, logs and temporary
// files), so it needs no privileges and touches nothing outside that folder. Each route is a server
// on a free 127.0.0.1 port that forwards every request to one upstream by the gate's rule: a new
// upstream connection per request (HTTP/1.0 upstream, no keep-alive pool, no TLS session reuse;
// TLS 1.3 offered as the gate's client does, where nginx 1.22 would offer at most 1.2),
// the client's Cookie dropped and the given headers set. An https upstream is verified against the
// given CA under the name "localhost", which its certificate carries (nginx does not match
// addresses). Clients may keep their connections for as many requests as they like.
// Thread contract: one thread owns a proxy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace orvik::platform {
class ChildProcess;
}

namespace orvik::bench {

struct NginxRoute {
  std::string upstream_origin;    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::filesystem::path ca_file;  // https: the CA the upstream's certificate must chain to
};

struct NginxSettings {
  std::filesystem::path program;  // the nginx executable
  std::filesystem::path folder;   // an existing, empty folder for everything nginx writes
  std::vector<NginxRoute> routes;
  // Sent upstream on every request; values without quotes, backslashes, '$' or control characters.
  http::HttpHeaders added_headers;
  int worker_processes = 1;
};

// The configuration file's text for routes listening on `ports` (one port per route, in order).
[[nodiscard]] std::string nginx_config(const NginxSettings& settings,
                                       const std::vector<std::uint16_t>& ports);

class NginxProxy {
 public:
  // Writes the configuration, starts nginx in the foreground and waits (at most 10 s) until every
  // route's port accepts connections. The error carries nginx's error log when it has one.
  [[nodiscard]] static std::expected<std::unique_ptr<NginxProxy>, std::string> start(
      const NginxSettings& settings);
  // Stops nginx (SIGTERM; SIGKILL after 10 s) and waits for it.
  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  // The listening port of route number `route`.
  [[nodiscard]] std::uint16_t port(std::size_t route) const { return ports_.at(route); }

 private:
  NginxProxy() = default;

  std::unique_ptr<platform::ChildProcess> nginx_;  // the master process
  std::vector<std::uint16_t> ports_;
};

}  // namespace orvik::bench
