#pragma once

// A pseudo-terminal pair that plays a serial cable: socat's two linked ptys when socat is there
// (port() is one end, the scanner's side writes at the other), else a pty made here (its slave is
// the port, its master the scanner's side). The pair also keeps a plain descriptor of the port's
// end, to look at its queue and line settings without reading from it.

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/temp_dir.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/processes.hpp"

namespace orvik::testing {

class PtyPair {
 public:
  PtyPair() {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const auto port_link = dir_ / "port";
    const auto peer_link = dir_ / "peer";
    auto socat = platform::Processes::system().start(
        {.process = {.program = "socat",
                     .arguments = {"-d", "-d", "pty,raw,echo=0,link=" + port_link.string(),
                                   "pty,raw,echo=0,link=" + peer_link.string()}},
         .output = platform::ChildOutput::file,
         .output_file = dir_ / "socat.log"});
    if (socat) {
      socat_ = std::move(*socat);
      // What a healthy socat needs is far less.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!(fs::exists(port_link) && fs::exists(peer_link)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      port_ = port_link.string();
      peer_.reset(::open(peer_link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    } else {
      int master = -1;
      int slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        peer_.reset(master);
        platform::UniqueFd own_slave(slave);
        termios settings{};
        ::tcgetattr(slave, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(slave, TCSANOW, &settings);
        port_ = ::ttyname(slave);
      }
    }
    if (!port_.empty())
      observer_.reset(::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  [[nodiscard]] bool ready() const { return peer_ && observer_; }
  // The port's name: socat's link to its pty, or the pty's own path.
  [[nodiscard]] const std::string& port() const { return port_; }

  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(peer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Whether the scanner's side can take more bytes within `limit` (the line's buffer is not full).
  [[nodiscard]] bool writable_within(std::chrono::milliseconds limit) const {
    pollfd entry{.fd = peer_.get(), .events = POLLOUT, .revents = 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && (entry.revents & POLLOUT);
  }

  // Bytes waiting at the port's end, seen through a descriptor that is not the port under test.
  [[nodiscard]] int waiting_at_port() const {
    int count = 0;
    return ::ioctl(observer_.get(), FIONREAD, &count) == 0 ? count : -1;
  }

  [[nodiscard]] termios port_settings() const {
    termios settings{};
    EXPECT_EQ(::tcgetattr(observer_.get(), &settings), 0);
    return settings;
  }

  // Closes the scanner's side for good: socat ends, or the pty's master is closed.
  void close_other_end() {
    peer_.reset();
    if (socat_) socat_->kill();
  }

 private:
  TempDir dir_;
  std::unique_ptr<platform::ChildProcess> socat_;
  std::string port_;
  platform::UniqueFd peer_;
  platform::UniqueFd observer_;
};

}  // namespace orvik::testing
