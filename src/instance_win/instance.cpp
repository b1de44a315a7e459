/*
 * Keeps one running instance per profile. acquire_instance either takes the profile's exclusive
 * lock, binds a loopback listener and writes its port with a fresh token to `instance.port`, or,
 * when the lock is held, hand_over reads that file and asks the running instance over TCP to open
 * a window. HandoverListener runs every accept, read, timer and write handler on one io_context on
 * the service's thread. Each accepted connection gets one read and a 2-second deadline, and only a
 * request carrying the token opens a window and gets "ok" or "no". HandoverService owns the
 * FirstInstance, runs the listener on its thread and stops it by posting to the context.
 */
#include "instance_win/instance.hpp"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/thread.hpp"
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
// A request longer than this is cut at this many bytes, so it cannot match any token.
constexpr std::size_t kLongestRequest = 128;
constexpr std::string_view kRequestStart = "open ";
constexpr std::string_view kOpened = "ok\n";
// Same length as kOpened, so ask_to_open's fixed-size read takes either answer whole and tells
// them apart by comparison.
constexpr std::string_view kNotOpened = "no\n";

// Holds "<port> <token>", written by acquire_instance and read by hand_over.
fs::path port_file(const fs::path& profile) { return profile / "instance.port"; }

// Runs the context until `done` or the time limit; on time-out the socket is closed so that the
// pending operation completes (aborted) before the context is used again.
template <typename Done>
void run_with_limit(net::io_context& context, tcp::socket& socket, std::chrono::seconds limit,
                    const Done& done) {
  // restart is needed because a previous run or run_for left the context stopped.
  context.restart();
  context.run_for(limit);
  if (done()) return;
  boost::system::error_code ignored;
  // Closing completes the pending operation with an abort error, and the run that follows executes
  // its handler, so the handler is never left pending and the caller sees an error.
  socket.close(ignored);
  context.restart();
  context.run();
}

bool ask_to_open(std::uint16_t port, std::string_view token) {
  net::io_context context;
  tcp::socket socket(context);
  // would_block marks "handler not yet run"; the done check waits for it to change.
  boost::system::error_code error = net::error::would_block;
  socket.async_connect({net::ip::address_v4::loopback(), port},
                       [&](boost::system::error_code e) { error = e; });
  run_with_limit(context, socket, kConnectTimeout,
                 [&] { return error != net::error::would_block; });
  if (error) return false;

  // The request is "open <token>\n", the only form is_valid_handover_request accepts.
  const std::string request = fmt::format("{}{}\n", kRequestStart, token);
  net::write(socket, net::buffer(request), error);
  if (error) return false;

  std::array<char, kOpened.size()> answer{};
  error = net::error::would_block;
  net::async_read(socket, net::buffer(answer),
                  [&](boost::system::error_code e, std::size_t) { error = e; });
  run_with_limit(context, socket, kAnswerTimeout, [&] { return error != net::error::would_block; });
  // Only "ok\n" counts; "no\n", a time-out or an early close gives false.
  return !error && std::string_view(answer.data(), answer.size()) == kOpened;
}

}  // namespace

// The handover listener: every connection on one I/O context and one thread, each with a read
// limit, at most kHandoverConnectionLimit at once.
class HandoverListener {
 public:
  HandoverListener() : acceptor_(context_), retry_(context_) {}

  // The error is the system's error text.
  [[nodiscard]] std::expected<std::uint16_t, std::string> bind() {
    boost::system::error_code error;
    // Port 0 makes the system choose a free port; only loopback is listened on.
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    // Short-circuits at the first failing step, so `error` holds that step's code.
    if (acceptor_.open(endpoint.protocol(), error) || acceptor_.bind(endpoint, error) ||
        acceptor_.listen(net::socket_base::max_listen_connections, error)) {
      return std::unexpected(error.message());
    }
    const tcp::endpoint local = acceptor_.local_endpoint(error);
    if (error) return std::unexpected(error.message());
    return local.port();
  }

  // Serves until `stop`; runs on the listener's thread.
  void run(std::string token, NewWindowUrl new_window_url, const window::WindowLauncher& launcher,
           platform::ConnectionFilter admit) {
    // Stored before the first accept, so every handler, all on this thread, sees them; run returns
    // once stop has closed the acceptor and all connections.
    token_ = std::move(token);
    new_window_url_ = std::move(new_window_url);
    launcher_ = &launcher;
    admit_ = std::move(admit);
    accept_next();
    context_.run();
  }

