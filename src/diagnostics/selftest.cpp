/*
 * Builds the self-test's four-line report and its two-line console text from the given facts, and
 * decides the exit code from three things: the browser list, the certificate store's listing and a
 * probe of the scanner's framer. examine_workstation does all the checking and formatting. Only
 * afterwards does run_self_test write the report file and the console, so neither write can change
 * the outcome.
 */
#include "diagnostics/selftest.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <variant>

#include "common/files.hpp"
#include "platform/certificate_store.hpp"
#include "platform/serial_ports.hpp"
#include "platform/user_output.hpp"
#include "printer/label_printer.hpp"
#include "scanner/framing.hpp"

namespace orvik::diagnostics {
namespace {

// The parser must make exactly the code "test" of "test", CR, LF.
bool parser_works() {
  // The probe carries its CR LF terminator so that the framer has one complete code to emit.
  constexpr std::string_view kProbe = "test\r\n";
  scanner::ScanFramer framer;
  const auto framed =
      framer.frame(std::span(reinterpret_cast<const std::uint8_t*>(kProbe.data()), kProbe.size()));
  // Exactly one framed item is required, and it must be the FramedCode alternative of the variant
  // with the text "test"; any other alternative or count fails the parser check.
  if (framed.size() != 1) return false;
  const auto* code = std::get_if<scanner::FramedCode>(&framed.front());
  return code != nullptr && code->code == "test";
}

struct SelfTestOutcome {
  std::string report;   // the four lines
  std::string console;  // lines 1 and 3
  int exit_code = kSelfTestFailed;
};

SelfTestOutcome examine_workstation(const SelfTestFacts& facts) {
  // Only the first, preferred candidate is reported. An empty list both fails the test and puts
  // the not-found text on the browser line.
  bool complete = !facts.browsers.empty();
  const std::string browser =
      facts.browsers.empty() ? std::string(kBrowserNotFound) : utf8_of(facts.browsers.front());

  std::string certificates;
  // An empty inventory is not a failure: it gives a count of 0. Only a listing error clears
  // complete, and its message goes after the prefix.
  if (const auto store = facts.certificates.inventory()) {
    certificates = fmt::format("сертификатов {}", store->size());
  } else {
    certificates = fmt::format("сертификаты: {}", store.error().message);
    complete = false;
  }

  const bool parser = parser_works();
  // The printer and serial-port counts are only reported. Besides the browser and the store, only
  // the parser result can fail the test.
  complete = complete && parser;
  const std::string scanning =
      fmt::format("сканирование: модуль {}; принтеров {}, последовательных портов {}",
                  parser ? "готов" : "неисправен", facts.printers.list().size(),
                  facts.serial_ports.list().size());

  return SelfTestOutcome{
      .report =
          fmt::format("{}\n{}\n{}\n{}\n", facts.backend_origin, browser, certificates, scanning),
      .console = fmt::format("{}\n{}\n", facts.backend_origin, certificates),
      .exit_code = complete ? kSelfTestPassed : kSelfTestFailed,
  };
}

}  // namespace

int run_self_test(const SelfTestFacts& facts) {
  const SelfTestOutcome outcome = examine_workstation(facts);
  // A report that cannot be written changes nothing: the exit code and the console still tell.
  (void)write_file(facts.report_folder / kSelfTestReport, outcome.report);
  (void)facts.output.write_console(outcome.console);
  return outcome.exit_code;
}

}  // namespace orvik::diagnostics
