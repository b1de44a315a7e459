#pragma once

// A TCP listener on 127.0.0.1 that keeps what each connection sends until the sender closes it: the
// network port of a printer, for a spooler's socket back-end to send jobs to.
// Thread contract: any thread may ask what was received; one thread of its own accepts and reads
// until the sink is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.hpp"

namespace orvik::testing {

class TcpSink {
 public:
  TcpSink();  // listens on a free port; fails the test when it cannot
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Every connection that has closed, its bytes, in the order they closed.
  [[nodiscard]] std::vector<std::string> received() const;
  // True once `count` connections have closed, within `limit`.
  [[nodiscard]] bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void serve(const std::stop_token& stop);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable Mutex mutex_;
  std::vector<std::string> received_ GUARDED_BY(mutex_);
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// True when this process runs as root (cupsd, for one, needs that).
[[nodiscard]] bool running_as_root();

}  // namespace orvik::testing
