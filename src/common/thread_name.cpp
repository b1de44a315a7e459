/*
 * Keeps each thread's full name in a thread_local string and derives the shorter name for the
 * operating system from any name.
 */
#include "common/thread_name.hpp"

#include <utility>

namespace orvik {
namespace {

thread_local std::string t_thread_name;

constexpr std::size_t kOsNameLimit = 15;

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr std::string_view kPrefix = "orvik-";
  if (name.size() > kOsNameLimit && name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (name.size() <= kOsNameLimit) return std::string(name);
  std::size_t cut = kOsNameLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

const std::string& current_thread_name() { return t_thread_name; }

}  // namespace orvik
