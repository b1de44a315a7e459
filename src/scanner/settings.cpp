/*
 * Reads, checks and writes the scanner settings JSON. A missing, unreadable or non-object file
 * yields the defaults. changed_scanner_settings lays a window's change over the current settings,
 * then checks the merged result in a fixed order, so the first failing check names the message. On
 * success it adds "dpi", taken from the chosen printer's resolution or kUnprintedDpi. Saving
 * replaces the file as a private file.
 */
#include "scanner/settings.hpp"

#include <algorithm>
#include <array>

#include "common/files.hpp"
#include "platform/files.hpp"
#include "printer/label_printer.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

// The only names a change may carry. "dpi" is absent, so it can only come from the printer check
// below.
constexpr std::array<std::string_view, 6> kChangeable = {
    "source", "port", "baudrate", "printer", "label_size", "print_required"};
constexpr std::array<int, 8> kBaudRates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

}  // namespace

json default_scanner_settings() {
  return {{"baudrate", 9600},
          {"label_size", "100x70"},
          {"port", ""},
          {"printer", ""},
          {"source", "keyboard"}};
}

json read_scanner_settings(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kSettingsFileName;
  if (!exists_as_regular_file(file)) return default_scanner_settings();
  const auto content = read_file(file);
  // A file that exists but cannot be read counts as absent. The error is not reported.
  if (!content) return default_scanner_settings();
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an
  // object. Valid JSON that is not an object, such as "[1]", also falls back.
  json settings = json::parse(*content, nullptr, false);
  return settings.is_object() ? settings : default_scanner_settings();
}

std::string settings_text(const json& settings, std::string_view member) {
  const auto it = settings.find(member);
  if (it == settings.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A number is written as JSON text: 9600 gives "9600".
  if (it->is_number()) return it->dump();
  return {};
}

std::expected<json, ScannerError> changed_scanner_settings(const json& current, const json& change,
                                                           const PortRule& port_rule,
                                                           const printer::LabelPrinter& printers) {
  if (!change.is_object()) return std::unexpected(request_error(kBadSettings));
  // Every name is checked before anything is merged. One unknown member rejects the whole change,
  // even beside valid ones.
  for (const auto& [name, value] : change.items()) {
    if (std::ranges::find(kChangeable, name) == kChangeable.end()) {
      return std::unexpected(request_error(kBadSettings));
    }
  }
  json merged = current.is_object() ? current : json::object();
  for (const auto& [name, value] : change.items()) merged[name] = value;

  // A missing member comes back as null, which fails the comparison that follows.
  const json source = merged.value("source", json());
  if (source != "serial" && source != "keyboard") return std::unexpected(request_error(kChooseSource));
  // The port is only checked for serial. A keyboard source keeps any port text.
  if (source == "serial" && !port_rule(settings_text(merged, "port"))) {
    return std::unexpected(request_error(kChoosePort));
  }
  const json baud = merged.value("baudrate", json());
  // Only a JSON integer from the list passes. The text "9600" and 9600.0 both fail.
  if (!baud.is_number_integer() ||
      std::ranges::find(kBaudRates, baud.get<std::int64_t>()) == kBaudRates.end()) {
    return std::unexpected(request_error(kChooseBaudRate));
  }
  const json size = merged.value("label_size", json());
  if (size != "100x70" && size != "100x50") return std::unexpected(request_error(kChooseLabelSize));

  int dpi = kUnprintedDpi;
  // Printing is skipped only when the member is the boolean false. A missing member, or the text
  // "false", means printing is required.
  if (merged.value("print_required", json()) != false) {
    const std::string name = settings_text(merged, "printer");
    const auto listed = printers.list();
    // The printer must be listed by name and not be virtual. A listed printer whose resolution
    // fails returns the printer's own error.
    const bool usable = std::ranges::any_of(listed, [&name](const printer::PrinterEntry& entry) {
      return entry.name == name && !entry.is_virtual;
    });
    if (!usable) return std::unexpected(request_error(kChoosePrinter));
    const auto resolution = printers.resolution(name);
    if (!resolution) {
      return std::unexpected(scanner_error_of(resolution.error()));
    }
    dpi = *resolution;
  }
  // Any stored "dpi" is always overwritten.
  merged["dpi"] = dpi;
  return merged;
}

std::expected<void, ScannerError> save_scanner_settings(const std::filesystem::path& folder,
                                                        const json& settings) {
  // Compact, and members come out in key order because nlohmann::json keeps objects sorted.
  // Invalid UTF-8 in a string is replaced rather than thrown on.
  const std::string text =
      settings.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto saved = platform::replace_private_file(folder / kSettingsFileName, text); !saved) {
    return std::unexpected(ScannerError{ScannerError::Kind::kUnavailable, saved.error()});
  }
  return {};
}

}  // namespace orvik::scanner
