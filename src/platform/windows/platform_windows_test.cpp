// The rules of the Windows implementations alone, against the real system: UTF-16 at the boundary,
// the registry and the computer's name, the lock of a file, files for the user alone, thread names
// and console stop requests. What every platform promises is in platform_contract_test.cpp.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/machine_source.hpp"
#include "platform/paths.hpp"
#include "platform/stop_signals.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/private_security.hpp"
#include "platform/windows/windows_text.hpp"
#include "platform/windows/wine.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::FakeEnvironment;
using orvik::testing::TempDir;

constexpr auto kLimit = 30s;

// Sets a variable of this process (UTF-16) for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

TEST(WindowsTextTest, Utf8AndUtf16RoundTrip) {
  const std::string russian = "\xD0\x90\xD0\xB4\xD0\xB0 \xF0\x9F\x98\x80";  // "Ада 😀"
  const auto wide = windows::to_wide(russian);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, std::wstring(L"\x0410\x0434\x0430 \xD83D\xDE00"));
  EXPECT_EQ(windows::to_utf8(*wide), russian);
  EXPECT_EQ(windows::to_wide(""), std::wstring());
  EXPECT_EQ(windows::to_wide("\xC0\xA0"), std::nullopt);                // over-long
  EXPECT_EQ(windows::to_utf8(std::wstring(L"a\xD800")), std::nullopt);  // unpaired surrogate
  // A device's or a printer's name is handed on whatever it holds.
  EXPECT_EQ(windows::to_utf8_replacing(*wide), russian);
  EXPECT_EQ(windows::to_wide_replacing(russian), *wide);
  EXPECT_EQ(windows::to_wide_replacing("a\xFF"), std::wstring(L"a\xFFFD"));
  EXPECT_EQ(windows::to_utf8_replacing(std::wstring(L"a\xD800")), "a\xEF\xBF\xBD");
  EXPECT_FALSE(windows::error_text(ERROR_ACCESS_DENIED).empty());
  EXPECT_FALSE(windows::error_text(ERROR_ACCESS_DENIED).ends_with("\n"));
}

TEST(WindowsEnvironmentTest, VariablesComeAsUtf8) {
  const ScopedVariable russian(L"ORVIK_TEST_TEXT", L"\x041F\x0440\x043E\x0444\x0438\x043B\x044C");
  const ScopedVariable empty(L"ORVIK_TEST_EMPTY", L"");
  const ScopedVariable broken(L"ORVIK_TEST_BROKEN", L"a\xDC00");
  const std::wstring long_value(5000, L'x');
  const ScopedVariable long_variable(L"ORVIK_TEST_LONG", long_value.c_str());
  const Environment& environment = Environment::process();
  EXPECT_EQ(environment.variable("ORVIK_TEST_TEXT"),
            "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x84\xD0\xB8\xD0\xBB\xD1\x8C");
  EXPECT_EQ(environment.variable("orvik_test_text"), environment.variable("ORVIK_TEST_TEXT"));
  EXPECT_EQ(environment.variable("ORVIK_TEST_EMPTY"), "");
  EXPECT_EQ(environment.variable("ORVIK_TEST_BROKEN"), std::nullopt);
  EXPECT_EQ(environment.variable("ORVIK_TEST_LONG"), std::string(5000, 'x'));
  EXPECT_EQ(environment.variable("ORVIK_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(environment.variable(""), std::nullopt);
  EXPECT_EQ(environment.variable("A=B"), std::nullopt);
}

TEST(WindowsPathsTest, TheExecutableAndTheFolders) {
  const Paths& paths = Paths::system();
  const auto executable = paths.executable_path();
  ASSERT_TRUE(executable.has_value());
  EXPECT_TRUE(executable->is_absolute()) << windows::path_text(*executable);
  EXPECT_EQ(windows::to_utf8(executable->extension().native()).value_or(""), ".exe");
  EXPECT_FALSE(executable->native().starts_with(L"\\\\?\\"));
  EXPECT_TRUE(exists_as_regular_file(*executable));

  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto current = paths.current_directory();
  fs::current_path(before);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(fs::equivalent(*current, dir.path()));

  // The known folder wins over the variable; the variable serves only when the shell cannot tell.
  const auto local = paths.local_app_data(FakeEnvironment{{"LOCALAPPDATA", "C:\\elsewhere"}});
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->is_absolute());
  EXPECT_NE(*local, fs::path(L"C:\\elsewhere"));
}

TEST(WindowsMachineSourceTest, TheComputerNameVariableWinsOverTheSystemsName) {
  const MachineSource& source = MachineSource::system();
  EXPECT_EQ(source.computer_name(FakeEnvironment{{"COMPUTERNAME", "WS-7"}}), "WS-7");
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(name, &size));
  EXPECT_EQ(source.computer_name(FakeEnvironment{{"COMPUTERNAME", ""}}), windows::to_utf8(name));
  EXPECT_EQ(source.computer_name(FakeEnvironment{}), windows::to_utf8(name));
}

