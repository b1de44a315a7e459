#pragma once

// Label printing through the system's print spooler: the checks a label passes before it is sent
// (the printer chosen, the label size, the image, the page the driver gives and its resolution,
// at most platform::kMaxDeviceDpi) and the one page that is sent. The spooler and its driver do the
// printing; the image reaches the device dot for dot, scaled only by a whole factor across, and the
// spooler scales it as it sends the page (no copy of the page at the device's size is made).
// Thread contract: any thread may call any operation; the printer keeps no state of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "printer/label_printer.hpp"

namespace orvik::platform {
class LabelSpooler;
}

namespace orvik::printer {

inline constexpr std::string_view kPrinterNotFound = "Принтер не найден на этом рабочем месте.";
inline constexpr std::string_view kResolutionNotSupported =
    "Разрешение этого драйвера не поддержано для этикетки SSCC.";
inline constexpr std::string_view kVirtualPrinter =
    "Этот виртуальный принтер требует выбора файла. Выберите принтер этикеток.";
inline constexpr std::string_view kUnsupportedLabelSize = "Неподдерживаемый размер этикетки.";
inline constexpr std::string_view kBadLabel = "Неверная этикетка.";
inline constexpr std::string_view kSettingsNotConfirmed = "Драйвер не подтвердил настройки этикетки.";
inline constexpr std::string_view kResolutionChanged =
    "Разрешение драйвера изменилось. Выберите принтер в настройках и начните новый сеанс.";
inline constexpr std::string_view kLabelSizeNotTaken =
    "Драйвер принтера не принял размер этикетки. Проверьте размер бумаги в настройках принтера.";
inline constexpr std::string_view kJobNotAccepted = "Принтер не принял задание.";
inline constexpr std::string_view kPageNotStarted = "Не удалось начать страницу этикетки.";
inline constexpr std::string_view kImageNotTaken = "Драйвер не принял изображение этикетки.";
inline constexpr std::string_view kEndNotConfirmed = "Драйвер не подтвердил приём этикетки.";

// "Драйвер не принял размер 100x70 мм. ..." for the label size `label_size`.
[[nodiscard]] std::string paper_not_taken_message(std::string_view label_size);

// The label resolution for a driver of `dpi` dots per inch: the first of 600, 300, 203 and 200
// that is not larger and divides it; none for any other.
[[nodiscard]] std::optional<int> label_resolution(int dpi);

// The printer that prints through `spooler`, which must outlive it.
[[nodiscard]] std::unique_ptr<LabelPrinter> spooler_label_printer(
    const platform::LabelSpooler& spooler);

}  // namespace orvik::printer
