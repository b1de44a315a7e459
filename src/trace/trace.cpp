#include "trace/trace.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "common/thread.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

struct TraceSettings {
  std::optional<std::filesystem::path> file;  // nullopt: tracing is off
  Clock::time_point epoch;
};

TraceSettings read_settings() {
  TraceSettings settings{.file = std::nullopt, .epoch = Clock::now()};
  if (auto value = platform::Environment::process().variable("ORVIK_TRACE_FILE")) {
    const std::filesystem::path path(*value);
    if (path.is_absolute()) settings.file = path;
  }
  return settings;
}

}  // namespace

std::string format_trace_line(std::chrono::nanoseconds elapsed, std::string_view thread_name,
                              std::string_view message) {
  const auto millis = (std::chrono::nanoseconds(elapsed).count() + 500'000) / 1'000'000;
  const std::string seconds = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
  return fmt::format("{:>9} [{}] {}\n", seconds, thread_name.empty() ? "-" : thread_name, message);
}

void trace(std::string_view message) {
  static const TraceSettings settings = read_settings();
  if (!settings.file) return;
  const std::string line =
      format_trace_line(Clock::now() - settings.epoch, current_thread_name(), message);
  (void)platform::append_to_file(*settings.file, line);
}

}  // namespace orvik