TEST(WindowsMachineSourceTest, TheInstallationIdIsTheMachineGuid) {
  wchar_t guid[256] = {};
  DWORD size = sizeof guid;
  const LONG read =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size);
  const auto id = MachineSource::system().installation_id();
  if (read != ERROR_SUCCESS) {
    EXPECT_EQ(id, std::nullopt);
    return;
  }
  EXPECT_EQ(id, windows::to_utf8(guid));
}

// Wine keeps no security descriptor of a file: it turns the one it is given into the file's mode
// bits and shows them as entries again (the user's, the system's for the group bits, and everyone's
// when the mode lets others in).
using windows::runs_under_wine;

struct Entry {
  std::wstring sid;
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
};

struct Security {
  bool is_protected = false;
  std::vector<Entry> entries;
};

Security security_of(const fs::path& path) {
  Security security;
  PACL dacl = nullptr;
  windows::LocalMemory<void> descriptor;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, descriptor.receive()),
            ERROR_SUCCESS)
      << windows::path_text(path);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (descriptor.get() == nullptr ||
      !::GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) {
    return security;
  }
  security.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    windows::LocalMemory<wchar_t> sid_text;
    if (!::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), sid_text.receive())) {
      continue;
    }
    security.entries.push_back({.sid = sid_text.get(),
                                .type = allowed->Header.AceType,
                                .flags = allowed->Header.AceFlags,
                                .mask = allowed->Mask});
  }
  return security;
}

