/*
 * Writes an nginx configuration and runs nginx as a child process. start checks the added headers,
 * takes one free loopback port per route, writes nginx.conf into the folder and starts nginx in
 * the foreground with its prefix and error log in that folder. It then polls until every port
 * accepts connections, returning nginx's error log if nginx exits or the wait runs out. The
 * destructor ends the master process.
 */
#include "nginx_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/processes.hpp"
#include "posix/loopback_ports.hpp"

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;
// The start limit is the 10 s that the timeout message names.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A missing or unreadable file gives an empty string, so the error then carries no log.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True for a value nginx takes literally inside double quotes.
bool is_plain_value(std::string_view value) {
  // Rejects quotes, backslashes, '$' and bytes below 0x20; DEL and non-ASCII bytes pass.
  return std::ranges::none_of(value, [](char c) {
    return c == '"' || c == '\\' || c == '$' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

// The folder path is inserted unquoted.
std::string nginx_config(const NginxSettings& settings, const std::vector<std::uint16_t>& ports) {
  const std::string folder = settings.folder.string();
  std::ostringstream out;
  out << fmt::format(
      "worker_processes {};\n"
      "error_log {}/error.log warn;\n"
      "pid {}/nginx.pid;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  client_body_temp_path {}/client_body;\n"
      "  proxy_temp_path {}/proxy;\n"
      "  fastcgi_temp_path {}/fastcgi;\n"
      "  uwsgi_temp_path {}/uwsgi;\n"
      "  scgi_temp_path {}/scgi;\n"
      "  keepalive_requests 1000000;\n"
      "  keepalive_timeout 60s;\n",
      settings.worker_processes, folder, folder, folder, folder, folder, folder, folder);
  // Server i listens on ports[i]; routes without a port, and ports without a route, are left out.
  for (std::size_t i = 0; i < settings.routes.size() && i < ports.size(); ++i) {
    const NginxRoute& route = settings.routes[i];
    // Setting Cookie to an empty value stops nginx from passing the client's Cookie upstream.
    out << fmt::format(
        "  server {{\n"
        "    listen 127.0.0.1:{};\n"
        "    location / {{\n"
        "      proxy_pass {};\n"
        "      proxy_http_version 1.0;\n"
        "      proxy_set_header Cookie \"\";\n",
        ports[i], route.upstream_origin);
    // Values go inside double quotes; start has already refused any header that would break them.
    for (const http::HttpHeader& header : settings.added_headers) {
      out << fmt::format("      proxy_set_header {} \"{}\";\n", header.name, header.value);
    }
    // The TLS directives are added only for an https origin; the upstream is verified under the
    // name localhost.
    if (route.upstream_origin.starts_with("https:")) {
      out << fmt::format(
          "      proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
          "      proxy_ssl_trusted_certificate {};\n"
          "      proxy_ssl_verify on;\n"
          "      proxy_ssl_name localhost;\n"
          "      proxy_ssl_server_name on;\n"
          "      proxy_ssl_session_reuse off;\n",
          route.ca_file.string());
    }
    // Closes the location and server blocks opened above.
    out << "    }\n  }\n";
  }
  out << "}\n";
  return out.str();
}

std::expected<std::unique_ptr<NginxProxy>, std::string> NginxProxy::start(
    const NginxSettings& settings) {
  // Checked before any port, file or process is made, so a bad header leaves nothing behind.
  for (const http::HttpHeader& header : settings.added_headers) {
    if (!is_plain_value(header.name) || !is_plain_value(header.value))
      return std::unexpected("a header nginx cannot be given literally: " + header.name);
  }
  // Built with new because the constructor is private.
  std::unique_ptr<NginxProxy> proxy(new NginxProxy());
  for (std::size_t i = 0; i < settings.routes.size(); ++i) {
    const std::uint16_t port = free_loopback_port();
    // Returns before nginx starts, so no process needs ending.
    if (port == 0) return std::unexpected("no free loopback port");
    proxy->ports_.push_back(port);
  }
  const std::filesystem::path config = settings.folder / "nginx.conf";
  std::ofstream(config, std::ios::binary | std::ios::trunc)
      << nginx_config(settings, proxy->ports_);

  // -p sets the prefix, -c the config, -e the error log, and "daemon off;" keeps nginx in the
  // foreground, so the child is the master process.
  auto nginx = platform::Processes::system().start(
      {.process = {.program = settings.program,
                   .arguments = {"-p", settings.folder.string(), "-c", config.string(), "-e",
                                 (settings.folder / "error.log").string(), "-g", "daemon off;"}}});
  if (!nginx) return std::unexpected("cannot start " + settings.program.string() + ": " + nginx.error());
  // From here on, any early return destroys the proxy, and its destructor ends nginx.
  proxy->nginx_ = std::move(*nginx);

  const auto deadline = Clock::now() + kStartLimit;
  while (!std::ranges::all_of(proxy->ports_, accepts_connections)) {
    // The poll interval's wait doubles as the pause between probes; a true result is taken as
    // nginx having ended.
    if (proxy->nginx_->wait_for(kPollInterval)) {
      return std::unexpected("nginx ended at start:\n" + read_file(settings.folder / "error.log"));
    }
    if (Clock::now() > deadline) {
      return std::unexpected("nginx did not listen within 10 s:\n" +
                             read_file(settings.folder / "error.log"));
    }
  }
  return proxy;
}

NginxProxy::~NginxProxy() {
  // Runs only when nginx was started.
  if (nginx_) nginx_->end(kStopLimit);
}

}  // namespace orvik::bench
