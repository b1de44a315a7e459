/*
 * Tests `run` and `resolve_backend_origin` against fakes. The cases cover origin resolution and
 * `--device-id` output, fatal errors that show one message and exit with `kExitFatal`, profile
 * creation, a full run that opens the window, hands a second start over and ends on stop, and the
 * self-test report. `Machine` builds a temporary home that `LOCALAPPDATA` points into, an
 * executable path, an installation identity and one browser with scripted window probes. It keeps
 * the system's file locks, so the instance lock is real and lives under the temporary home. A run
 * with a zero watch interval ends once the scripted window has closed.
 */
#include "app/startup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "app/machine_identity.hpp"
#include "app/version.hpp"
#include "config/directories.hpp"
#include "common/files.hpp"
#include "config/settings.hpp"
#include "diagnostics/selftest.hpp"
#include "platform/file_lock.hpp"
#include "fakes/fake_certificate_store.hpp"
#include "fakes/fake_label_spooler.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/fake_serial_ports.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/files.hpp"

namespace orvik::app {
namespace {

using namespace orvik::testing;
namespace fs = std::filesystem;

// Each row gives the argument, the `backend.url` content and the built-in origin, and expects
// either the resolved origin or the rule's error message.
TEST(StartupTest, BackendOriginResolution) {
  const struct {
    std::string_view name;
    std::optional<std::string> argument;
    std::optional<std::string> file;  // backend.url content
    std::string_view built_in;
    std::string_view expected;  // origin, or the error message
  } cases[] = {
      {"argument wins", "https://arg.example/", "https://file.example", "https://builtin.example",
       "https://arg.example"},
      {"invalid argument is fatal", "http://remote.example", "https://file.example", "",
       config::kOriginNeedsHttps},
      {"file line", std::nullopt, "# comment\n\nhttps://file.example/\n", "https://builtin.example",
       "https://file.example"},
      {"invalid first line is fatal", std::nullopt, "https://file.example/path\nhttps://ok.example",
       "", config::kOriginNotBare},
      {"comments only fall back to the built-in", std::nullopt, "# a\n#b\n\n",
       " https://builtin.example ", "https://builtin.example"},
      {"built-in is checked", std::nullopt, std::nullopt, "http://builtin.example",
       config::kOriginNeedsHttps},
      {"empty built-in means the stand-in", std::nullopt, std::nullopt, "  ",
       kFallbackBackendOrigin},
  };
  // A fresh directory serves as the settings directory for each case, so no case sees another's
  // file.
  for (const auto& c : cases) {
    TempDir program;
    if (c.file) program.write("backend.url", *c.file);
    const auto origin = resolve_backend_origin(c.argument, program.path(), c.built_in);
    // A value and an error are compared against the same column, so a case that expects an error
    // fails if an origin comes back.
    EXPECT_EQ(origin.has_value() ? *origin : origin.error(), c.expected) << c.name;
  }
}

// A machine on which start-up gets as far as it can.
struct Machine {
  TempDir home;
  FakeEnvironment environment;
  FakePaths paths;
  FakeMachineSource source;
  FakeBrowserDiscovery browsers;
  FakeUserOutput output;
  FakeProcesses processes;
  // Zero makes the window watch poll without pausing between probes.
  std::chrono::milliseconds window_watch_interval{0};

