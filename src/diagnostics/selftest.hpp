#pragma once

// The self-test (`--self-test`): a quick offline look at the workstation's readiness (the browser,
// the certificates, the scanner's parser, the printers and the serial ports) that writes a
// four-line report and ends the program with a code that says whether something essential is
// missing. It starts nothing: no gate, no window, no thread.
//
// The report, each line ended by a line feed, written to `remote-self-test.txt` in the current
// folder (replacing an earlier one; a failed write is ignored):
//   1. the backend origin;
//   2. the browser the program would use, or "браузер не найден";
//   3. "сертификатов N" (every certificate of the store), or "сертификаты: ERROR" when the store
//      cannot be listed;
//   4. "сканирование: модуль готов|неисправен; принтеров N, последовательных портов M".
// Lines 1 and 3 also go to the console of the process that started the program, when it has one.
// Thread contract: runs on the main thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {
class CertificateStore;
class SerialPorts;
class UserOutput;
}  // namespace orvik::platform
namespace orvik::printer {
class LabelPrinter;
}

namespace orvik::diagnostics {

inline constexpr std::string_view kSelfTestReport = "remote-self-test.txt";
inline constexpr std::string_view kBrowserNotFound = "браузер не найден";

// The exit codes: everything essential is there, or something is missing (no browser, a store that
// cannot be listed, a scanner parser that does not work).
inline constexpr int kSelfTestPassed = 0;
inline constexpr int kSelfTestFailed = 1;

struct SelfTestFacts {
  std::string backend_origin;
  // The browser candidates, preferred first.
  std::vector<std::filesystem::path> browsers;
  const platform::CertificateStore& certificates;
  const printer::LabelPrinter& printers;
  const platform::SerialPorts& serial_ports;
  // The folder the program was started in; the report goes there.
  std::filesystem::path report_folder;
  platform::UserOutput& output;
};

// Runs the self-test: the report written, the console told, the exit code returned.
[[nodiscard]] int run_self_test(const SelfTestFacts& facts);

}  // namespace orvik::diagnostics
