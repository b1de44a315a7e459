/*
 * Points an Installation's environment at the system browser on a virtual display, names its trace
 * file, and ends the browser processes that serve its window profile.
 */
#include "support/real_browser.hpp"

#include <string>

#include "platform/browser_discovery.hpp"
#include "support/background_program.hpp"
#include "support/installation.hpp"
#include "support/xvfb.hpp"

namespace orvik::testing {

void use_real_browser(Installation& installation, const VirtualDisplay& display) {
  installation.environment.erase("ASSISTANT_BROWSER");
  installation.environment["DISPLAY"] = display.name();
  installation.environment["ASSISTANT_BROWSER_ARGS"] = std::string(kBrowserArguments);
  installation.environment["ORVIK_TRACE_FILE"] = trace_file(installation).string();
}

std::filesystem::path trace_file(const Installation& installation) {
  return installation.dir / "trace.log";
}

void close_browser_processes(const Installation& installation) {
  // When discovery returns no list, nothing is killed. Otherwise each listed pid is passed to
  // kill_process.
  if (auto running = platform::BrowserDiscovery::system().window_processes(installation.webview()))
    for (const int pid : *running) kill_process(pid);
}

}  // namespace orvik::testing
