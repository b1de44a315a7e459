#pragma once

// The system's print spooler, as label printing needs it: the queues, a queue's native resolution,
// the page a queue prints a label of W x H mm on, and one label page printed as a raster of device
// dots, exactly as given (no scaling, no margins added, no colour management).
// On Linux the spooler is CUPS, found the way every CUPS client finds it (CUPS_SERVER, the client
// configuration, else the local scheduler).
// Thread contract: every call is independent and safe from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

struct SpoolerQueue {
  std::string name;
  std::string port;         // where the queue sends its output: the device URI on Linux
  bool is_virtual = false;  // writes to a file, or would ask for one, instead of a printer
  friend bool operator==(const SpoolerQueue&, const SpoolerQueue&) = default;
};

// The page a queue prints on, in its device dots.
struct LabelPage {
  int dpi_x = 0;
  int dpi_y = 0;
  int physical_width = 0;  // the whole sheet
  int physical_height = 0;
  int printable_width = 0;  // the part the device can print on
  int printable_height = 0;
  friend bool operator==(const LabelPage&, const LabelPage&) = default;
};

// The highest resolution, across or down, a label is printed at. A queue that states more is
// refused (kSettingsRefused): a label page at 2400 dpi is 9449 x 6614 dots, and every size in dots
// then stays far inside `int`.
inline constexpr int kMaxDeviceDpi = 2400;

// An image: 8-bit RGB, 3 bytes a pixel, rows top to bottom without padding.
struct LabelRaster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  friend bool operator==(const LabelRaster&, const LabelRaster&) = default;
};

// The size of a printed label in device dots.
struct LabelDots {
  int width = 0;
  int height = 0;
  friend bool operator==(const LabelDots&, const LabelDots&) = default;
};

// The source pixel that the device dot `target` of `target_count` takes when `source_count`
// pixels are scaled by the nearest pixel: the one under the dot's centre. The identity when the
// counts are equal.
[[nodiscard]] int nearest_source(int target, int target_count, int source_count);

struct SpoolerError {
  enum class Kind {
    kQueueNotFound,    // no such queue, or no spooler to ask
    kSettingsRefused,  // the driver did not give the page settings (no driver description, a
                       // resolution or colour format it cannot state)
    kPaperNotTaken,    // the queue does not take a page of the label's size
    kJobNotAccepted,   // the spooler gave no job
    kPageNotStarted,   // the job's document or page could not be started
    kImageNotTaken,    // the spooler did not take the page's dots
    kEndNotConfirmed,  // the spooler did not confirm the end of the document
  };
  Kind kind = Kind::kQueueNotFound;
  std::string detail;  // the spooler's own words, for the trace log; never shown to the operator
};

// Why `image` cannot be printed covering `dots`, if it cannot (kImageNotTaken): an image that does
// not hold width x height x 3 bytes or has a side below 1, or `dots` that are not is_label_dots.
[[nodiscard]] std::optional<SpoolerError> label_raster_problem(const LabelRaster& image,
                                                               LabelDots dots);

// Whether a Windows printer's port makes it ask for a file name instead of printing: "PORTPROMPT:"
// and "FILE:", in any ASCII case.
[[nodiscard]] bool windows_port_asks_for_file(std::string_view port);

// Whether `dots` is a size a label page may have: each side from 1 to the dots of 100 mm at
// kMaxDeviceDpi.
[[nodiscard]] bool is_label_dots(LabelDots dots);

// `image` as the rows of a 24-bit device-independent bitmap: blue, green, red a dot, rows top to
// bottom, each padded with zero bytes to a multiple of 4. Empty when `image` does not hold
// width x height x 3 bytes or a side is not positive.
[[nodiscard]] std::vector<std::uint8_t> bitmap_rows(const LabelRaster& image);

// A queue's label page as the spooler gave it, once: the page a label is checked against and the
// settings it is then printed with come from the same answer of the driver, and a print asks the
// queue for them no second time. Holds what it took of the spooler (a connection, the driver's
// settings) until it is destroyed.
// Thread contract: one thread at a time.
class PreparedLabelPage {
 public:
  PreparedLabelPage() = default;
  virtual ~PreparedLabelPage() = default;
  PreparedLabelPage(const PreparedLabelPage&) = delete;
  PreparedLabelPage& operator=(const PreparedLabelPage&) = delete;

  // The page the queue prints the label on (LabelSpooler::label_page).
  [[nodiscard]] virtual const LabelPage& page() const = 0;

  // Prints `image` on this page (LabelSpooler::print_label): kPaperNotTaken when the queue does not
  // take the label's size, kImageNotTaken when label_raster_problem finds one.
  [[nodiscard]] virtual std::expected<std::int64_t, SpoolerError> print(std::string_view document,
                                                                        const LabelRaster& image,
                                                                        LabelDots dots) = 0;
};

class LabelSpooler {
 public:
  LabelSpooler() = default;
  virtual ~LabelSpooler() = default;
  LabelSpooler(const LabelSpooler&) = delete;
  LabelSpooler& operator=(const LabelSpooler&) = delete;

  // Every queue, in the spooler's order; empty when there is no spooler to ask.
  [[nodiscard]] virtual std::vector<SpoolerQueue> queues() const = 0;

  // The queue's native resolution across the page, in dots per inch.
  [[nodiscard]] virtual std::expected<int, SpoolerError> resolution(
      std::string_view queue) const = 0;

  // Whether the queue takes a custom page of `width_mm` x `height_mm`.
  [[nodiscard]] virtual std::expected<bool, SpoolerError> takes_label_page(
      std::string_view queue, int width_mm, int height_mm) const = 0;

  // The queue's page for a label of `width_mm` x `height_mm`, asked of the driver once, to be
  // checked and printed on.
  [[nodiscard]] virtual std::expected<std::unique_ptr<PreparedLabelPage>, SpoolerError>
  prepare_label_page(std::string_view queue, int width_mm, int height_mm) const = 0;

  // The page the queue prints a label of `width_mm` x `height_mm` on: that custom page when the
  // queue takes it, else the page the queue prints on anyway (its default paper), so that the
  // caller sees what would come out.
  [[nodiscard]] std::expected<LabelPage, SpoolerError> label_page(std::string_view queue,
                                                                  int width_mm,
                                                                  int height_mm) const;

  // Prints `image` as one page of `width_mm` x `height_mm` (a size the queue must take, else
  // kPaperNotTaken) at the queue's resolution, named `document`, its top left corner at the
  // page's, covering `dots` device dots: each dot takes the image's pixel under its centre
  // (nearest_source), so an image of `dots`' own size goes dot for dot. The scaling is done as the
  // page is sent (row by row, or by the system's own stretching), never as a copy of the page at
  // the device's size. A dot is black on a one-bit device when its luminance (ITU-R BT.601
  // weights) is below 128. Returns the spooler's job id. A job that fails after it was made is
  // cancelled. `dots` of a side below 1, or more than 100 mm at kMaxDeviceDpi, is kImageNotTaken.
  // The page is prepared for this print alone (prepare_label_page).
  [[nodiscard]] std::expected<std::int64_t, SpoolerError> print_label(std::string_view queue,
                                                                      std::string_view document,
                                                                      int width_mm, int height_mm,
                                                                      const LabelRaster& image,
                                                                      LabelDots dots) const;

  [[nodiscard]] static const LabelSpooler& system();
};

}  // namespace orvik::platform
