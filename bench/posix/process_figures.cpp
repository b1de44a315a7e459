/*
 * Reads another process's figures from /proc/PID: resident memory and thread count from status,
 * the number of entries in fd, and utime plus stime from stat. When any of these cannot be read,
 * the whole result is empty.
 */
#include "process_figures.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace orvik::bench {
namespace {

// The number after `name` in /proc/PID/status, or -1.
long status_value(const std::filesystem::path& status, const std::string& name) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    // The name includes its colon, so only that exact field matches; stol skips the spaces after
    // it, so "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  // Also returned when the file cannot be opened because the process is gone.
  return -1;
}

// utime + stime of /proc/PID/stat, in seconds; -1 when unreadable.
double cpu_seconds_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text;
  std::getline(in, text);
  // The command name may hold spaces; the fields counted here come after its closing parenthesis.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 1));
  std::string field;
  unsigned long ticks = 0;
  // The text after ')' starts at field 3, the state; fields 14 and 15 are summed, and a shorter
  // line leaves ticks short.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoul(field);  // utime, stime
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, 250 ticks give 2.5 seconds.
  return per_second > 0 ? static_cast<double>(ticks) / static_cast<double>(per_second) : -1;
}

}  // namespace

std::optional<ProcessFigures> process_figures(int pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  figures.resident_kib = status_value(folder / "status", "VmRSS:");
  figures.threads = status_value(folder / "status", "Threads:");
  std::error_code error;
  long descriptors = 0;
  // The error_code overloads mean a process that ends mid-count stops the loop instead of
  // throwing; the error then empties the result.
  for (std::filesystem::directory_iterator entry(folder / "fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++descriptors;
  }
  figures.descriptors = descriptors;
  figures.cpu_seconds = cpu_seconds_of(folder / "stat");
  // The descriptor count starts at 0, so only the directory error marks it unreadable.
  if (error || figures.resident_kib < 0 || figures.threads < 0 || figures.cpu_seconds < 0) {
    return std::nullopt;
  }
  return figures;
}

}  // namespace orvik::bench
