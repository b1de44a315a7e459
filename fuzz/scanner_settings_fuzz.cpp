// The scanner settings a window sends (JSON, read as the gate reads a body), checked against the
// settings in force (the defaults, or a serial scanner printing on the label queue) with a machine
// of one serial port and one label queue of 300 dpi behind the system printing's checks. A change
// that passes gives settings that pass the same checks again, unchanged.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "printer/spooler_printer.hpp"
#include "scanner/settings.hpp"
#include "support/check.hpp"
#include "support/fixed_machine.hpp"

using namespace orvik;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kChangeable = {"source",  "port",       "baudrate",
                                                         "printer", "label_size", "print_required"};

void check_accepted(const json& current, const json& change, const json& changed,
                    const scanner::PortRule& rule, const printer::LabelPrinter& printers) {
  for (const auto& [name, value] : change.items()) {
    fuzz::check(std::ranges::find(kChangeable, name) != kChangeable.end(),
                "only the six changeable members are taken");
    fuzz::check(changed.at(name) == value, "a changed member is set as sent");
  }
  for (const auto& [name, value] : current.items()) {
    if (!change.contains(name) && name != "dpi") {
      fuzz::check(changed.at(name) == value, "a member not sent stays");
    }
  }
  const json& source = changed.at("source");
  fuzz::check(source == "keyboard" || source == "serial", "the source is the keyboard or serial");
  if (source == "serial") {
    fuzz::check(changed.at("port") == fuzz::kFuzzSerialPort, "a serial source names a port that passes");
  }
  fuzz::check(changed.at("label_size") == "100x70" || changed.at("label_size") == "100x50",
              "the label size is one of the two");
  const json& dpi = changed.at("dpi");
  if (changed.value("print_required", json()) == false) {
    fuzz::check(dpi == scanner::kUnprintedDpi, "without printing the resolution is 203");
  } else {
    fuzz::check(dpi == 300 && changed.at("printer") == fuzz::kFuzzLabelQueue,
                "printing goes to the label queue at its resolution");
  }
  // What passed passes again, to the same settings.
  json again_change = changed;
  again_change.erase("dpi");
  for (auto it = again_change.begin(); it != again_change.end();) {
    if (std::ranges::find(kChangeable, it.key()) == kChangeable.end()) {
      it = again_change.erase(it);
    } else {
      ++it;
    }
  }
  const auto again = scanner::changed_scanner_settings(changed, again_change, rule, printers);
  fuzz::check(again.has_value() && *again == changed, "accepted settings are accepted again as they are");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json change = json::parse(fuzz::text_of(data, size), nullptr, /*allow_exceptions=*/false);
  if (change.is_discarded()) return 0;

  static const fuzz::FixedSerialPorts ports;
  static const fuzz::MemorySpooler spooler(300);
  static const auto printers = printer::spooler_label_printer(spooler);
  static const scanner::PortRule rule = [](std::string_view name) {
    return ports.check_port_name(name);
  };
  static const json stored_serial = {{"baudrate", 115200},      {"dpi", 300},
                                     {"label_size", "100x50"},  {"port", fuzz::kFuzzSerialPort},
                                     {"printer", fuzz::kFuzzLabelQueue}, {"source", "serial"}};
  for (const json& current : {scanner::default_scanner_settings(), stored_serial}) {
    const auto changed = scanner::changed_scanner_settings(current, change, rule, *printers);
    if (changed) {
      check_accepted(current, change, *changed, rule, *printers);
    } else {
      fuzz::check(!changed.error().message.empty(), "a refusal says why");
    }
  }
  return 0;
}
