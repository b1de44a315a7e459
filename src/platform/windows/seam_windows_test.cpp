// The Windows browser discovery, DPAPI protection and installed software against the real system
// (and, for the window probe, against scripted PowerShell answers).

#include <windows.h>

#include <dpapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "common/random.hpp"
#include "common/text.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/user_data_protection.hpp"
#include "platform/windows/browser_discovery_windows.hpp"
#include "platform/windows/installed_software_windows.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using orvik::testing::FakeEnvironment;
using orvik::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Makes fake executables under three program roots and checks the order in which candidates lists
// them. The Edge under PROGRAMFILES is a folder rather than a file, so only the PROGRAMFILES(X86)
// Edge appears, ahead of the three Chrome copies.
TEST(WindowsBrowserDiscoveryTest, EdgeThenChromeUnderTheProgramFolders) {
  TempDir dir;
  const fs::path edge = L"Microsoft\\Edge\\Application\\msedge.exe";
  const fs::path chrome = L"Google\\Chrome\\Application\\chrome.exe";
  const fs::path programs = dir.path() / "pf";
  const fs::path programs_x86 = dir.path() / "pf86";
  const fs::path local = dir.path() / "local";
  // Each path's parent folders are made first, and dir.write then gets the path relative to the
  // temp dir, such as pf86\Microsoft\Edge\Application\msedge.exe.
  for (const fs::path& file :
       {programs_x86 / edge, programs / chrome, programs_x86 / chrome, local / chrome}) {
    fs::create_directories(file.parent_path());
    dir.write(windows::path_text(fs::relative(file, dir.path())), "exe");
  }
  fs::create_directories(programs / edge);  // a folder of the name is no browser
  const FakeEnvironment environment{{"PROGRAMFILES", windows::path_text(programs)},
                                    {"PROGRAMFILES(X86)", windows::path_text(programs_x86)},
                                    {"LOCALAPPDATA", windows::path_text(local)}};
  const auto discovery = make_browser_discovery(Processes::system());
  EXPECT_EQ(discovery->candidates(environment),
            (std::vector<fs::path>{programs_x86 / edge, programs / chrome, programs_x86 / chrome,
                                   local / chrome}));

  // Not const, because set rewrites single variables between the checks below.
  FakeEnvironment chosen{{"PROGRAMFILES", windows::path_text(programs)},
                         {"PROGRAMFILES(X86)", windows::path_text(programs_x86)},
                         {"LOCALAPPDATA", windows::path_text(local)}};
  // An absolute ASSISTANT_BROWSER that names an existing file goes ahead of every discovered
  // candidate.
  chosen.set("ASSISTANT_BROWSER", windows::path_text(local / chrome));
  EXPECT_EQ(discovery->candidates(chosen).front(), local / chrome);
  chosen.set("ASSISTANT_BROWSER", "chrome.exe");  // not absolute: ignored
  // With the chosen name ignored, the list opens with the PROGRAMFILES(X86) Edge, as in the first
  // check.
  EXPECT_EQ(discovery->candidates(chosen).front(), programs_x86 / edge);
  // An empty LOCALAPPDATA drops the per-user Chrome, so the PROGRAMFILES(X86) Chrome becomes the
  // last candidate.
  chosen.set("LOCALAPPDATA", "");
  EXPECT_EQ(discovery->candidates(chosen).back(), programs_x86 / chrome);
}

// Answers every run with the given result and keeps what it was asked to run.
class ScriptedProcesses final : public Processes {
 public:
  // Every call of run returns a copy of this one answer, whatever launch it is given.
  explicit ScriptedProcesses(std::expected<ProcessResult, std::string> answer)
      : answer_(std::move(answer)) {}