  // Any thread: closes the acceptor and every connection; `run` returns once they have ended.
  void stop() {
    // Posting runs the shutdown on the listener's thread, the only thread that touches stopping_
    // and pending_.
    net::post(context_, [this] {
      stopping_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      // Each close makes that connection's read handler run later with an error; its finish then
      // erases from the already cleared vector, which does nothing.
      for (const auto& pending : pending_) close(*pending);
      pending_.clear();
    });
  }

 private:
  struct Pending {
    explicit Pending(net::io_context& context) : socket(context), deadline(context) {}
    tcp::socket socket;
    net::steady_timer deadline;
    std::array<char, kLongestRequest> request{};
    std::size_t received = 0;
  };
  using PendingPtr = std::shared_ptr<Pending>;

  static void close(Pending& pending) {
    boost::system::error_code ignored;
    pending.deadline.cancel();
    pending.socket.close(ignored);
  }

  void accept_next() {
    // Every handler arms the next accept unless stopping; a failed accept waits 10, 20, 40 … ms,
    // capped at 1000 ms, and a success resets the pause to 10 ms.
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (stopping_) return;
      if (error) {
        // Out of descriptors, for example: wait a little longer each time instead of spinning.
        retry_.expires_after(retry_pause_);
        retry_pause_ = std::min<std::chrono::milliseconds>(retry_pause_ * 2, 1s);
        retry_.async_wait([this](boost::system::error_code) {
          if (!stopping_) accept_next();
        });
        return;
      }
      retry_pause_ = 10ms;
      if (admitted(socket)) serve(std::move(socket));
      accept_next();
    });
  }

  // With no filter every connection is served; if either endpoint cannot be read the connection is
  // refused, and the socket closes unanswered as it goes out of scope.
  bool admitted(const tcp::socket& socket) const {
    if (!admit_) return true;
    boost::system::error_code local_error;
    boost::system::error_code remote_error;
    const tcp::endpoint local = socket.local_endpoint(local_error);
    const tcp::endpoint remote = socket.remote_endpoint(remote_error);
    return !local_error && !remote_error &&
           admit_({.local_address = local.address().to_string(),
                   .local_port = local.port(),
                   .remote_address = remote.address().to_string(),
                   .remote_port = remote.port()});
  }

  // One read of at most 128 bytes within 2 seconds, then an answer only to a valid request.
  void serve(tcp::socket socket) {
    // The evicted connection's read handler still holds its Pending, runs with an error and calls
    // finish, whose erase then finds nothing.
    if (pending_.size() >= kHandoverConnectionLimit) {
      // The oldest connection has waited longest for its request: it makes room.
      close(*pending_.front());
      pending_.erase(pending_.begin());
    }
    auto pending = std::make_shared<Pending>(context_);
    pending->socket = std::move(socket);
    pending_.push_back(pending);
    pending->deadline.expires_after(kRequestTimeout);
    // A weak pointer, so the timer does not keep the connection alive; on expiry finish closes the
    // socket, the read completes aborted, and its finish does nothing more.
    pending->deadline.async_wait([this, weak = std::weak_ptr<Pending>(pending)](
                                     boost::system::error_code error) {
      if (error) return;  // cancelled: the request was read or the connection closed
      if (const PendingPtr expired = weak.lock()) finish(expired);
    });
    // A single read_some: a request that arrives in pieces is judged on the first piece alone.
    pending->socket.async_read_some(
        net::buffer(pending->request),
        [this, pending](boost::system::error_code error, std::size_t received) {
          pending->deadline.cancel();
          // While stopping, a completed read is closed unanswered.
          if (error || stopping_) {
            finish(pending);
            return;
          }
          pending->received = received;
          answer(pending);
        });
  }

  void answer(const PendingPtr& pending) {
    const std::string_view request(pending->request.data(), pending->received);
    if (!is_valid_handover_request(request, token_)) {
      finish(pending);
      return;
    }
    // new_window_url_ issues a fresh URL for each accepted request; the launch runs on the
    // listener's thread.
    const bool opened = launcher_->launch_window(new_window_url_()).has_value();
    // Both answers are static string views, so the buffer outlives the write; the captured pointer
    // keeps the socket alive until it completes.
    net::async_write(pending->socket, net::buffer(opened ? kOpened : kNotOpened),
                     [this, pending](boost::system::error_code, std::size_t) { finish(pending); });
  }

  // May run twice for one connection (deadline, then read); closing again and erasing a missing
  // entry are both harmless.
  void finish(const PendingPtr& pending) {
    close(*pending);
    std::erase(pending_, pending);
  }

  net::io_context context_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;

  // The listener's thread only.
  std::chrono::milliseconds retry_pause_ = 10ms;
  bool stopping_ = false;
  std::vector<PendingPtr> pending_;  // oldest first
  std::string token_;
  NewWindowUrl new_window_url_;
  const window::WindowLauncher* launcher_ = nullptr;
  platform::ConnectionFilter admit_;
};

