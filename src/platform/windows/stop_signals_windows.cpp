#include "platform/stop_signals.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <thread>

#include "platform/thread.hpp"
#include "platform/windows/windows_text.hpp"
#include "trace/trace.hpp"

namespace orvik::platform {
namespace {

using windows::ScopedHandle;

// The event the console's handler sets; the handler runs on a thread the system starts for it and
// only sets this event, so on_stop always runs on the watch's own thread.
std::atomic<HANDLE> g_stop_event{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (const HANDLE stop = g_stop_event.load(); stop != nullptr) {
        ::SetEvent(stop);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Ctrl+C, Ctrl+Break and the closing of the console (SetConsoleCtrlHandler): what reaches a process
// that has a console, or has attached to its parent's.
class WindowsStopSignalWatch final : public StopSignalWatch {
 public:
  bool start(std::function<void()> on_stop) {
    stop_event_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    wake_event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_event_ || !wake_event_) return false;
    g_stop_event.store(stop_event_.get());
    if (!::SetConsoleCtrlHandler(&on_console_event, TRUE)) {
      g_stop_event.store(nullptr);
      return false;
    }
    handler_set_ = true;
    thread_ =
        start_thread("orvik-signals", [this, on_stop = std::move(on_stop)] { watch(on_stop); });
    return true;
  }

  ~WindowsStopSignalWatch() override {
    if (handler_set_) (void)::SetConsoleCtrlHandler(&on_console_event, FALSE);
    g_stop_event.store(nullptr);
    if (thread_.joinable()) {
      ::SetEvent(wake_event_.get());
      thread_.join();
    }
  }

 private:
  void watch(const std::function<void()>& on_stop) {
    const std::array<HANDLE, 2> events = {stop_event_.get(), wake_event_.get()};
    while (true) {
      const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                                   FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) return;  // woken to end, or the wait failed
      trace("stop requested by the console");
      on_stop();
    }
  }

  ScopedHandle stop_event_;  // auto-reset: one call of on_stop per burst of requests
  ScopedHandle wake_event_;
  bool handler_set_ = false;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<StopSignalWatch> watch_stop_signals(std::function<void()> on_stop) {
  auto watch = std::make_unique<WindowsStopSignalWatch>();
  if (!watch->start(std::move(on_stop))) return nullptr;
  return watch;
}

}  // namespace orvik::platform
