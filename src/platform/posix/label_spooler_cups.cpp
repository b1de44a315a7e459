/*
 * Implements LabelSpooler over CUPS. queues() lists printers through an IPP CUPS-Get-Printers
 * request. The other calls find a named queue on a fresh connection with find_queue and read its
 * capabilities with dest_info. prepare_label_page checks whether the queue takes a custom media
 * size and interprets the PPD header for that size or for the default paper. It reports the
 * resulting LabelPage and moves the queue, capabilities and header into a CupsLabelPage. print()
 * then creates a job with a PageSize option, starts one raster document, and streams the header
 * and scaled rows through cupsWriteRequestData before finishing. A failure after the job exists
 * cancels it.
 */
#include "platform/label_spooler.hpp"

#include <cups/cups.h>
#include <cups/raster.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/posix/cups_handles.hpp"
#include "platform/posix/label_page_cups_ppd.hpp"

namespace orvik::platform {
namespace {

using Kind = SpoolerError::Kind;

constexpr const char* kRasterFormat = "application/vnd.cups-raster";

// Device URI schemes that write files rather than drive a printer.
constexpr std::array<std::string_view, 3> kFileSchemes = {"file", "cups-pdf", "cups-brf"};

std::unexpected<SpoolerError> failure(Kind kind, std::string detail) {
  return std::unexpected(SpoolerError{kind, std::move(detail)});
}

std::string last_error() { return cupsLastErrorString(); }

// Compares the scheme before the first colon without regard to case: "FILE:/tmp/out" is a file
// scheme, and a URI with no colon is not.
bool writes_files(std::string_view device_uri) {
  const auto colon = device_uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = to_lower_ascii(device_uri.substr(0, colon));
  for (const auto file_scheme : kFileSchemes) {
    if (scheme == file_scheme) return true;
  }
  return false;
}

// A named queue on a connection of its own.
struct Queue {
  CupsConnection http;
  CupsDest dest;
};

std::expected<Queue, SpoolerError> find_queue(std::string_view name) {
  // An empty name would give the default queue, and a queue name never holds a slash (that would
  // name an instance).
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return failure(Kind::kQueueNotFound, "not a queue name");
  }
  Queue queue{.http = connect_to_spooler()};
  if (!queue.http) return failure(Kind::kQueueNotFound, "no spooler: " + last_error());
  // The copy gives the name the terminating zero that the C call needs.
  queue.dest.reset(cupsGetNamedDest(queue.http.get(), std::string(name).c_str(), nullptr));
  if (!queue.dest) return failure(Kind::kQueueNotFound, last_error());
  return queue;
}

std::expected<CupsDestInfo, SpoolerError> dest_info(const Queue& queue) {
  CupsDestInfo info(cupsCopyDestInfo(queue.http.get(), queue.dest.get()));
  // Capabilities are needed for media checks, defaults and job creation, so failing to get them
  // counts as settings refused.
  if (!info) return failure(Kind::kSettingsRefused, "no queue capabilities: " + last_error());
  return info;
}

// The PWG name of a custom media size, as IPP states it.
std::string custom_media_name(int width_mm, int height_mm) {
  // For 100 by 70 mm this gives "custom_100x70mm_100x70mm", with the size written twice.
  const std::string size = std::to_string(width_mm) + "x" + std::to_string(height_mm) + "mm";
  return "custom_" + size + "_" + size;
}

// The PPD choice of the same size.
std::string custom_page_size(int width_mm, int height_mm) {
  // For 100 by 70 mm this gives "Custom.100x70mm".
  return "Custom." + std::to_string(width_mm) + "x" + std::to_string(height_mm) + "mm";
}

bool takes_page(const Queue& queue, cups_dinfo_t* info, int width_mm, int height_mm) {
  // Non-zero when the queue reports the custom size as supported media.
  return cupsCheckDestSupported(queue.http.get(), queue.dest.get(), info, CUPS_MEDIA,
                                custom_media_name(width_mm, height_mm).c_str()) != 0;
}

// A count of dots as an int, held to int's range whatever the driver states.
int clamp_dots(double dots) {
  // Rounds first and then clamps, so a negative or over-large value cannot overflow the cast: 1e12
  // becomes INT_MAX and -3.6 becomes 0.
  return static_cast<int>(std::clamp(std::round(dots), 0.0, double{INT_MAX}));
}

int dots(float points, unsigned dpi) {
  // Points are 1/72 inch: 288 points at 203 dpi give 288 × 203 / 72 = 812 dots.
  return clamp_dots(static_cast<double>(points) * dpi / 72.0);
}

// The device's dots of one row of `image`, packed as `header` states them; nullopt for a colour
// format the driver may ask for but labels are not printed in.
class RowPacker {
 public:
  // Accepts 1 or 8 bits of white (W, SW) or black (K), or 8 bits of RGB or sRGB in chunked order,
  // meaning the channels are interleaved; any other depth, space or order gives nullopt.
  static std::optional<RowPacker> for_header(const cups_page_header2_t& header) {
    const unsigned bits = header.cupsBitsPerColor;
    const unsigned space = header.cupsColorSpace;
    const bool gray = space == CUPS_CSPACE_W || space == CUPS_CSPACE_SW;
    const bool black = space == CUPS_CSPACE_K;
    const bool rgb = space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB;
    if (bits == 1 && (gray || black)) return RowPacker(Form::kOneBit, black);
    if (bits == 8 && (gray || black)) return RowPacker(Form::kGray, black);
    if (bits == 8 && rgb && header.cupsColorOrder == CUPS_ORDER_CHUNKED) {
      return RowPacker(Form::kRgb, false);
    }
    return std::nullopt;
  }

