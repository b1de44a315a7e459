#pragma once

// The Windows browser discovery over given processes, for tests; BrowserDiscovery::system() is the
// same over Processes::system().
//
// Candidates: ASSISTANT_BROWSER (an absolute path), then msedge.exe under PROGRAMFILES and
// PROGRAMFILES(X86), chrome.exe under the same two, then chrome.exe under LOCALAPPDATA (only when
// that is set and not empty); "C:\Program Files" and "C:\Program Files (x86)" stand in for unset
// program folders; only regular files count. The window probe runs Windows PowerShell
// (-NoProfile -NonInteractive -WindowStyle Hidden -Command and the CIM query of Win32_Process) with
// ORVIK_PROFILE set to the profile folder, and reads one process id a line from its output: an
// error when PowerShell cannot run, ends with a code other than 0, or prints anything else.

#include <memory>

#include "platform/browser_discovery.hpp"
#include "platform/processes.hpp"

namespace orvik::platform {

// `processes` outlives the discovery.
[[nodiscard]] std::unique_ptr<BrowserDiscovery> make_browser_discovery(const Processes& processes);

}  // namespace orvik::platform
