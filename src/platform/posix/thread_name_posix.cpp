/*
 * Names the calling thread for the OS, ignoring failure, and counts this process's threads by the
 * entries under /proc/self/task.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvik::platform {

void set_os_thread_name(std::string_view name) {
  const std::string text(name);
  (void)pthread_setname_np(pthread_self(), text.c_str());
}

std::optional<std::size_t> process_thread_count() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  // An error or an empty listing gives nullopt rather than a wrong count.
  if (error || count == 0) return std::nullopt;
  return count;
}

}  // namespace orvik::platform