  // The raster header's bits per pixel for each form; the final return is reached only for a value
  // outside the enum.
  [[nodiscard]] unsigned bits_per_pixel() const {
    switch (form_) {
      case Form::kOneBit:
        return 1;
      case Form::kGray:
        return 8;
      case Form::kRgb:
        return 24;
    }
    return 0;
  }

  // Packs the device row whose dot x takes the pixel columns[x] of the image row `pixels`.
  void pack(const std::uint8_t* pixels, const std::vector<int>& columns, std::string& row) const {
    // Cleared first because the one-bit form only sets bits and never clears them.
    std::fill(row.begin(), row.end(), '\0');
    for (std::size_t x = 0; x < columns.size(); ++x) {
      // Image rows hold 3 bytes per pixel (red, green, blue), so column c starts at byte 3c.
      const std::uint8_t* dot = pixels + static_cast<std::size_t>(columns[x]) * 3;
      if (form_ == Form::kRgb) {
        row[3 * x] = static_cast<char>(dot[0]);
        row[3 * x + 1] = static_cast<char>(dot[1]);
        row[3 * x + 2] = static_cast<char>(dot[2]);
        continue;
      }
      // Integer luma with weights 0.299, 0.587 and 0.114, plus 500 to round: pure red (255, 0, 0)
      // gives (76245 + 500) / 1000 = 76.
      const int luminance = (299 * dot[0] + 587 * dot[1] + 114 * dot[2] + 500) / 1000;
      if (form_ == Form::kGray) {
        // On a K device white (luminance 255) becomes 0; a W device takes the luminance as it is.
        row[x] = static_cast<char>(ink_is_set_bit_ ? 255 - luminance : luminance);
        continue;
      }
      // Bits run most significant first, so dot 10 sets 0x20 in byte 1. A dark dot sets its bit on
      // K devices, and a light dot sets it on W devices.
      const bool dark = luminance < 128;
      if (dark == ink_is_set_bit_) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    }
  }