  // run is const in Processes, so runs is mutable to let this fake record each launch.
  std::expected<ProcessResult, std::string> run(const ProcessLaunch& launch) const override {
    runs.push_back(launch);
    return answer_;
  }
  // The other kinds of launch fail, so a probe that reached for them would end in an error.
  std::expected<void, std::string> start_detached(const ProcessLaunch&) const override {
    return std::unexpected("not in this test");
  }
  std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const ChildLaunch&) const override {
    return std::unexpected("not in this test");
  }
  void kill_process(int) const override {}

  mutable std::vector<ProcessLaunch> runs;

 private:
  std::expected<ProcessResult, std::string> answer_;
};

// Six scripted answers cover the window probe. Lines are trimmed of spaces and CR, and blank
// output means no windows. A non-numeric line, a negative id, a nonzero exit code or a failed
// launch each fail the whole probe. Each case also checks the exact PowerShell command line.
TEST(WindowsBrowserDiscoveryTest, TheWindowProbeReadsProcessIdsOnly) {
  using Probe = std::expected<std::vector<int>, std::string>;
  const struct {
    std::string name;
    std::expected<ProcessResult, std::string> answer;
    Probe expected;
  } cases[] = {
      {"two windows", ProcessResult{.exit_code = 0, .standard_output = "4242\r\n 77 \r\n"},
       std::vector<int>{4242, 77}},
      {"none", ProcessResult{.exit_code = 0, .standard_output = "\r\n"}, std::vector<int>{}},
      {"a warning among the ids",
       ProcessResult{.exit_code = 0, .standard_output = "4242\r\nWARNING: slow\r\n"},
       std::unexpected("")},
      {"a negative id", ProcessResult{.exit_code = 0, .standard_output = "-1\r\n"},
       std::unexpected("")},
      {"a failed query", ProcessResult{.exit_code = 1, .standard_output = ""}, std::unexpected("")},
      {"no PowerShell", std::unexpected("not found"), std::unexpected("")},
  };
  // The profile holds non-ASCII letters, so the ORVIK_PROFILE check at the end also covers the
  // wide-to-UTF-8 conversion of path_text.
  const fs::path profile = L"C:\\Users\\\x0410\x0434\x0430\\AppData\\Local\\orvik-chat\\webview";
  for (const auto& c : cases) {
    ScriptedProcesses processes(c.answer);
    const auto probe = make_browser_discovery(processes)->window_processes(profile);
    // Only success or failure is compared here; a failure needs just a non-empty message, not a
    // particular text.
    EXPECT_EQ(probe.has_value(), c.expected.has_value()) << c.name;
    if (probe && c.expected) {
      EXPECT_EQ(*probe, *c.expected) << c.name;
    }
    if (!probe) {
      EXPECT_FALSE(probe.error().empty()) << c.name;
    }
    // Each case, the failing ones included, launches exactly one process and never retries.
    ASSERT_EQ(processes.runs.size(), 1u) << c.name;
    const ProcessLaunch& run = processes.runs.front();
    EXPECT_TRUE(
        equals_ignoring_ascii_case(windows::path_text(run.program.filename()), "powershell.exe"))
        << c.name;
    // Five fixed switches come first, and the script is the sixth and last argument.
    ASSERT_EQ(run.arguments.size(), 6u) << c.name;
    EXPECT_EQ(std::vector<std::string>(run.arguments.begin(), run.arguments.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                        "-Command"}));
    EXPECT_TRUE(run.arguments[5].starts_with("Get-CimInstance Win32_Process")) << c.name;
    // The profile reaches the script through the environment, not inside the command text.
    EXPECT_EQ(run.environment_overrides.at("ORVIK_PROFILE"), windows::path_text(profile));
  }
}

