#include "platform/windows/browser_discovery_windows.hpp"

#include <windows.h>

#include <array>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/processes.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kEdge = L"Microsoft\\Edge\\Application\\msedge.exe";
constexpr std::wstring_view kChrome = L"Google\\Chrome\\Application\\chrome.exe";

// The main browser processes (helpers carry "--type=") whose command line names the folder in
// ORVIK_PROFILE, compared without regard to case, one process id a line: Win32_Process through
// CIM, the documented way to read another process's command line (reading it out of the process's
// memory depends on undocumented layouts, and needs more access than a process of another session
// grants).
constexpr std::string_view kWindowQuery =
    "Get-CimInstance Win32_Process -ErrorAction Stop -Filter \"Name='msedge.exe' OR "
    "Name='chrome.exe'\" | Where-Object { $_.CommandLine -and "
    "$_.CommandLine.IndexOf($env:ORVIK_PROFILE, [StringComparison]::OrdinalIgnoreCase) -ge 0 -and "
    "$_.CommandLine.IndexOf('--type=') -lt 0 } | ForEach-Object { $_.ProcessId }";

fs::path folder_of(const Environment& environment, const char* variable,
                   std::wstring_view fallback) {
  if (const auto value = environment.variable(variable); value && !value->empty()) {
    if (const auto wide = windows::to_wide(*value)) return fs::path(*wide);
  }
  return fs::path(std::wstring(fallback));
}

// Windows PowerShell from the system folder, never one found on PATH.
fs::path powershell_path() {
  std::wstring system_folder(MAX_PATH, L'\0');
  const UINT length =
      ::GetSystemDirectoryW(system_folder.data(), static_cast<UINT>(system_folder.size()));
  if (length == 0 || length >= system_folder.size()) return fs::path(L"powershell.exe");
  system_folder.resize(length);
  return fs::path(system_folder) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

class WindowsBrowserDiscovery final : public BrowserDiscovery {
 public:
  explicit WindowsBrowserDiscovery(const Processes& processes) : processes_(processes) {}

  // ASSISTANT_BROWSER (an absolute path, for tests and unusual installs), then Edge and Chrome
  // under the program folders, then a Chrome installed for the user alone.
  std::vector<fs::path> candidates(const Environment& environment) const override {
    std::vector<fs::path> paths;
    if (const auto chosen = environment.variable("ASSISTANT_BROWSER")) {
      if (const auto wide = windows::to_wide(*chosen); wide && fs::path(*wide).is_absolute()) {
        paths.emplace_back(*wide);
      }
    }
    const fs::path program_files = folder_of(environment, "PROGRAMFILES", L"C:\\Program Files");
    const fs::path program_files_x86 =
        folder_of(environment, "PROGRAMFILES(X86)", L"C:\\Program Files (x86)");
    paths.push_back(program_files / kEdge);
    paths.push_back(program_files_x86 / kEdge);
    paths.push_back(program_files / kChrome);
    paths.push_back(program_files_x86 / kChrome);
    if (const auto local = environment.variable("LOCALAPPDATA"); local && !local->empty()) {
      if (const auto wide = windows::to_wide(*local)) paths.push_back(fs::path(*wide) / kChrome);
    }
    std::vector<fs::path> found;
    for (const fs::path& path : paths) {
      if (exists_as_regular_file(path)) found.push_back(path);
    }
    return found;
  }

  // PowerShell run hidden with ORVIK_PROFILE set; no answer when it cannot run, fails, or prints
  // anything but process ids.
  std::expected<std::vector<int>, std::string> window_processes(
      const fs::path& profile_folder) const override {
    const auto result = processes_.run({
        .program = powershell_path(),
        .arguments = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                      std::string(kWindowQuery)},
        .environment_overrides = {{"ORVIK_PROFILE", windows::path_text(profile_folder)}},
    });
    if (!result) return std::unexpected("the process query cannot run: " + result.error());
    if (result->exit_code != 0) {
      return std::unexpected("the process query ended with " + std::to_string(result->exit_code));
    }
    return parse_process_ids(result->standard_output);
  }

 private:
  // One decimal process id a line, blanks around it ignored; empty lines are skipped.
  static std::expected<std::vector<int>, std::string> parse_process_ids(std::string_view output) {
    std::vector<int> ids;
    while (!output.empty()) {
      const auto end = output.find('\n');
      const std::string_view line = trim(output.substr(0, end));
      output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
      if (line.empty()) continue;
      const auto id = parse_decimal<int>(line);
      if (!id || *id <= 0) return std::unexpected("the process query printed other text");
      ids.push_back(*id);
    }
    return ids;
  }

  const Processes& processes_;
};

}  // namespace

const BrowserDiscovery& BrowserDiscovery::system() {
  static const WindowsBrowserDiscovery discovery(Processes::system());
  return discovery;
}

std::unique_ptr<BrowserDiscovery> make_browser_discovery(const Processes& processes) {
  return std::make_unique<WindowsBrowserDiscovery>(processes);
}

}  // namespace orvik::platform