 private:
  enum class Form { kOneBit, kGray, kRgb };
  RowPacker(Form form, bool ink_is_set_bit) : form_(form), ink_is_set_bit_(ink_is_set_bit) {}
  Form form_;
  bool ink_is_set_bit_;  // the device counts ink (K) rather than light (W, RGB)
};

struct RasterCloser {
  void operator()(cups_raster_t* raster) const { cupsRasterClose(raster); }
};

// An adapter with the signature that cupsRasterOpenIO expects. It sends the bytes as the current
// document's request data and reports them all written on HTTP continue, else -1, so that the
// raster write fails.
ssize_t write_request_data(void* http, unsigned char* bytes, size_t length) {
  const http_status_t status = cupsWriteRequestData(
      static_cast<http_t*>(http), reinterpret_cast<const char*>(bytes), length);
  return status == HTTP_STATUS_CONTINUE ? static_cast<ssize_t>(length) : -1;
}

// Cancels a job that failed after it was made, on a connection of its own: the job's connection
// may be stuck in the middle of a request.
void cancel_job(const Queue& queue, int job_id) {
  // If no connection can be made, the job is left as it is.
  const CupsConnection http = connect_to_spooler();
  if (http) cupsCancelDestJob(http.get(), queue.dest.get(), job_id);
}

// A queue's label page: its connection, its capabilities and the page header its driver
// description gives, asked for once and printed with.
class CupsLabelPage final : public PreparedLabelPage {
 public:
  // Everything prepare_label_page gathered, moved in whole: the queue and capabilities the job is
  // made with, the interpreted header that serves as the template for each print, and the page
  // reported to callers.
  struct Made {
    Queue queue;
    CupsDestInfo info;
    int width_mm = 0;
    int height_mm = 0;
    bool takes_page = false;  // the queue takes the label's own size
    cups_page_header2_t header{};
    LabelPage page;
  };

  explicit CupsLabelPage(Made made) : made_(std::move(made)) {}

  const LabelPage& page() const override { return made_.page; }

  std::expected<std::int64_t, SpoolerError> print(std::string_view document,
                                                  const LabelRaster& image,
                                                  LabelDots dots) override {
    // Image and dot sizes are checked before anything is sent to the spooler.
    if (auto problem = label_raster_problem(image, dots)) {
      return std::unexpected(std::move(*problem));
    }
    // In that case the stored header was built for the queue's own paper, so printing is refused
    // rather than sent at another size.
    if (!made_.takes_page) {
      return failure(Kind::kPaperNotTaken, custom_media_name(made_.width_mm, made_.height_mm));
    }
    const std::string page_size = custom_page_size(made_.width_mm, made_.height_mm);
    // A copy, so that each print starts again from the prepared header.
    cups_page_header2_t header = made_.header;
    const auto packer = RowPacker::for_header(header);
    if (!packer) {
      return failure(Kind::kSettingsRefused, "colour space " +
                                                 std::to_string(header.cupsColorSpace) + " at " +
                                                 std::to_string(header.cupsBitsPerColor) + " bits");
    }
    // The page size in dots is the caller's, not the driver's. Bytes per line round up to whole
    // bytes: 812 dots at 1 bit give (812 + 7) / 8 = 102.
    header.cupsWidth = static_cast<unsigned>(dots.width);
    header.cupsHeight = static_cast<unsigned>(dots.height);
    header.cupsBitsPerPixel = packer->bits_per_pixel();
    header.cupsBytesPerLine = (header.cupsWidth * header.cupsBitsPerPixel + 7) / 8;
    header.NumCopies = 1;

    http_t* http = made_.queue.http.get();
    cups_dest_t* dest = made_.queue.dest.get();
    cups_dinfo_t* info = made_.info.get();
    const std::string title(document);
    cups_option_t* options = nullptr;
    // PageSize is sent with the job so that the driver uses the custom size; the options are freed
    // as soon as the job is made.
    const int option_count = cupsAddOption("PageSize", page_size.c_str(), 0, &options);
    int job_id = 0;
    const ipp_status_t created =
        cupsCreateDestJob(http, dest, info, &job_id, title.c_str(), option_count, options);
    cupsFreeOptions(option_count, options);
    // Any status above OK_CONFLICTING is an error, and a job id that is not positive is also
    // treated as no job.
    if (created > IPP_STATUS_OK_CONFLICTING || job_id <= 0) {
      return failure(Kind::kJobNotAccepted, last_error());
    }

    // Every failure from here on cancels the job first, so that no half-sent job stays queued.
    const auto give_up = [&](Kind kind, std::string detail) {
      cancel_job(made_.queue, job_id);
      return failure(kind, std::move(detail));
    };
    // One CUPS raster document, marked as the job's last.
    if (cupsStartDestDocument(http, dest, info, job_id, title.c_str(), kRasterFormat, 0, nullptr,
                              /*last_document=*/1) != HTTP_STATUS_CONTINUE) {
      return give_up(Kind::kPageNotStarted, last_error());
    }
    {
      // Rows pass through write_request_data straight into the open document; the scope closes the
      // raster, and with it sends its buffer, before the document is finished.
      const std::unique_ptr<cups_raster_t, RasterCloser> raster(
          cupsRasterOpenIO(write_request_data, http, CUPS_RASTER_WRITE));
      if (!raster || !cupsRasterWriteHeader2(raster.get(), &header)) {
        return give_up(Kind::kPageNotStarted, cupsRasterErrorString());
      }
      // The page is scaled as it is sent: one device row at a time, each dot taking the image's
      // pixel under its centre.
      std::vector<int> columns(static_cast<std::size_t>(dots.width));
      for (int x = 0; x < dots.width; ++x) {
        columns[static_cast<std::size_t>(x)] = nearest_source(x, dots.width, image.width);
      }
      const std::size_t image_row = static_cast<std::size_t>(image.width) * 3;
      // One device row, reused for every line.
      std::string row(header.cupsBytesPerLine, '\0');
      for (int y = 0; y < dots.height; ++y) {
        const auto source = static_cast<std::size_t>(nearest_source(y, dots.height, image.height));
        packer->pack(image.rgb.data() + source * image_row, columns, row);
        // A short write means the stream failed, so the job is cancelled.
        if (cupsRasterWritePixels(raster.get(), reinterpret_cast<unsigned char*>(row.data()),
                                  header.cupsBytesPerLine) != header.cupsBytesPerLine) {
          return give_up(Kind::kImageNotTaken, cupsRasterErrorString());
        }
      }
    }  // closing the raster sends what it still buffers
    // Ends the document with the spooler; on success the returned id is the job number.
    if (cupsFinishDestDocument(http, dest, info) > IPP_STATUS_OK_CONFLICTING) {
      return give_up(Kind::kEndNotConfirmed, last_error());
    }
    return job_id;
  }

