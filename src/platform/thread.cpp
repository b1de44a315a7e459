#include "platform/thread.hpp"

#include <exception>
#include <utility>

#include "common/thread_name.hpp"
#include "platform/thread_name.hpp"
#include "trace/trace.hpp"

namespace orvik {
namespace {

// The entry of every thread: names it, runs the body and keeps what escapes inside the thread.
void run_body(std::string name, std::move_only_function<void(std::stop_token)>& body,
              std::stop_token stop) {
  name_current_thread(std::move(name));
  try {
    body(std::move(stop));
  } catch (const std::exception&) {
    // The exception's text may come from a library that saw a request: only its type is traced.
    trace("thread ended by an exception");
  } catch (...) {
    trace("thread ended by an unknown exception");
  }
}

}  // namespace

std::jthread start_thread(std::string name, std::move_only_function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](
                          std::stop_token stop) mutable { run_body(std::move(name), body, stop); });
}

std::jthread start_thread(std::string name, std::move_only_function<void()> body) {
  return start_thread(std::move(name),
                      [body = std::move(body)](std::stop_token) mutable { body(); });
}

void name_current_thread(std::string name) {
  if (!name.empty()) platform::set_os_thread_name(os_thread_name(name));
  set_current_thread_name(std::move(name));
}

}  // namespace orvik
