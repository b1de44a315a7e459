/*
 * Adapts platform::LabelSpooler to LabelPrinter: the queue list is passed through, a queue's
 * resolution is reduced to a label resolution, and print runs its checks in a fixed order before
 * the spooler prints anything. print looks up the queue by exact name, refuses virtual queues and
 * unknown label sizes, decodes the PNG, then prepares the page once and checks its paper size,
 * resolution bound, width ratio and printable area against the dots the label needs, and finally
 * prints on that same prepared page. Each spooler failure goes through printer_error, which logs
 * the spooler's detail and maps its kind to an operator message.
 */
#include "printer/spooler_printer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "platform/label_spooler.hpp"
#include "printer/label_image.hpp"
#include "trace/trace.hpp"

namespace orvik::printer {
namespace {

using platform::SpoolerError;
using Kind = PrinterError::Kind;

// Labels are always 100 mm wide; only the height follows the label size.
constexpr int kLabelWidthMm = 100;
constexpr double kMmPerInch = 25.4;
// The page's paper may differ from the label by up to 1 mm, about 8 dots at 203 dpi.
constexpr double kPaperToleranceMm = 1.0;
// The target width over the image width must be at least 0.99 and within 0.01 of a whole number:
// 2362 dots over a 1181-pixel image gives 2 and passes, 2362 over 799 gives 2.956 and is refused.
constexpr double kLeastRatio = 0.99;
constexpr double kRatioTolerance = 0.01;
// The printable area may fall up to 5 dots short of the label's dots: 794 printable for 799 dots
// passes, 793 does not.
constexpr int kPrintableSlackDots = 5;

std::unexpected<PrinterError> refuse(Kind kind, std::string_view message) {
  return std::unexpected(PrinterError{kind, std::string(message)});
}

// An exact, case-sensitive match; an empty or any other size has no height.
std::optional<int> label_height_mm(std::string_view label_size) {
  if (label_size == "100x70") return 70;
  if (label_size == "100x50") return 50;
  return std::nullopt;
}

// A spooler's failure as the operator hears it; `label_size` names the paper. The spooler's own words
// go to the trace log.
PrinterError printer_error(const SpoolerError& error, std::string_view label_size) {
  // The kind is logged as its number next to the spooler's detail; the operator gets only the
  // mapped message.
  trace("printer: the spooler failed ({}): {}", static_cast<int>(error.kind), error.detail);
  switch (error.kind) {
    case SpoolerError::Kind::kQueueNotFound:
      return {Kind::kRequest, std::string(kPrinterNotFound)};
    case SpoolerError::Kind::kSettingsRefused:
      return {Kind::kRequest, std::string(kSettingsNotConfirmed)};
    case SpoolerError::Kind::kPaperNotTaken:
      return {Kind::kRequest, paper_not_taken_message(label_size)};
    case SpoolerError::Kind::kJobNotAccepted:
      return {Kind::kUnavailable, std::string(kJobNotAccepted)};
    case SpoolerError::Kind::kPageNotStarted:
      return {Kind::kUnavailable, std::string(kPageNotStarted)};
    case SpoolerError::Kind::kImageNotTaken:
      return {Kind::kUnavailable, std::string(kImageNotTaken)};
    case SpoolerError::Kind::kEndNotConfirmed:
      return {Kind::kUnavailable, std::string(kEndNotConfirmed)};
  }
  // Reached only for a kind value outside the enumerators, which is then reported as the job not
  // accepted.
  return {Kind::kUnavailable, std::string(kJobNotAccepted)};
}

// Rounds half away from zero; for sizes that the resolution bound keeps far inside `int`.
int round_dots(double value) { return static_cast<int>(std::lround(value)); }

// Converts dots to millimetres at `dpi` and compares: 790 dots at 203 dpi are 98.8 mm, 1.2 mm
// short of 100, and fail. The caller makes sure dpi is positive first.
bool size_matches(int dots, int dpi, int millimetres) {
  return std::abs(dots * kMmPerInch / dpi - millimetres) <= kPaperToleranceMm;
}

class SpoolerLabelPrinter final : public LabelPrinter {
 public:
  explicit SpoolerLabelPrinter(const platform::LabelSpooler& spooler) : spooler_(spooler) {}

  std::vector<PrinterEntry> list() const override {
    std::vector<PrinterEntry> printers;
    for (auto& queue : spooler_.queues()) {
      printers.push_back(PrinterEntry{.name = std::move(queue.name),
                                      .port = std::move(queue.port),
                                      .is_virtual = queue.is_virtual});
    }
    return printers;
  }