FirstInstance::FirstInstance() = default;
FirstInstance::FirstInstance(FirstInstance&&) noexcept = default;
FirstInstance& FirstInstance::operator=(FirstInstance&&) noexcept = default;
FirstInstance::~FirstInstance() = default;

std::expected<InstanceOutcome, std::string> acquire_instance(const fs::path& profile_directory,
                                                             const platform::FileLocks& locks) {
  auto attempt = locks.try_lock_exclusively(profile_directory / "instance.lock");
  if (!attempt) return std::unexpected(attempt.error());
  // A null lock with no error means another process holds it.
  if (!attempt->lock) {
    if (auto handed = hand_over(profile_directory); !handed) return std::unexpected(handed.error());
    return HandedOver{};
  }

  FirstInstance first;
  first.lock = std::move(attempt->lock);
  // Bound before the port file is written, so a second start reading the file finds a listening
  // port.
  first.listener = std::make_unique<HandoverListener>();
  const auto port = first.listener->bind();
  if (!port) return std::unexpected(fmt::format(fmt::runtime(kCannotPrepareLaunch), port.error()));
  first.token = random_uuid_hex();
  // Replaced whole: a second start reading it at this moment must not see half a line. The token
  // is the user's alone.
  if (auto written = platform::replace_private_file(port_file(profile_directory),
                                                    fmt::format("{} {}", *port, first.token));
      !written) {
    return std::unexpected(fmt::format(fmt::runtime(kCannotPrepareLaunch), written.error()));
  }
  return first;
}

std::expected<void, std::string> hand_over(const fs::path& profile_directory) {
  // Every failure below (no file, no blank, bad port, no answer) gives this one message.
  const auto unresponsive = std::unexpected(std::string(kInstanceUnresponsive));
  const auto content = read_file(port_file(profile_directory));
  if (!content) return unresponsive;
  const std::string_view text = trim(*content);
  // After trimming, "53112 abcd" splits at the first blank into port 53112 and token "abcd".
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return unresponsive;
  const auto port = parse_decimal<std::uint16_t>(text.substr(0, blank));
  if (!port || !ask_to_open(*port, text.substr(blank + 1))) return unresponsive;
  return {};
}

bool is_valid_handover_request(std::string_view request, std::string_view token) {
  // For token "abc" only "open abc\n" passes: 9 bytes = 5 + 3 + 1. The exact-size check makes the
  // substring below exactly the token's length.
  if (request.size() < kRequestStart.size() + 1 || !request.starts_with(kRequestStart) ||
      !request.ends_with('\n') || request.size() != token.size() + kRequestStart.size() + 1) {
    return false;
  }
  // Constant time, so the time taken does not depend on how many leading characters match.
  return constant_time_equals(request.substr(kRequestStart.size(), token.size()), token);
}

HandoverService::HandoverService(FirstInstance instance, NewWindowUrl new_window_url,
                                 const window::WindowLauncher& launcher,
                                 platform::ConnectionFilter admit)
    : instance_(std::move(instance)) {
  // The raw listener pointer stays valid because instance_ owns the listener and stop joins the
  // thread before instance_ is destroyed; the token is copied, leaving instance_ its own.
  thread_ = start_thread("orvik-instance", [listener = instance_.listener.get(),
                                            token = instance_.token,
                                            new_window_url = std::move(new_window_url), &launcher,
                                            admit = std::move(admit)]() mutable {
    listener->run(std::move(token), std::move(new_window_url), launcher, std::move(admit));
  });
}

HandoverService::~HandoverService() { stop(); }

void HandoverService::stop() {
  // A joined thread is no longer joinable, so a second stop returns at once.
  if (!thread_.joinable()) return;
  // stop only posts the shutdown; join waits until run has returned.
  instance_.listener->stop();
  thread_.join();
}

}  // namespace orvik::instance
