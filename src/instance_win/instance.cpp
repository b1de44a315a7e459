#include "instance_win/instance.hpp"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "gate/gate.hpp"
#include "platform/file_lock.hpp"
#include "window/launch.hpp"

namespace orvik::instance {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr auto kConnectTimeout = 3s;
constexpr auto kAnswerTimeout = 15s;
constexpr auto kRequestTimeout = 2s;
constexpr std::size_t kLongestRequest = 128;
constexpr std::string_view kRequestStart = "open ";
constexpr std::string_view kOpened = "ok\n";
constexpr std::string_view kNotOpened = "no\n";

fs::path port_file(const fs::path& profile) { return profile / "instance.port"; }

// Runs the context until `done` or the time limit; on time-out the socket is closed so that the
// pending operation completes (aborted) before the context is used again.
template <typename Done>
void run_with_limit(net::io_context& context, tcp::socket& socket, std::chrono::seconds limit,
                    const Done& done) {
  context.restart();
  context.run_for(limit);
  if (done()) return;
  boost::system::error_code ignored;
  socket.close(ignored);
  context.restart();
  context.run();
}

bool ask_to_open(std::uint16_t port, std::string_view token) {
  net::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error = net::error::would_block;
  socket.async_connect({net::ip::address_v4::loopback(), port},
                       [&](boost::system::error_code e) { error = e; });
  run_with_limit(context, socket, kConnectTimeout,
                 [&] { return error != net::error::would_block; });
  if (error) return false;

  const std::string request = fmt::format("{}{}\n", kRequestStart, token);
  net::write(socket, net::buffer(request), error);
  if (error) return false;

  std::array<char, kOpened.size()> answer{};
  error = net::error::would_block;
  net::async_read(socket, net::buffer(answer),
                  [&](boost::system::error_code e, std::size_t) { error = e; });
  run_with_limit(context, socket, kAnswerTimeout, [&] { return error != net::error::would_block; });
  return !error && std::string_view(answer.data(), answer.size()) == kOpened;
}

}  // namespace

class HandoverListener {
 public:
  HandoverListener() : acceptor_(context_) {}

  // The error is the system's error text.
  [[nodiscard]] std::expected<std::uint16_t, std::string> bind() {
    boost::system::error_code error;
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    if (acceptor_.open(endpoint.protocol(), error) || acceptor_.bind(endpoint, error) ||
        acceptor_.listen(net::socket_base::max_listen_connections, error)) {
      return std::unexpected(error.message());
    }
    const tcp::endpoint local = acceptor_.local_endpoint(error);
    if (error) return std::unexpected(error.message());
    return local.port();
  }

  // Serves one connection: one read of at most 128 bytes within 2 seconds, then an answer only to a
  // valid request.
  void serve_one(std::string_view token, gate::Gate& gate, const window::WindowLauncher& launcher) {
    tcp::socket socket(context_);
    boost::system::error_code error;
    acceptor_.accept(socket, error);
    if (error) return;

    std::array<char, kLongestRequest> request{};
    std::size_t received = 0;
    error = net::error::would_block;
    socket.async_read_some(net::buffer(request), [&](boost::system::error_code e, std::size_t n) {
      error = e;
      received = n;
    });
    run_with_limit(context_, socket, kRequestTimeout,
                   [&] { return error != net::error::would_block; });
    if (error || !is_valid_handover_request({request.data(), received}, token)) return;

    const bool opened = launcher.launch_window(gate.new_window_url()).has_value();
    net::write(socket, net::buffer(opened ? kOpened : kNotOpened), error);
  }

 private:
  net::io_context context_;
  tcp::acceptor acceptor_;
};

FirstInstance::FirstInstance() = default;
FirstInstance::FirstInstance(FirstInstance&&) noexcept = default;
FirstInstance& FirstInstance::operator=(FirstInstance&&) noexcept = default;
FirstInstance::~FirstInstance() = default;

std::expected<InstanceOutcome, std::string> acquire_instance(const fs::path& profile_directory,
                                                             const platform::FileLocks& locks) {
  auto attempt = locks.try_lock_exclusively(profile_directory / "instance.lock");
  if (!attempt) return std::unexpected(attempt.error());
  if (!attempt->lock) {
    if (auto handed = hand_over(profile_directory); !handed) return std::unexpected(handed.error());
    return HandedOver{};
  }

  FirstInstance first;
  first.lock = std::move(attempt->lock);
  first.listener = std::make_unique<HandoverListener>();
  const auto port = first.listener->bind();
  if (!port) return std::unexpected(fmt::format(fmt::runtime(kCannotPrepareLaunch), port.error()));
  first.token = random_uuid_hex();
  // Replaced whole: a second start reading it at this moment must not see half a line.
  if (auto written =
          replace_file(port_file(profile_directory), fmt::format("{} {}", *port, first.token));
      !written) {
    return std::unexpected(fmt::format(fmt::runtime(kCannotPrepareLaunch), written.error()));
  }
  return first;
}

std::expected<void, std::string> hand_over(const fs::path& profile_directory) {
  const auto unresponsive = std::unexpected(std::string(kInstanceUnresponsive));
  const auto content = read_file(port_file(profile_directory));
  if (!content) return unresponsive;
  const std::string_view text = trim(*content);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return unresponsive;
  const auto port = parse_decimal<std::uint16_t>(text.substr(0, blank));
  if (!port || !ask_to_open(*port, text.substr(blank + 1))) return unresponsive;
  return {};
}

bool is_valid_handover_request(std::string_view request, std::string_view token) {
  if (request.size() < kRequestStart.size() + 1 || !request.starts_with(kRequestStart) ||
      !request.ends_with('\n') || request.size() != token.size() + kRequestStart.size() + 1) {
    return false;
  }
  return constant_time_equals(request.substr(kRequestStart.size(), token.size()), token);
}

void run_instance_listener(FirstInstance instance, std::shared_ptr<gate::Gate> gate,
                           const window::WindowLauncher& launcher) {
  while (true) instance.listener->serve_one(instance.token, *gate, launcher);
}

}  // namespace orvik::instance
