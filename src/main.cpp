#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/startup.hpp"
#include "common/fault_point.hpp"
#include "app/trace_log.hpp"
#include "platform/environment.hpp"
#include "platform/stop_signals.hpp"
#include "platform/thread.hpp"

int main(int argc, char** argv) {
  orvik::name_current_thread("main");
  const auto& environment = orvik::platform::Environment::process();
  orvik::app::start_trace_log(environment);
  // Tests make the program die at a named step, as a kill would.
  if (auto fault = environment.variable("ORVIK_FAULT_POINT")) orvik::arm_fault_point(*fault);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // SIGTERM and SIGINT end the program the way a closed window does. The device id and the
  // self-test answer at once and start no thread, this watch's neither.
  std::stop_source stop;
  const auto line = orvik::app::parse_command_line(arguments);
  std::unique_ptr<orvik::platform::StopSignalWatch> signals;
  if (!line.device_id && !line.self_test) {
    signals = orvik::platform::watch_stop_signals([&stop] { stop.request_stop(); });
  }
  const int code =
      orvik::app::run(arguments, orvik::app::StartupPlatform::system(), stop.get_token());
  signals.reset();
  std::fflush(nullptr);
  return code;
}