  // A missing queue is reported as such; every other spooler failure, and a driver resolution that
  // none of the label resolutions divides (250 dpi, say), reads as an unsupported resolution.
  std::expected<int, PrinterError> resolution(std::string_view name) const override {
    const auto dpi = spooler_.resolution(name);
    if (!dpi) {
      if (dpi.error().kind == SpoolerError::Kind::kQueueNotFound) {
        return refuse(Kind::kRequest, kPrinterNotFound);
      }
      return refuse(Kind::kRequest, kResolutionNotSupported);
    }
    const auto resolution = label_resolution(*dpi);
    if (!resolution) return refuse(Kind::kRequest, kResolutionNotSupported);
    return *resolution;
  }

  std::expected<std::int64_t, PrinterError> print(std::span<const std::uint8_t> png,
                                                  std::string_view name,
                                                  std::string_view label_size,
                                                  std::string_view document) const override {
    // The queues are fetched afresh so that an absent or virtual name is refused before the
    // spooler is asked for a page.
    const auto queues = spooler_.queues();
    const auto queue = std::ranges::find(queues, name, &platform::SpoolerQueue::name);
    if (queue == queues.end()) return refuse(Kind::kRequest, kPrinterNotFound);
    if (queue->is_virtual) return refuse(Kind::kRequest, kVirtualPrinter);

    const auto height_mm = label_height_mm(label_size);
    if (!height_mm) return refuse(Kind::kRequest, kUnsupportedLabelSize);

    // Decoding before the page is prepared keeps a bad or oversized PNG from reaching the spooler
    // at all.
    const auto image = decode_label_png(png);  // composited over white
    if (!image) return refuse(Kind::kRequest, kBadLabel);

    // The page is asked of the queue once: the label is checked against it and printed on it.
    auto prepared = spooler_.prepare_label_page(name, kLabelWidthMm, *height_mm);
    if (!prepared) return std::unexpected(printer_error(prepared.error(), label_size));
    const platform::LabelPage& page = (*prepared)->page();
    // A non-positive dpi is refused here, before size_matches divides by it.
    if (page.dpi_x <= 0 || page.dpi_y <= 0 ||
        !size_matches(page.physical_width, page.dpi_x, kLabelWidthMm) ||
        !size_matches(page.physical_height, page.dpi_y, *height_mm)) {
      return refuse(Kind::kRequest, paper_not_taken_message(label_size));
    }
    // Beyond it a label's dots would run into the billions: no label printer works so finely.
    if (page.dpi_x > platform::kMaxDeviceDpi || page.dpi_y > platform::kMaxDeviceDpi) {
      return refuse(Kind::kRequest, kResolutionNotSupported);
    }

    // Both at most 100 mm at kMaxDeviceDpi: 9449 dots.
    const platform::LabelDots target{.width = round_dots(page.dpi_x * kLabelWidthMm / kMmPerInch),
                                     .height = round_dots(page.dpi_y * *height_mm / kMmPerInch)};
    // Only the width must be a whole multiple of the image; the height is left to the spooler's
    // nearest-pixel stretch. At 203 dpi a 799-pixel label gives a ratio of exactly 1.
    const double ratio = static_cast<double>(target.width) / image->width;
    if (ratio < kLeastRatio || std::abs(ratio - std::round(ratio)) > kRatioTolerance) {
      return refuse(Kind::kRequest, kResolutionChanged);
    }
    // Widened to 64 bits so adding the slack to a printable size near the int limit cannot
    // overflow.
    if (std::int64_t{page.printable_width} + kPrintableSlackDots < target.width ||
        std::int64_t{page.printable_height} + kPrintableSlackDots < target.height) {
      return refuse(Kind::kRequest, kLabelSizeNotTaken);
    }

    // The spooler scales the image to the page's dots as it sends the page.
    const auto job = (*prepared)->print(document, *image, target);
    if (!job) return std::unexpected(printer_error(job.error(), label_size));
    return *job;
  }

 private:
  // Not owned: the spooler must outlive this printer.
  const platform::LabelSpooler& spooler_;
};

}  // namespace

std::string paper_not_taken_message(std::string_view label_size) {
  return fmt::format(
      "Драйвер не принял размер {} мм. Укажите этот размер бумаги в настройках принтера. "
      "Задание не отправлено.",
      label_size);
}

// 600 is tried first, so 1200 gives 600 and 900 gives 300, while 406 passes over 600 and 300 to
// 203. Zero and negative values fail the first condition for every candidate.
std::optional<int> label_resolution(int dpi) {
  for (const int resolution : {600, 300, 203, 200}) {
    if (resolution <= dpi && dpi % resolution == 0) return resolution;
  }
  return std::nullopt;
}

std::unique_ptr<LabelPrinter> spooler_label_printer(const platform::LabelSpooler& spooler) {
  return std::make_unique<SpoolerLabelPrinter>(spooler);
}

}  // namespace orvik::printer
