// Start-up of the program with a real Chromium window on a virtual display: the time from starting
// the process to the window's first request reaching the gate (its entry with the launch ticket),
// and the program's resident memory while idle with the window open. Prints each run and the
// medians. Usage: orvik_startup_bench [RUNS] (default 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "support/background_program.hpp"
#include "support/installation.hpp"
#include "support/real_browser.hpp"
#include "support/standin.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto standin = orvik::testing::Standin::start();
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
    return 1;
  }
  orvik::testing::VirtualDisplay display;
  std::vector<double> first_request_ms;
  std::vector<double> idle_rss_mib;
  for (int run = 0; run < runs; ++run) {
    orvik::testing::Installation installation;
    orvik::testing::use_real_browser(installation, display);
    installation.environment["ASSISTANT_API_TOKEN"] = "bench-workstation-key-0123456789abcdef";
    const auto trace = orvik::testing::trace_file(installation);

    const auto started = Clock::now();
    orvik::testing::BackgroundProgram program(installation.program, {(*standin)->origin()},
                                              installation.environment, {},
                                              installation.dir / "output");
    // Polled every 20 ms at most; the figure is a little late, never early.
    const bool entered = orvik::testing::eventually(
        [&] {
          return orvik::read_file(trace).value_or("").find("gate GET /__orvik/enter") !=
                 std::string::npos;
        },
        60s);
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!entered) {
      std::fprintf(stderr, "run %d: the window never reached the gate\n%s\n%s\n", run + 1,
                   orvik::read_file(installation.dir / "output").value_or("").c_str(),
                   orvik::read_file(trace).value_or("").c_str());
      return 1;
    }
    // Idle with the window open: the page has loaded and polls every few seconds.
    std::this_thread::sleep_for(5s);
    const double rss_mib = static_cast<double>(resident_kib(program.pid())) / 1024.0;
    first_request_ms.push_back(elapsed_ms);
    idle_rss_mib.push_back(rss_mib);
    std::printf("run %d: first request at the gate after %.0f ms, idle resident memory %.1f MiB\n",
                run + 1, elapsed_ms, rss_mib);
    program.kill();
    orvik::testing::close_browser_processes(installation);
  }
  std::printf(
      "median of %d runs: first request at the gate %.0f ms, idle resident memory %.1f MiB\n", runs,
      median(first_request_ms), median(idle_rss_mib));
  return 0;
}