 private:
  Made made_;
};

class CupsLabelSpooler final : public LabelSpooler {
 public:
  std::vector<SpoolerQueue> queues() const override {
    // Any failure, from having no connection to an error status, gives an empty list rather than
    // an error.
    const CupsConnection http = connect_to_spooler();
    if (!http) return {};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const kAttributes[] = {"printer-name", "device-uri"};
    // Only the name and device URI are requested, which keeps the response small.
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    const IppMessage response(cupsDoRequest(http.get(), request, "/"));  // frees the request
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) return {};

    std::vector<SpoolerQueue> result;
    ipp_attribute_t* attribute = ippFirstAttribute(response.get());
    while (attribute) {
      // Each printer is a run of printer attributes; a separator (no group) ends it.
      if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) {
        attribute = ippNextAttribute(response.get());
        continue;
      }
      SpoolerQueue queue;
      // The inner loop consumes a printer's whole run and leaves attribute past it, so the
      // continue below cannot loop on the same attributes.
      for (; attribute && ippGetGroupTag(attribute) == IPP_TAG_PRINTER;
           attribute = ippNextAttribute(response.get())) {
        const std::string_view name = ippGetName(attribute) ? ippGetName(attribute) : "";
        const char* value = ippGetString(attribute, 0, nullptr);
        if (name == "printer-name" && value) queue.name = value;
        // The device URI is kept as the queue's port.
        if (name == "device-uri" && value) queue.port = value;
      }
      if (queue.name.empty()) continue;
      // A queue whose device writes files is flagged virtual.
      queue.is_virtual = writes_files(queue.port);
      result.push_back(std::move(queue));
    }
    return result;
  }

  std::expected<int, SpoolerError> resolution(std::string_view name) const override {
    auto queue = find_queue(name);
    if (!queue) return std::unexpected(std::move(queue.error()));
    auto info = dest_info(*queue);
    if (!info) return std::unexpected(std::move(info.error()));
    ipp_attribute_t* attribute = cupsFindDestDefault(queue->http.get(), queue->dest.get(),
                                                     info->get(), "printer-resolution");
    // Only a default of resolution type counts.
    if (!attribute || ippGetValueTag(attribute) != IPP_TAG_RESOLUTION) {
      return failure(Kind::kSettingsRefused, "the queue states no default resolution");
    }
    int vertical = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    // The first value's horizontal resolution is used, and the vertical is read but dropped.
    // Per-centimetre values are converted: 80 dots/cm × 2.54 = 203.2, rounded to 203.
    const int across = ippGetResolution(attribute, 0, &vertical, &units);
    if (units == IPP_RES_PER_CM) return static_cast<int>(std::lround(across * 2.54));
    return across;
  }

  std::expected<bool, SpoolerError> takes_label_page(std::string_view name, int width_mm,
                                                     int height_mm) const override {
    auto queue = find_queue(name);
    if (!queue) return std::unexpected(std::move(queue.error()));
    auto info = dest_info(*queue);
    if (!info) return std::unexpected(std::move(info.error()));
    return takes_page(*queue, info->get(), width_mm, height_mm);
  }

  std::expected<std::unique_ptr<PreparedLabelPage>, SpoolerError> prepare_label_page(
      std::string_view name, int width_mm, int height_mm) const override;
};

