#include "nginx_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A socket descriptor closed at the end of its scope.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the system reports free on 127.0.0.1 at the moment of asking; 0 when none was given.
std::uint16_t free_loopback_port() {
  Socket socket;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  if (socket.fd() < 0 ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  Socket socket;
  const sockaddr_in address = loopback(port);
  return socket.fd() >= 0 &&
         ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True for a value nginx takes literally inside double quotes.
bool is_plain_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    return c == '"' || c == '\\' || c == '$' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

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
  for (std::size_t i = 0; i < settings.routes.size() && i < ports.size(); ++i) {
    const NginxRoute& route = settings.routes[i];
    out << fmt::format(
        "  server {{\n"
        "    listen 127.0.0.1:{};\n"
        "    location / {{\n"
        "      proxy_pass {};\n"
        "      proxy_http_version 1.0;\n"
        "      proxy_set_header Cookie \"\";\n",
        ports[i], route.upstream_origin);
    for (const http::HttpHeader& header : settings.added_headers) {
      out << fmt::format("      proxy_set_header {} \"{}\";\n", header.name, header.value);
    }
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
    out << "    }\n  }\n";
  }
  out << "}\n";
  return out.str();
}

std::expected<std::unique_ptr<NginxProxy>, std::string> NginxProxy::start(
    const NginxSettings& settings) {
  for (const http::HttpHeader& header : settings.added_headers) {
    if (!is_plain_value(header.name) || !is_plain_value(header.value))
      return std::unexpected("a header nginx cannot be given literally: " + header.name);
  }
  std::unique_ptr<NginxProxy> proxy(new NginxProxy());
  for (std::size_t i = 0; i < settings.routes.size(); ++i) {
    const std::uint16_t port = free_loopback_port();
    if (port == 0) return std::unexpected("no free loopback port");
    proxy->ports_.push_back(port);
  }
  const std::filesystem::path config = settings.folder / "nginx.conf";
  std::ofstream(config, std::ios::binary | std::ios::trunc)
      << nginx_config(settings, proxy->ports_);

  std::vector<std::string> arguments = {settings.program.string(),
                                        "-p",
                                        settings.folder.string(),
                                        "-c",
                                        config.string(),
                                        "-e",
                                        (settings.folder / "error.log").string(),
                                        "-g",
                                        "daemon off;"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return std::unexpected("cannot start " + settings.program.string());
  proxy->pid_ = pid;

  const auto deadline = Clock::now() + kStartLimit;
  while (!std::ranges::all_of(proxy->ports_, accepts_connections)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      proxy->pid_ = -1;
      return std::unexpected("nginx ended at start:\n" + read_file(settings.folder / "error.log"));
    }
    if (Clock::now() > deadline) {
      return std::unexpected("nginx did not listen within 10 s:\n" +
                             read_file(settings.folder / "error.log"));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return proxy;
}

NginxProxy::~NginxProxy() { stop(); }

void NginxProxy::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
}

}  // namespace orvik::bench