// Copies the characters of text as raw bytes, one byte per char.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The stored form is DPAPI's blob and nothing else: what protect() made opens with the plain call
// and carries the description, and what the plain call made opens with unprotect().
TEST(WindowsUserDataProtectionTest, BlobsAreDpapisOwn) {
  const FakeEnvironment environment;
  const orvik::testing::FakePaths paths;
  const orvik::testing::FakeMachineSource machine;
  // The system protection, given fakes for the environment, paths and machine it asks for.
  const auto protection = UserDataProtection::system(environment, paths, machine);
  const Bytes secret = bytes_of("session-7f3a9c");
  const auto blob = protection->protect(secret, "orvik signer session");
  ASSERT_TRUE(blob.has_value()) << blob.error();

  // DATA_BLOB takes a non-const pointer; CryptUnprotectData only reads its input, so the
  // const_cast leaves blob unchanged.
  DATA_BLOB input{.cbData = static_cast<DWORD>(blob->size()),
                  .pbData = const_cast<BYTE*>(blob->data())};
  DATA_BLOB output{};
  wchar_t* description = nullptr;
  // Opening with no entropy, no prompt and no flags shows that protect() added none of them to the
  // blob.
  ASSERT_TRUE(::CryptUnprotectData(&input, &description, nullptr, nullptr, nullptr, 0, &output));
  EXPECT_EQ(Bytes(output.pbData, output.pbData + output.cbData), secret);
  // The description pointer is guarded, because the comparison must not build a wstring from null.
  EXPECT_EQ(std::wstring(description != nullptr ? description : L""), L"orvik signer session");
  ::LocalFree(output.pbData);
  ::LocalFree(description);

  // The bytes of this text are the secret as they stand; nothing decodes them.
  const Bytes key = bytes_of("dGhpcyBpcyBhIHRlc3Qga2V5IG9mIDMyIGJ5dGVzISE=");
  DATA_BLOB plain{.cbData = static_cast<DWORD>(key.size()),
                  .pbData = const_cast<BYTE*>(key.data())};
  DATA_BLOB sealed{};
  // Sealed with a description unprotect() never sees, to show it accepts any DPAPI blob of this
  // user.
  ASSERT_TRUE(::CryptProtectData(&plain, L"orvik scanner", nullptr, nullptr, nullptr, 0, &sealed));
  const Bytes stored(sealed.pbData, sealed.pbData + sealed.cbData);
  ::LocalFree(sealed.pbData);
  EXPECT_EQ(protection->unprotect(stored), key);

  // Both empty input and bytes that are no blob fail instead of returning data.
  EXPECT_FALSE(protection->unprotect(Bytes{}).has_value());
  EXPECT_FALSE(protection->unprotect(bytes_of("not a blob")).has_value());
}

// An uninstall key of the test's own under HKCU, removed at the end.
class TestUninstallKey {
 public:
  // A random hex id in the key name keeps concurrent or leftover test keys apart. path_ is root_
  // plus \Uninstall, so the destructor removes the entries along with the root.
  TestUninstallKey()
      : root_(L"Software\\orvik-test-" + fs::path(random_uuid_hex()).native()),
        path_(root_ + L"\\Uninstall") {}
  // RegDeleteTreeW removes the root and every entry beneath it; its result is ignored.
  ~TestUninstallKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str()); }
  TestUninstallKey(const TestUninstallKey&) = delete;
  TestUninstallKey& operator=(const TestUninstallKey&) = delete;

  // RegSetKeyValueW creates the entry's subkey when it is missing. The size counts the terminator:
  // "10.9.1" is 6 characters, giving (6 + 1) * 2 = 14 bytes.
  void set(const std::wstring& entry, const wchar_t* name, const std::wstring& value) {
    const std::wstring key = path_ + L"\\" + entry;
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // Stores a 4-byte REG_DWORD, to test values that are not strings.
  void set_number(const std::wstring& entry, const wchar_t* name, DWORD value) {
    const std::wstring key = path_ + L"\\" + entry;
    ASSERT_EQ(
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_DWORD, &value, sizeof value),
        ERROR_SUCCESS);
  }
  [[nodiscard]] const std::wstring& path() const { return path_; }

 private:
  std::wstring root_;
  std::wstring path_;
};

