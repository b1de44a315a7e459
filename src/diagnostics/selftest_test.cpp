/*
 * Tests run_self_test against fakes. A Workstation fixture holds a certificate store, a label
 * spooler, serial ports, a console output and a temporary folder, runs the self-test through a
 * spooler-backed label printer and reads the report back. A table of cases tweaks the fixture
 * before each run and checks the exit code, all four report lines, the console text and that no
 * user message appears. Further tests cover replacing an older report, a folder that cannot be
 * written to and a process without a console.
 */
#include "diagnostics/selftest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/files.hpp"
#include "fakes/fake_certificate_store.hpp"
#include "fakes/fake_label_spooler.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/fake_serial_ports.hpp"
#include "fakes/temp_dir.hpp"
#include "printer/spooler_printer.hpp"

namespace orvik::diagnostics {
namespace {

using namespace orvik::testing;

// A workstation the self-test looks at: one browser, two certificates (one without a key), two
// printers (one virtual), three serial ports.
struct Workstation {
  // Two candidates are given, and the expected browser line names only the first, which checks
  // that the preferred one is taken.
  std::vector<std::filesystem::path> browsers = {"/usr/bin/chromium", "/opt/other"};
  FakeCertificateStore store;
  FakeLabelSpooler spooler;
  ListedSerialPorts ports;
  FakeUserOutput output;
  TempDir folder;

  Workstation() {
    // Certificate B has no key and is not valid now, yet the expected line counts 2, so every
    // inventory entry is counted whatever its flags.
    store.set_inventory(std::vector<platform::InventoryEntry>{
        {.thumbprint = "A", .has_private_key = true, .valid_now = true},
        {.thumbprint = "B", .has_private_key = false, .valid_now = false}});
    spooler.add_queue("Zebra", {});
    // The virtual queue still counts: the expected scanning line says 2 printers.
    spooler.add_queue("PDF", {.is_virtual = true});
    ports.ports = {{.name = "/dev/ttyUSB0"}, {.name = "/dev/ttyACM0"}, {.name = "/dev/ttyS0"}};
  }

  int run() {
    // Built at each run, after the case's arrange step, so removed queues show up. It lives until
    // run_self_test returns, because SelfTestFacts holds only a reference to it.
    const auto printers = printer::spooler_label_printer(spooler);
    return run_self_test(SelfTestFacts{.backend_origin = "https://backend.example",
                                       .browsers = browsers,
                                       .certificates = store,
                                       .printers = *printers,
                                       .serial_ports = ports,
                                       .report_folder = folder.path(),
                                       .output = output});
  }
  [[nodiscard]] std::string report() const {
    // A missing report file turns into a fixed text, so the comparison fails visibly instead of
    // throwing.
    return read_file(folder / kSelfTestReport).value_or("(no report)");
  }
};

TEST(SelfTestTest, ReportLinesAndExitCodes) {
  const struct {
    std::string_view name;
    std::function<void(Workstation&)> arrange;
    std::string browser_line;
    std::string certificate_line;
    std::string scanning_line;
    int exit_code;
  } cases[] = {
      {"everything there", [](Workstation&) {}, "/usr/bin/chromium", "сертификатов 2",
       "сканирование: модуль готов; принтеров 2, последовательных портов 3", kSelfTestPassed},
      {"an empty store still passes",
       [](Workstation& w) { w.store.set_inventory(std::vector<platform::InventoryEntry>{}); },
       "/usr/bin/chromium", "сертификатов 0",
       "сканирование: модуль готов; принтеров 2, последовательных портов 3", kSelfTestPassed},
      {"no browser", [](Workstation& w) { w.browsers.clear(); }, "браузер не найден",
       "сертификатов 2", "сканирование: модуль готов; принтеров 2, последовательных портов 3",
       kSelfTestFailed},
      {"a store that cannot be listed",
       [](Workstation& w) {
         // The error's message must appear verbatim after the certificate prefix, and the test
         // must fail.
         w.store.set_inventory(std::unexpected(platform::ComError{"Open: denied", {}, ""}));
       },
       "/usr/bin/chromium", "сертификаты: Open: denied",
       "сканирование: модуль готов; принтеров 2, последовательных портов 3", kSelfTestFailed},
      {"no printers and no ports",
       [](Workstation& w) {
         w.spooler.remove_queue("Zebra");
         w.spooler.remove_queue("PDF");
         w.ports.ports.clear();
       },
       "/usr/bin/chromium", "сертификатов 2",
       "сканирование: модуль готов; принтеров 0, последовательных портов 0", kSelfTestPassed},
  };
  // Each case gets a fresh Workstation, so its temporary folder, fakes and captured console never
  // carry over from an earlier case.
  for (const auto& c : cases) {
    Workstation workstation;
    c.arrange(workstation);
    EXPECT_EQ(workstation.run(), c.exit_code) << c.name;
    EXPECT_EQ(workstation.report(), "https://backend.example\n" + c.browser_line + "\n" +
                                        c.certificate_line + "\n" + c.scanning_line + "\n")
        << c.name;
    EXPECT_EQ(workstation.output.console, "https://backend.example\n" + c.certificate_line + "\n")
        << c.name;
    // The self-test reports only through the console and the file and never raises a user message,
    // even when it fails.
    EXPECT_TRUE(workstation.output.messages.empty()) << c.name;
  }
}

TEST(SelfTestTest, ReplacesAnEarlierReportAndToleratesAFolderItCannotWriteTo) {
  Workstation workstation;
  // The older report has five line feeds. Exactly four after the run shows that the file was
  // replaced, not partly overwritten.
  workstation.folder.write(std::string(kSelfTestReport),
                           "an older report that was much longer\n\n\n\n\n");
  EXPECT_EQ(workstation.run(), kSelfTestPassed);
  EXPECT_TRUE(workstation.report().starts_with("https://backend.example\n/usr/bin/chromium\n"));
  EXPECT_EQ(std::ranges::count(workstation.report(), '\n'), 4);

  Workstation nowhere;
  // A plain file is made and then used as the report folder, so writing the report must fail. The
  // exit code and the console output are expected unchanged.
  nowhere.folder.write("file", "");
  const auto printers = printer::spooler_label_printer(nowhere.spooler);
  EXPECT_EQ(run_self_test(SelfTestFacts{.backend_origin = "https://backend.example",
                                        .browsers = nowhere.browsers,
                                        .certificates = nowhere.store,
                                        .printers = *printers,
                                        .serial_ports = nowhere.ports,
                                        .report_folder = nowhere.folder / "file",
                                        .output = nowhere.output}),
            kSelfTestPassed);
  EXPECT_EQ(nowhere.output.console, "https://backend.example\nсертификатов 2\n");
}

TEST(SelfTestTest, WithoutAConsoleNothingIsShown) {
  Workstation workstation;
  // Without a console the console text stays empty, and nothing is shown through messages instead.
  workstation.output.console_available = false;
  EXPECT_EQ(workstation.run(), kSelfTestPassed);
  EXPECT_TRUE(workstation.output.console.empty());
  EXPECT_TRUE(workstation.output.messages.empty());
}

}  // namespace
}  // namespace orvik::diagnostics
