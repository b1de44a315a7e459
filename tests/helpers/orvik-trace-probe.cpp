// Writes trace lines as the program's threads would, so that tests can read the trace file a real
// process produces. Each argument is one step: "TEXT" traces from the main thread, "@NAME:TEXT"
// from a thread of that name ("@:TEXT" from an unnamed one), "!remove" deletes the trace file.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/trace_log.hpp"
#include "platform/environment.hpp"
#include "platform/thread.hpp"
#include "trace/trace.hpp"

int main(int argc, char** argv) {
  orvik::name_current_thread("main");
  orvik::app::start_trace_log(orvik::platform::Environment::process());
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "!remove") {
      std::error_code ignored;
      std::filesystem::remove(std::getenv("ORVIK_TRACE_FILE"), ignored);
    } else if (step.starts_with("@")) {
      const auto colon = step.find(':');
      const std::string name = step.substr(1, colon - 1);
      const std::string text = step.substr(colon + 1);
      orvik::start_thread(name, [text] { orvik::trace(text); }).join();
    } else {
      orvik::trace(step);
    }
  }
  return 0;
}
