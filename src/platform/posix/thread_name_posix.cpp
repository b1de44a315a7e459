#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace orvik::platform {

void set_os_thread_name(std::string_view name) {
  const std::string text(name);
  (void)pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace orvik::platform