std::expected<std::unique_ptr<PreparedLabelPage>, SpoolerError>
CupsLabelSpooler::prepare_label_page(std::string_view name, int width_mm, int height_mm) const {
  auto queue = find_queue(name);
  if (!queue) return std::unexpected(std::move(queue.error()));
  auto info = dest_info(*queue);
  if (!info) return std::unexpected(std::move(info.error()));
  // A queue that does not take the size prints on its own paper: that is the page to report.
  const bool takes = takes_page(*queue, info->get(), width_mm, height_mm);
  const std::string page_size = takes ? custom_page_size(width_mm, height_mm) : std::string();
  // The found destination's own name is passed as the queue for the PPD lookup.
  const auto header = interpret_label_page(queue->http.get(), queue->dest->name, page_size);
  if (!header) return failure(Kind::kSettingsRefused, header.error());
  const unsigned dpi_x = header->HWResolution[0];
  const unsigned dpi_y = header->HWResolution[1];
  // Both resolutions must be non-zero and no greater than kMaxDeviceDpi, or the page cannot be
  // worked out.
  if (dpi_x == 0 || dpi_y == 0) return failure(Kind::kSettingsRefused, "no resolution");
  if (dpi_x > kMaxDeviceDpi || dpi_y > kMaxDeviceDpi) {
    return failure(Kind::kSettingsRefused, "a resolution of " + std::to_string(dpi_x) + " x " +
                                               std::to_string(dpi_y) + " dpi");
  }
  // The physical size comes from the paper in points; the printable size comes from the driver's
  // dot counts, held within int.
  const LabelPage page{.dpi_x = static_cast<int>(dpi_x),
                       .dpi_y = static_cast<int>(dpi_y),
                       .physical_width = dots(header->cupsPageSize[0], dpi_x),
                       .physical_height = dots(header->cupsPageSize[1], dpi_y),
                       .printable_width = clamp_dots(header->cupsWidth),
                       .printable_height = clamp_dots(header->cupsHeight)};
  // The queue's connection and capabilities move into the page, so each print reuses them.
  return std::make_unique<CupsLabelPage>(CupsLabelPage::Made{.queue = std::move(*queue),
                                                             .info = std::move(*info),
                                                             .width_mm = width_mm,
                                                             .height_mm = height_mm,
                                                             .takes_page = takes,
                                                             .header = *header,
                                                             .page = page});
}

}  // namespace

const LabelSpooler& LabelSpooler::system() {
  // One process-wide instance, made on first use; it holds no state, and each call opens its own
  // connections.
  static const CupsLabelSpooler spooler;
  return spooler;
}

}  // namespace orvik::platform
