/*
 * Turns SIGTERM and SIGINT into a callback through a self-pipe. The handler only writes a byte to
 * a pipe. A dedicated thread polls that pipe together with a wake pipe, drains the signal bytes
 * and runs on_stop on its own thread. Destruction restores the default handlers, detaches the
 * handler from the pipe, then wakes and joins the thread.
 */
#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "platform/posix/unique_fd.hpp"
#include "platform/thread.hpp"
#include "trace/trace.hpp"

namespace orvik::platform {
namespace {

constexpr std::array kStopSignals = {SIGTERM, SIGINT};

// The write end of the watch's pipe; the handler may only touch async-signal-safe things.
volatile sig_atomic_t g_signal_pipe = -1;

void on_signal(int) {
  // errno is saved and restored so the interrupted code does not see the handler's write change
  // it.
  const int saved = errno;
  const char byte = 1;
  if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  // Non-blocking ends keep the handler's write from stalling on a full pipe and let the drain loop
  // stop at EAGAIN.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

class PosixStopSignalWatch final : public StopSignalWatch {
 public:
  bool start(std::function<void()> on_stop) {
    if (!make_pipe(signal_read_, signal_write_) || !make_pipe(wake_read_, wake_write_)) {
      return false;
    }
    // The pipe is published before any handler is installed, so the first signal already has
    // somewhere to write.
    g_signal_pipe = signal_write_.get();
    struct sigaction action = {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals) {
      if (::sigaction(signal, &action, nullptr) != 0) return false;
    }
    thread_ = start_thread("orvik-signals", [this, on_stop = std::move(on_stop)] {
      watch(on_stop);
    });
    return true;
  }

  ~PosixStopSignalWatch() override {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) (void)::sigaction(signal, &action, nullptr);
    g_signal_pipe = -1;
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!::write(wake_write_.get(), &byte, 1);
      thread_.join();
    }
  }

 private:
  void watch(const std::function<void()>& on_stop) {
    while (true) {
      std::array<pollfd, 2> fds = {pollfd{.fd = signal_read_.get(), .events = POLLIN},
                                   pollfd{.fd = wake_read_.get(), .events = POLLIN}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A wake request ends the thread even when signal bytes are pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char bytes[16];
        // Signals that arrive together collapse into one on_stop call.
        while (::read(signal_read_.get(), bytes, sizeof bytes) > 0) {
        }
        trace("stop requested by a signal");
        on_stop();
      }
    }
  }

  UniqueFd signal_read_;
  UniqueFd signal_write_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<StopSignalWatch> watch_stop_signals(std::function<void()> on_stop) {
  auto watch = std::make_unique<PosixStopSignalWatch>();
  if (!watch->start(std::move(on_stop))) return nullptr;
  return watch;
}

}  // namespace orvik::platform
