#pragma once

// The scanner settings: where scans come from (the keyboard or a serial port, its speed), the label
// printer, its resolution and the label size. Kept in `scanner-settings.json` in the scanner folder
// as compact JSON with its members in alphabetical order. What the file holds is used as it is;
// only a change made from the window is checked.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scanner/scanner_error.hpp"

namespace orvik::printer {
class LabelPrinter;
}

namespace orvik::scanner {

inline constexpr std::string_view kSettingsFileName = "scanner-settings.json";
inline constexpr std::string_view kBadSettings = "Неверные настройки сканера.";
inline constexpr std::string_view kChooseSource = "Выберите клавиатуру или COM-порт.";
inline constexpr std::string_view kChoosePort = "Выберите последовательный порт COM.";
inline constexpr std::string_view kChooseBaudRate = "Выберите скорость COM-порта.";
inline constexpr std::string_view kChooseLabelSize = "Выберите размер этикетки.";
inline constexpr std::string_view kChoosePrinter = "Выберите доступный принтер этикеток.";
inline constexpr int kUnprintedDpi = 203;

// {"baudrate": 9600, "label_size": "100x70", "port": "", "printer": "", "source": "keyboard"}.
[[nodiscard]] nlohmann::json default_scanner_settings();

// The settings file of `folder` when it holds a JSON object, else the defaults.
[[nodiscard]] nlohmann::json read_scanner_settings(const std::filesystem::path& folder);

// A member as text: a string as it is, a number in decimal, anything else "".
[[nodiscard]] std::string settings_text(const nlohmann::json& settings, std::string_view member);

// This platform's rule for a serial port name (the error text is not shown: the settings answer
// with their own message).
using PortRule = std::function<std::expected<void, std::string>(std::string_view)>;

// `current` with the members of `change` set, checked in order (source, port, speed, label size,
// printer), with "dpi" from the printer's resolution (203 when printing is not required).
[[nodiscard]] std::expected<nlohmann::json, ScannerError> changed_scanner_settings(
    const nlohmann::json& current, const nlohmann::json& change, const PortRule& port_rule,
    const printer::LabelPrinter& printers);

// Writes the settings to a new file beside the settings file and renames it over it.
[[nodiscard]] std::expected<void, ScannerError> save_scanner_settings(
    const std::filesystem::path& folder, const nlohmann::json& settings);

}  // namespace orvik::scanner
