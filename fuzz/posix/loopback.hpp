#pragma once

// One exchange over a loopback TCP connection, as a fuzz target drives a server with raw bytes, and
// a loopback port where nothing answers; and the threads of this process by name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::fuzz {

struct LoopbackReply {
  bool connected = false;
  bool timed_out = false;  // the deadline passed before the server closed the connection
  std::string received;    // everything the server sent
};

// Connects to 127.0.0.1:`port`, writes `bytes` (as much as the server takes), ends the sending
// side, and reads until the server closes the connection or `deadline` passes.
[[nodiscard]] LoopbackReply loopback_exchange(std::uint16_t port, std::string_view bytes,
                                              std::chrono::milliseconds deadline);

// A loopback port that refuses every connection at once: bound, never listening, and held so that
// no other socket takes it while this object lives. Port 0 when the system gave none.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// How many threads of this process are named `name` (the system's name of a thread, at most 15
// bytes). A thread counts until it has ended entirely, its thread-local clean-up included.
[[nodiscard]] std::size_t threads_named(std::string_view name);

}  // namespace orvik::fuzz