// Only entries with a DisplayName of at most 1024 characters count as programs. A version that is
// not a string is left empty, and Comments is not reported. A missing uninstall key adds no error.
TEST(WindowsInstalledSoftwareTest, ProgramsAreTheUninstallEntriesWithAName) {
  TestUninstallKey key;
  // This wide name must come out as the UTF-8 bytes in the expected list below.
  key.set(L"{A}", L"DisplayName",
          L"\x0410\x0422\x041E\x041B \x0414\x0440\x0430\x0439\x0432\x0435\x0440 10");
  key.set(L"{A}", L"DisplayVersion", L"10.9.1");
  key.set(L"{A}", L"Publisher", L"ATOL");
  key.set(L"{A}", L"Comments", L"fiscal driver");
  key.set(L"{B}", L"DisplayVersion", L"1.0");                 // no name: an update or a component
  key.set(L"{C}", L"DisplayName", std::wstring(1025, L'x'));  // longer than a name can be
  key.set(L"{D}", L"DisplayName", L"ESM");
  key.set_number(L"{D}", L"DisplayVersion", 3);  // not a string
  const auto software = make_installed_software(
      {.uninstall_keys = {{HKEY_CURRENT_USER, L"Software\\orvik-test-missing\\Uninstall", 0},
                          {HKEY_CURRENT_USER, key.path(), 0}}});
  EXPECT_EQ(software->platform_name(), "Windows");
  const ProgramList programs = software->programs();
  // The first uninstall key does not exist, yet the error stays empty.
  EXPECT_EQ(programs.error, "");
  EXPECT_EQ(programs.programs,
            (std::vector<InstalledProgram>{
                {.name = "\xD0\x90\xD0\xA2\xD0\x9E\xD0\x9B \xD0\x94\xD1\x80\xD0\xB0\xD0\xB9\xD0\xB2"
                         "\xD0\xB5\xD1\x80 10",
                 .version = "10.9.1",
                 .publisher = "ATOL"},
                {.name = "ESM"},
            }));
}

// An uninstall key that cannot be read (here one under a handle that is no key) is named in the
// error; the entries of the keys that could be read stay.
TEST(WindowsInstalledSoftwareTest, AKeyThatCannotBeReadKeepsTheOtherKeysEntries) {
  TestUninstallKey key;
  key.set(L"{A}", L"DisplayName", L"ESM");
  key.set(L"{A}", L"DisplayVersion", L"3.1");
  // A handle value that names no open key, so opening beneath it fails.
  HKEY not_a_key = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7654));
  const auto software = make_installed_software(
      {.uninstall_keys = {{not_a_key, L"Software\\Unreadable\\Uninstall", 0},
                          {HKEY_CURRENT_USER, key.path(), 0}}});
  const ProgramList programs = software->programs();
  // The error carries the subkey path of the key that failed.
  EXPECT_NE(programs.error.find("Unreadable"), std::string::npos) << programs.error;
  EXPECT_EQ(programs.programs, (std::vector<InstalledProgram>{{.name = "ESM", .version = "3.1"}}));
}

// Reads the real service manager; every state and start mode must be one of the fixed words below.
TEST(WindowsInstalledSoftwareTest, ServicesInTheWordsOfTheServiceManager) {
  const auto services = InstalledSoftware::system().services();
  ASSERT_TRUE(services.has_value()) << services.error();
  ASSERT_FALSE(services->empty());
  const std::set<std::string> states = {"Running",      "Stopped",          "Start Pending",
                                        "Stop Pending", "Continue Pending", "Pause Pending",
                                        "Paused",       "Unknown"};
  const std::set<std::string> modes = {"Boot", "System", "Auto", "Manual", "Disabled", "Unknown"};
  bool rpc = false;
  for (const InstalledService& service : *services) {
    EXPECT_FALSE(service.name.empty());
    EXPECT_TRUE(states.contains(service.state)) << service.name << ": " << service.state;
    EXPECT_TRUE(modes.contains(service.start_mode)) << service.name << ": " << service.start_mode;
    // Service names are matched without regard to ASCII case.
    rpc = rpc || equals_ignoring_ascii_case(service.name, "RpcSs");
  }
  EXPECT_TRUE(rpc) << "the remote procedure call service is on every Windows";
}

}  // namespace
}  // namespace orvik::platform