  Machine() {
    environment.set("LOCALAPPDATA", home.path().string());
    paths.executable = home / "bin" / "orvik-assistant";
    source.installation = "machine-guid";
    browsers.browsers = {"/usr/bin/chromium"};
    // No browser before the launch; then the window shows once and is closed.
    browsers.script_probes({std::vector<int>{}, std::vector<int>{4242}});
  }
  StartupPlatform platform() {
    return StartupPlatform{.environment = environment,
                           .paths = paths,
                           .machine = source,
                           .browsers = browsers,
                           .output = output,
                           .processes = processes,
                           .file_locks = platform::FileLocks::system(),
                           .window_watch_interval = window_watch_interval};
  }
  int run(std::vector<std::string> arguments, std::stop_token stop = {}) {
    return app::run(arguments, platform(), std::move(stop));
  }
};

// An invalid origin argument, no browser and a relative profile would each be fatal for a normal
// start. Success here shows that `--device-id` is handled before any of those checks.
TEST(StartupTest, DeviceIdPrintsTheIdentityBeforeAnythingElse) {
  Machine machine;
  machine.browsers.browsers.clear();
  machine.environment.set("ASSISTANT_DESKTOP_PROFILE", "relative");
  EXPECT_EQ(machine.run({"http://not-allowed.example", "--device-id"}), kExitSuccess);
  EXPECT_EQ(machine.output.console,
            machine_identity(machine.source, machine.environment).value() + "\n");
  EXPECT_TRUE(machine.output.messages.empty());
}

// With no console to write to, the identity becomes the one shown message.
TEST(StartupTest, DeviceIdWithoutConsoleShowsTheIdentity) {
  Machine machine;
  machine.output.console_available = false;
  EXPECT_EQ(machine.run({"--device-id"}), kExitSuccess);
  ASSERT_EQ(machine.output.messages.size(), 1u);
  EXPECT_EQ(machine.output.messages[0],
            machine_identity(machine.source, machine.environment).value());
}

TEST(StartupTest, FatalErrorsShowTheirMessageAndExitWithOne) {
  const struct {
    std::string_view name;
    std::function<void(Machine&)> arrange;
    std::vector<std::string> arguments;
    // The single empty row is the profile case, whose text is the platform's own.
    std::string_view message;  // empty: the system's words for making the profile's folder
  } cases[] = {
      {"origin rejected", [](Machine&) {}, {"http://remote.example"}, config::kOriginNeedsHttps},
      {"no browser", [](Machine& m) { m.browsers.browsers.clear(); }, {}, kNoBrowser},
      {"no machine identity",
       [](Machine& m) { m.source.installation = m.source.computer = std::nullopt; },
       {},
       kMachineIdentityUnavailable},
      {"device id without identity",
       [](Machine& m) { m.source.installation = m.source.computer = std::nullopt; },
       {"--device-id"},
       kMachineIdentityUnavailable},
      {"relative profile",
       [](Machine& m) { m.environment.set("ASSISTANT_DESKTOP_PROFILE", "prof/webview"); },
       {},
       config::kProfilePathNotAbsolute},
      {"token too short",
       [](Machine& m) { m.environment.set("ASSISTANT_API_TOKEN", "short"); },
       {},
       config::kTokenTooShort},
      {"profile cannot be created",
       [](Machine& m) {
         // A regular file where a folder is needed makes the profile folder impossible to create.
         m.home.write("file", "x");
         m.environment.set("ASSISTANT_DESKTOP_PROFILE",
                           (m.home / "file" / "p" / "webview").string());
       },
       {},
       ""},
  };
  for (const auto& c : cases) {
    Machine machine;
    c.arrange(machine);
    // The expected text comes from calling the same directory function on the same path, so it
    // matches whatever words the platform uses.
    const std::string message =
        c.message.empty()
            ? platform::create_private_directories(machine.home / "file" / "p").error()
            : std::string(c.message);
    EXPECT_EQ(machine.run(c.arguments), kExitFatal) << c.name;
    ASSERT_EQ(machine.output.messages.size(), 1u) << c.name;
    EXPECT_EQ(machine.output.messages[0], message) << c.name;
    // A fatal error never writes to the console.
    EXPECT_TRUE(machine.output.console.empty()) << c.name;
  }
}

TEST(StartupTest, CreatesTheProfileDirectory) {
  Machine machine;
  const fs::path webview = machine.home / "deep" / "er" / "profile" / "webview";
  machine.environment.set("ASSISTANT_DESKTOP_PROFILE", webview.string());
  // `--e2e` turns on the end-to-end mode. The run ends successfully because the scripted window
  // shows once and closes.
  EXPECT_EQ(machine.run({"--e2e"}), kExitSuccess);
  EXPECT_TRUE(fs::is_directory(webview.parent_path()));
  EXPECT_TRUE(machine.output.messages.empty());
}

// Waits until the program has started `count` processes; false after ten seconds.
bool wait_for_started(const FakeProcesses& processes, std::size_t count) {
  // Polls every five milliseconds, because the processes are started on another thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (processes.started().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(StartupTest, OpensTheWindowHandsASecondStartOverAndEndsOnStop) {
  Machine machine;
  machine.window_watch_interval = std::chrono::milliseconds(5);
  machine.browsers.script_probes({std::vector<int>{}}, std::vector<int>{4242});  // stays open
  std::stop_source stop;
  int first_code = -1;
  // The first run blocks while its window is open, so it runs on its own thread and is ended by
  // the stop source.
  std::jthread first([&] { first_code = machine.run({}, stop.get_token()); });

  ASSERT_TRUE(wait_for_started(machine.processes, 1));
  const platform::ProcessLaunch window = machine.processes.started()[0];
  EXPECT_EQ(window.program, "/usr/bin/chromium");
  // The window's app URL points at the gate on the loopback address.
  EXPECT_TRUE(window.arguments.at(0).starts_with("--app=http://127.0.0.1:"));

  // The first run holds the instance: a second start hands over and its window opens there.
  EXPECT_EQ(machine.run({}), kExitSuccess);
  ASSERT_TRUE(wait_for_started(machine.processes, 2));
  EXPECT_NE(machine.processes.started()[1].arguments[0], window.arguments[0]);

  // A stop ends the first run while its window is open, and it ends well.
  stop.request_stop();
  first.join();
  EXPECT_EQ(first_code, kExitSuccess);
  EXPECT_TRUE(machine.output.messages.empty());

  // Its listener is gone with it: the next start is a first instance again.
  machine.browsers.script_probes({std::vector<int>{}, std::vector<int>{4242}});
  // After the first run has stopped, its lock and listener are gone, so this run starts its own
  // window, the third process in all.
  EXPECT_EQ(machine.run({}), kExitSuccess);
  EXPECT_EQ(machine.processes.started().size(), 3u);
}

TEST(StartupTest, SelfTestReportsOnTheWorkstationAndStartsNothing) {
  const struct {
    std::string_view name;
    std::function<void(Machine&, FakeCertificateStore&)> arrange;
    std::vector<std::string> arguments;
    int exit_code;
    std::string_view browser_line;
    std::string_view certificate_line;
  } cases[] = {
      {"a ready workstation", [](Machine&, FakeCertificateStore&) {}, {"--self-test"}, 0,
       "/usr/bin/chromium", "сертификатов 1"},
      {"no browser", [](Machine& m, FakeCertificateStore&) { m.browsers.browsers.clear(); },
       {"--e2e", "--self-test"}, 1, diagnostics::kBrowserNotFound, "сертификатов 1"},
      {"a store that cannot be listed",
       [](Machine&, FakeCertificateStore& store) {
         // A listing error makes the certificate line carry the store's message, and the exit code
         // becomes 1.
         store.set_inventory(std::unexpected(platform::ComError{"Open: Not a directory", {}, ""}));
       },
       {"--self-test"}, 1, "/usr/bin/chromium", "сертификаты: Open: Not a directory"},
      {"a relative profile is not looked at",
       [](Machine& m, FakeCertificateStore&) {
         m.environment.set("ASSISTANT_DESKTOP_PROFILE", "relative");
       },
       {"--self-test"}, 0, "/usr/bin/chromium", "сертификатов 1"},
  };
  for (const auto& c : cases) {
    Machine machine;
    FakeCertificateStore store;
    // One certificate, one print queue and no serial ports give "сертификатов 1" and the counts in
    // the scanning line.
    store.set_inventory(std::vector<platform::InventoryEntry>{{.thumbprint = "A"}});
    FakeLabelSpooler spooler;
    spooler.add_queue("Zebra", {});
    ListedSerialPorts ports;
    // The report goes into the current directory, which is made here before the run.
    machine.paths.current = machine.home / "started-here";
    fs::create_directories(*machine.paths.current);
    c.arrange(machine, store);
    StartupPlatform platform = machine.platform();
    platform.certificate_store = &store;
    platform.label_spooler = &spooler;
    platform.serial_ports = &ports;

    EXPECT_EQ(app::run(c.arguments, platform), c.exit_code) << c.name;
    // The report has four lines: the fallback origin (no argument, file or built-in is set), the
    // browser line, the certificate line and the scanning line.
    const std::string expected_report =
        fmt::format("{}\n{}\n{}\nсканирование: модуль готов; принтеров 1, последовательных портов 0\n",
                    kFallbackBackendOrigin, c.browser_line, c.certificate_line);
    EXPECT_EQ(read_file(*machine.paths.current / diagnostics::kSelfTestReport).value_or(""),
              expected_report)
        << c.name;
    // Only the origin and certificate lines reach the console; the browser and scanning lines are
    // in the file alone.
    EXPECT_EQ(machine.output.console,
              fmt::format("{}\n{}\n", kFallbackBackendOrigin, c.certificate_line))
        << c.name;
    EXPECT_TRUE(machine.output.messages.empty()) << c.name;
    // No window, no profile (so no instance lock, no gate port), no identity asked for.
    EXPECT_TRUE(machine.processes.started().empty()) << c.name;
    // The folder that a normal start would create under the home stays absent, so no profile was
    // made.
    EXPECT_FALSE(fs::exists(machine.home / "orvik-chat")) << c.name;
  }
}

TEST(StartupTest, SelfTestWithARejectedOriginIsFatal) {
  Machine machine;
  machine.paths.current = machine.home.path();
  // The origin is checked before any report is written, so a rejected origin leaves no report file
  // in the current directory.
  EXPECT_EQ(machine.run({"--self-test", "http://remote.example"}), kExitFatal);
  ASSERT_EQ(machine.output.messages.size(), 1u);
  EXPECT_EQ(machine.output.messages[0], config::kOriginNeedsHttps);
  EXPECT_FALSE(fs::exists(machine.home / diagnostics::kSelfTestReport));
}

TEST(StartupTest, BrowserThatCannotStartIsFatal) {
  Machine machine;
  // Every process start fails with this text, so the window launch fails and its error reaches the
  // user.
  machine.processes.start_error = "No such file or directory";
  EXPECT_EQ(machine.run({}), kExitFatal);
  ASSERT_EQ(machine.output.messages.size(), 1u);
  EXPECT_EQ(machine.output.messages[0],
            "Не удалось открыть окно браузера: No such file or directory");
}

}  // namespace
}  // namespace orvik::app