// Protected (nothing inherited), with one entry that allows everything to the current user; under
// Wine, no entry lets everyone, the authenticated users or the machine's users in.
void expect_private(const fs::path& path, bool folder) {
  const std::wstring user = windows::current_user_sid().value_or(L"?");
  const Security security = security_of(path);
  const std::string name = windows::path_text(path);
  if (runs_under_wine()) {
    for (const Entry& entry : security.entries) {
      const bool others =
          entry.sid == L"S-1-1-0" || entry.sid == L"S-1-5-11" || entry.sid == L"S-1-5-32-545";
      EXPECT_FALSE(others && entry.type == ACCESS_ALLOWED_ACE_TYPE && entry.mask != 0)
          << name << ": " << windows::to_utf8(entry.sid).value_or("?") << " is let in";
    }
    return;
  }
  EXPECT_TRUE(security.is_protected) << name;
  ASSERT_EQ(security.entries.size(), 1u) << name;
  const Entry& only = security.entries.front();
  EXPECT_EQ(only.sid, user) << name;
  EXPECT_EQ(only.type, ACCESS_ALLOWED_ACE_TYPE) << name;
  EXPECT_EQ(only.mask & FILE_ALL_ACCESS, FILE_ALL_ACCESS) << name;
  if (folder) {
    EXPECT_EQ(only.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << name;
  }
}

TEST(WindowsFilesTest, PrivateFoldersAndFilesBelongToTheUserAlone) {
  TempDir dir;
  const fs::path folder = dir.path() / L"\x043F\x0440\x043E\x0444\x0438\x043B\x044C" / "inner";
  ASSERT_TRUE(create_private_directories(folder).has_value());
  ASSERT_TRUE(create_private_directories(folder).has_value());  // there already: no error
  expect_private(folder, true);
  expect_private(folder.parent_path(), true);

  const fs::path file = folder / "signer.session";
  ASSERT_TRUE(replace_private_file(file, "first").has_value());
  ASSERT_TRUE(replace_private_file(file, "second").has_value());
  EXPECT_EQ(read_file(file).value_or(""), "second");
  expect_private(file, false);
  ASSERT_TRUE(append_to_file(folder / "trace.log", "one\n"));
  ASSERT_TRUE(append_to_file(folder / "trace.log", "two\n"));
  EXPECT_EQ(read_file(folder / "trace.log").value_or(""), "one\ntwo\n");
  expect_private(folder / "trace.log", false);
  // Nothing of the replacements is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(WindowsFilesTest, FailuresAreErrors) {
  TempDir dir;
  const fs::path file = dir.write("plain", "x");
  const auto under_file = create_private_directories(file / "sub");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_FALSE(under_file.error().empty());
  const auto missing_folder = replace_private_file(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_FALSE(missing_folder.error().empty());
  EXPECT_FALSE(append_to_file(dir.path() / "missing" / "f", "x"));
}

// A file made with a given access list: private only when no entry lets anyone but the user in.
// Wine keeps a file's list as POSIX permission bits: a group's entry comes back as the system's.
TEST(WindowsFilesTest, PrivateMeansOnlyTheUserIsLetIn) {
  TempDir dir;
  const std::wstring user = windows::current_user_sid().value_or(L"?");
  const struct {
    const char* name;
    std::wstring sddl;
    bool is_private;
    bool wine_keeps_it = true;
  } cases[] = {
      {"the user alone", L"D:P(A;;FA;;;" + user + L")", true},
      {"the user and the system", L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)", true},
      {"everyone may read", L"D:P(A;;FA;;;" + user + L")(A;;FR;;;WD)", false},
      {"the machine's users may read", L"D:P(A;;FA;;;" + user + L")(A;;FR;;;BU)", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (runs_under_wine() && !c.wine_keeps_it) continue;
    windows::LocalMemory<void> descriptor;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, descriptor.receive(), nullptr))
        << c.name;
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof attributes,
                                   .lpSecurityDescriptor = descriptor.get(),
                                   .bInheritHandle = FALSE};
    const fs::path file = dir.path() / ("file-" + std::to_string(n++));
    const windows::ScopedHandle made(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes,
                                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(made) << c.name;
    EXPECT_EQ(is_private(file), c.is_private) << c.name;
  }
  EXPECT_FALSE(is_private(dir.path() / "missing").has_value());
}

// What another program (SQLite, for its journals) makes in a private folder with the default
// security inherits the folder's single entry. Wine does not hand entries on to new files.
TEST(WindowsFilesTest, FilesMadeInAPrivateFolderArePrivate) {
  if (runs_under_wine()) GTEST_SKIP() << "wine does not apply inherited entries to new files";
  TempDir dir;
  const fs::path folder = dir.path() / "scanner";
  ASSERT_TRUE(create_private_directories(folder).has_value());
  const fs::path journal = folder / "scanner.sqlite-wal";
  const windows::ScopedHandle made(::CreateFileW(journal.c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(made);
  EXPECT_EQ(is_private(journal), true);
}

TEST(WindowsFileLockTest, OneHolderAtATimeUntilItLetsGo) {
  TempDir dir;
  const fs::path file = dir.path() / "instance.lock";
  const FileLocks& locks = FileLocks::system();
  auto first = locks.try_lock_exclusively(file);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->lock);
  expect_private(file, false);
  // The lock belongs to the handle: another open of the same file, even in this process, is
  // refused.
  auto second = locks.try_lock_exclusively(file);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->lock);
  // The file stays readable and is never truncated.
  first->lock.reset();
  auto third = locks.try_lock_exclusively(file);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(third->lock);

  const auto unopenable = locks.try_lock_exclusively(dir.path() / "missing" / "instance.lock");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_FALSE(unopenable.error().empty());
}

TEST(WindowsThreadNameTest, NamesAndCounts) {
  std::wstring seen;
  std::thread([&] {
    set_os_thread_name("orvik-gate");
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<Get>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) return;
    wchar_t* name = nullptr;
    if (SUCCEEDED(get(::GetCurrentThread(), &name)) && name != nullptr) seen = name;
    ::LocalFree(name);
  }).join();
  if (!seen.empty()) {
    EXPECT_EQ(seen, L"orvik-gate");
  }

  const auto before = process_thread_count();
  ASSERT_TRUE(before.has_value());
  std::atomic<bool> release{false};
  std::thread extra([&] {
    while (!release) std::this_thread::yield();
  });
  EXPECT_EQ(process_thread_count(), *before + 1);
  release = true;
  extra.join();
}

TEST(WindowsStopSignalsTest, ACtrlBreakReachesTheWatch) {
  std::atomic<int> stops{0};
  auto watch = watch_stop_signals([&] { ++stops; });
  ASSERT_TRUE(watch);
  // Ctrl+Break goes to every process of this console; a test run without a console has none.
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "no console to send a Ctrl+Break through";
  }
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (stops == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stops, 1);
  watch.reset();  // the console's default handling is back: nothing to send now
}

}  // namespace
}  // namespace orvik::platform
