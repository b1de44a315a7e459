#pragma once

// The program's window in the system's Chromium on a virtual display instead of the fake browser,
// as the window tests and the start-up bench run it.

#include <filesystem>
#include <string_view>

namespace orvik::testing {

struct Installation;
class VirtualDisplay;

// Chromium as root in a container: no sandbox, no GPU, and nothing reaching outside hosts.
inline constexpr std::string_view kBrowserArguments =
    "--no-sandbox --disable-gpu --disable-dev-shm-usage --disable-background-networking "
    "--disable-component-update --disable-sync --no-default-browser-check --password-store=basic "
    "--host-resolver-rules=\"MAP * ~NOTFOUND , EXCLUDE 127.0.0.1\"";

// Sets `installation`'s environment so that the program opens its window in the system's browser
// with kBrowserArguments on `display`, and writes its trace to trace_file(installation).
void use_real_browser(Installation& installation, const VirtualDisplay& display);

// The program's trace file under use_real_browser().
[[nodiscard]] std::filesystem::path trace_file(const Installation& installation);

// Ends every browser process that serves `installation`'s window profile.
void close_browser_processes(const Installation& installation);

}  // namespace orvik::testing
