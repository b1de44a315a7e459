/*
 * Prints one label image as a one-page job on a Windows printer queue through the spooler and GDI,
 * and lists the queues. Each label operation starts at open_label_device: the queue name is
 * checked and converted, the printer opened, the driver's settings set to a portrait page of the
 * label's size, and a device context made on those settings. WindowsLabelPage keeps that device
 * with the page its context reports; print() checks image and page first, then runs StartDoc,
 * StartPage, StretchDIBits, EndPage and EndDoc in that order, and DocumentGuard aborts the
 * document on any early return. takes_label_page builds the same device only to check its page.
 */
#include "platform/label_spooler.hpp"

// clang-format off
#include <windows.h>
#include <winspool.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

using Kind = SpoolerError::Kind;

// Dots become millimetres through 25.4 mm per inch; a page within 1 mm of the label matches, e.g.
// at 203 dpi a 50 mm side is 399.6 dots, and 400 dots gives 50.04 mm.
constexpr double kMmPerInch = 25.4;
constexpr double kPaperToleranceMm = 1.0;

std::unexpected<SpoolerError> failure(Kind kind, std::string detail) {
  return std::unexpected(SpoolerError{kind, std::move(detail)});
}

// Reads GetLastError at once, so each failure text is built right after the failing call, before
// any other call can change the error.
std::string last_error_text() { return windows::error_text(::GetLastError()); }

// These deleters let unique_ptr release a printer handle, a device context and the calloc'd
// settings on every return path, each with the function matching how it was made; unique_ptr never
// calls them on a null pointer.
struct ClosePrinterHandle {
  void operator()(HANDLE printer) const { ::ClosePrinter(printer); }
};
using Printer = std::unique_ptr<void, ClosePrinterHandle>;

struct DeleteDeviceContext {
  void operator()(HDC dc) const { ::DeleteDC(dc); }
};
using DeviceContext = std::unique_ptr<std::remove_pointer_t<HDC>, DeleteDeviceContext>;

struct FreeDeviceMode {
  void operator()(DEVMODEW* mode) const { std::free(mode); }
};
using DeviceMode = std::unique_ptr<DEVMODEW, FreeDeviceMode>;

// A printer's name as the spooler calls take it; empty names and names with a NUL are no printer
// (an empty name would mean the default printer to some calls).
std::optional<std::wstring> printer_name(std::string_view name) {
  // The NUL check is on the UTF-8 text; the conversion replaces invalid sequences, so odd text
  // still gives a name, and an empty result is refused as well.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::wstring wide = windows::to_wide_replacing(name);
  if (wide.empty()) return std::nullopt;
  return wide;
}

// OpenPrinterW and DocumentPropertiesW take the name as a non-const pointer, hence the mutable
// std::wstring reference here and in label_settings.
std::expected<Printer, SpoolerError> open_printer(std::wstring& name) {
  HANDLE handle = nullptr;
  // A reported success without a handle is treated like a failure, so a Printer never holds null.
  if (!::OpenPrinterW(name.data(), &handle, nullptr) || handle == nullptr) {
    return failure(Kind::kQueueNotFound, "OpenPrinter: " + last_error_text());
  }
  return Printer(handle);
}

// The driver's settings for a portrait page of `width_mm` x `height_mm`, validated and merged by
// the driver; none when the driver keeps no settings (its defaults then apply).
std::expected<DeviceMode, SpoolerError> label_settings(const Printer& printer, std::wstring& name,
                                                       int width_mm, int height_mm) {
  // With no buffers DocumentPropertiesW gives the size in bytes of the driver's full settings; a
  // result below 1 gives an empty DeviceMode, and create_dc then passes null, so the driver's
  // defaults apply.
  const LONG size = ::DocumentPropertiesW(nullptr, printer.get(), name.data(), nullptr, nullptr, 0);
  if (size < 1) return DeviceMode();
  // Room for a whole DEVMODEW even when a driver states less; the driver's private part follows.
  const std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(size), sizeof(DEVMODEW));
  // calloc zero-fills, so the bytes past what the driver writes are zeros when sizeof(DEVMODEW) is
  // the larger; FreeDeviceMode frees it with the matching free.
  DeviceMode mode(static_cast<DEVMODEW*>(std::calloc(1, bytes)));
  if (!mode) return failure(Kind::kSettingsRefused, "no memory for the driver's settings");
  // This first call fills the buffer with the driver's current settings, so the changes below keep
  // everything else the driver had set.
  if (::DocumentPropertiesW(nullptr, printer.get(), name.data(), mode.get(), nullptr,
                            DM_OUT_BUFFER) < 0) {
    return failure(Kind::kSettingsRefused, "DocumentProperties: " + last_error_text());
  }
  mode->dmOrientation = DMORIENT_PORTRAIT;
  mode->dmPaperSize = DMPAPER_USER;
  // For a 62 x 29 mm label this gives dmPaperWidth 620 and dmPaperLength 290.
  mode->dmPaperLength = static_cast<short>(height_mm * 10);  // tenths of a millimetre
  mode->dmPaperWidth = static_cast<short>(width_mm * 10);
  // dmFields tells the driver which members to read; without these bits it would ignore the new
  // values.
  mode->dmFields |= DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH;
  // Passing the same buffer in and out lets the driver check and merge the changes and write back
  // what it accepted; the driver may still adjust the size, which is why the page is compared with
  // the label later.
  if (::DocumentPropertiesW(nullptr, printer.get(), name.data(), mode.get(), mode.get(),
                            DM_IN_BUFFER | DM_OUT_BUFFER) < 0) {
    return failure(Kind::kSettingsRefused, "DocumentProperties: " + last_error_text());
  }
  return mode;
}

// "WINSPOOL" with the printer's name opens a context on that queue; a null mode means the driver's
// defaults, and a failure gives a null context that callers check.
DeviceContext create_dc(const std::wstring& name, const DEVMODEW* mode) {
  return DeviceContext(::CreateDCW(L"WINSPOOL", name.c_str(), nullptr, mode));
}

// All values are in device dots: LOGPIXELS gives dots per inch, PHYSICAL the whole sheet, HORZRES
// and VERTRES the printable part.
LabelPage page_of(HDC dc) {
  return LabelPage{.dpi_x = ::GetDeviceCaps(dc, LOGPIXELSX),
                   .dpi_y = ::GetDeviceCaps(dc, LOGPIXELSY),
                   .physical_width = ::GetDeviceCaps(dc, PHYSICALWIDTH),
                   .physical_height = ::GetDeviceCaps(dc, PHYSICALHEIGHT),
                   .printable_width = ::GetDeviceCaps(dc, HORZRES),
                   .printable_height = ::GetDeviceCaps(dc, VERTRES)};
}

// E.g. 1,240 dots at 300 dpi is 1240 x 25.4 / 300 = 104.99 mm, within 1 mm of 105; a dpi of zero
// or below never matches and is never divided by.
bool size_matches(int dots, int dpi, int millimetres) {
  return dpi > 0 && std::abs(dots * kMmPerInch / dpi - millimetres) <= kPaperToleranceMm;
}

// Width is checked with the horizontal dpi and height with the vertical, since a driver may state
// a different resolution on each axis.
bool is_label_page(const LabelPage& page, int width_mm, int height_mm) {
  return size_matches(page.physical_width, page.dpi_x, width_mm) &&
         size_matches(page.physical_height, page.dpi_y, height_mm);
}

// The printer opened, its settings made for the label, and a device context on them: what every
// operation on a label page starts from.
struct LabelDevice {
  // Members are destroyed in reverse order: the device context is deleted first, then the settings
  // freed, then the printer closed.
  Printer printer;
  DeviceMode mode;
  DeviceContext dc;
};

// A bad name, an OpenPrinter failure and a CreateDC failure all give kQueueNotFound; settings the
// driver refuses give kSettingsRefused.
std::expected<LabelDevice, SpoolerError> open_label_device(std::string_view queue, int width_mm,
                                                           int height_mm) {
  auto name = printer_name(queue);
  if (!name) return failure(Kind::kQueueNotFound, "not a printer name");
  auto printer = open_printer(*name);
  if (!printer) return std::unexpected(std::move(printer.error()));
  auto mode = label_settings(*printer, *name, width_mm, height_mm);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto dc = create_dc(*name, mode->get());
  if (!dc) return failure(Kind::kQueueNotFound, "CreateDC: " + last_error_text());
  return LabelDevice{std::move(*printer), std::move(*mode), std::move(dc)};
}

// Ends a document whose page could not be completed, so that the spooler drops the job.
class DocumentGuard {
 public:
  // Holds the context without owning it; the WindowsLabelPage's device outlives the guard, which
  // lives only within print().
  explicit DocumentGuard(HDC dc) : dc_(dc) {}
  ~DocumentGuard() {
    if (dc_ != nullptr) ::AbortDoc(dc_);
  }
  DocumentGuard(const DocumentGuard&) = delete;
  DocumentGuard& operator=(const DocumentGuard&) = delete;
  // Called only once EndDoc has succeeded, so a finished job is never aborted.
  void release() { dc_ = nullptr; }

 private:
  HDC dc_;
};

// A printer opened with its settings made for the label, and the page its device context gives:
// the page checked and the context printed on are the same.
class WindowsLabelPage final : public PreparedLabelPage {
 public:
  // page_ reads device_.dc after device_ has been moved in: members are initialised in declaration
  // order, and device_ is declared before page_, so that order must be kept.
  WindowsLabelPage(LabelDevice device, int width_mm, int height_mm)
      : device_(std::move(device)),
        page_(page_of(device_.dc.get())),
        width_mm_(width_mm),
        height_mm_(height_mm) {}

  const LabelPage& page() const override { return page_; }

  std::expected<std::int64_t, SpoolerError> print(std::string_view document,
                                                  const LabelRaster& image,
                                                  LabelDots dots) override {
    // Image, dots and page are all checked before StartDoc, so a refused image or a page of the
    // wrong size never creates a job.
    const std::vector<std::uint8_t> rows = bitmap_rows(image);
    if (rows.empty()) return failure(Kind::kImageNotTaken, "not an RGB image of its stated size");
    if (!is_label_dots(dots)) return failure(Kind::kImageNotTaken, "not a label's size in dots");
    // page_ is what the driver gave for the settings asked for; a page more than 1 mm off the
    // label on either side is refused here.
    if (!is_label_page(page_, width_mm_, height_mm_)) {
      return failure(Kind::kPaperNotTaken, "the driver gave a page of " +
                                               std::to_string(page_.physical_width) + " x " +
                                               std::to_string(page_.physical_height) + " dots");
    }
    const HDC dc = device_.dc.get();
    const std::wstring title = windows::to_wide_replacing(document);
    DOCINFOW info{};
    info.cbSize = sizeof(info);
    info.lpszDocName = title.c_str();
    // StartDocW gives the job's identifier, above 0 on success, and print() returns it.
    const int job = ::StartDocW(dc, &info);
    if (job <= 0) return failure(Kind::kJobNotAccepted, "StartDoc: " + last_error_text());
    // The guard is made only after StartDoc succeeded, so AbortDoc is only ever called on a
    // started document; every return from here without release() ends the job.
    DocumentGuard guard(dc);
    if (::StartPage(dc) <= 0) {
      return failure(Kind::kPageNotStarted, "StartPage: " + last_error_text());
    }
    BITMAPINFO bitmap{};
    bitmap.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bitmap.bmiHeader.biWidth = image.width;
    bitmap.bmiHeader.biHeight = -image.height;  // rows top to bottom
    bitmap.bmiHeader.biPlanes = 1;
    bitmap.bmiHeader.biBitCount = 24;
    bitmap.bmiHeader.biCompression = BI_RGB;
    // The system stretches the image to the page's dots as it prints it; an image of the page's
    // own size goes dot for dot.
    const int stretched =
        ::StretchDIBits(dc, 0, 0, dots.width, dots.height, 0, 0, image.width, image.height,
                        rows.data(), &bitmap, DIB_RGB_COLORS, SRCCOPY);
    if (stretched == 0 || stretched == static_cast<int>(GDI_ERROR)) {
      return failure(Kind::kImageNotTaken, "StretchDIBits: " + last_error_text());
    }
    // EndPage, then EndDoc; if either fails the guard is still armed and aborts the document.
    if (::EndPage(dc) <= 0) return failure(Kind::kEndNotConfirmed, "EndPage: " + last_error_text());
    if (::EndDoc(dc) <= 0) return failure(Kind::kEndNotConfirmed, "EndDoc: " + last_error_text());
    guard.release();
    return job;
  }

 private:
  LabelDevice device_;
  LabelPage page_;
  int width_mm_;
  int height_mm_;
};

class WindowsLabelSpooler final : public LabelSpooler {
 public:
  std::vector<SpoolerQueue> queues() const override {
    constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    ::EnumPrintersW(kFlags, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0) return {};
    // PRINTER_INFO_2W holds pointers: the buffer is allocated for their alignment.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::EnumPrintersW(kFlags, nullptr, 2, reinterpret_cast<BYTE*>(buffer.data()),
                         static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed,
                         &count)) {
      return {};
    }
    const auto* printers = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    std::vector<SpoolerQueue> result;
    for (DWORD i = 0; i < count; ++i) {
      // Entries without a name are skipped, as printer_name would refuse them anyway.
      if (printers[i].pPrinterName == nullptr || printers[i].pPrinterName[0] == L'\0') continue;
      SpoolerQueue queue{.name = windows::to_utf8_replacing(printers[i].pPrinterName)};
      if (printers[i].pPortName != nullptr)
        queue.port = windows::to_utf8_replacing(printers[i].pPortName);
      queue.is_virtual = windows_port_asks_for_file(queue.port);
      result.push_back(std::move(queue));
    }
    return result;
  }

  std::expected<int, SpoolerError> resolution(std::string_view queue) const override {
    const auto name = printer_name(queue);
    if (!name) return failure(Kind::kQueueNotFound, "not a printer name");
    // Only the horizontal resolution is reported, from the driver's default settings rather than
    // the label's.
    const DeviceContext dc = create_dc(*name, nullptr);  // the driver's default settings
    if (!dc) return failure(Kind::kQueueNotFound, "CreateDC: " + last_error_text());
    const int dpi = ::GetDeviceCaps(dc.get(), LOGPIXELSX);
    if (dpi < 1) return failure(Kind::kSettingsRefused, "the driver states no resolution");
    return dpi;
  }

  std::expected<bool, SpoolerError> takes_label_page(std::string_view queue, int width_mm,
                                                     int height_mm) const override {
    auto device = open_label_device(queue, width_mm, height_mm);
    if (!device) return std::unexpected(std::move(device.error()));
    // The device is opened only to compare its page with the label and is released on return; no
    // job is started.
    return is_label_page(page_of(device->dc.get()), width_mm, height_mm);
  }

  std::expected<std::unique_ptr<PreparedLabelPage>, SpoolerError> prepare_label_page(
      std::string_view queue, int width_mm, int height_mm) const override {
    auto device = open_label_device(queue, width_mm, height_mm);
    if (!device) return std::unexpected(std::move(device.error()));
    // The prepared page owns the device, so print() uses the very settings and context whose page
    // was checked.
    return std::make_unique<WindowsLabelPage>(std::move(*device), width_mm, height_mm);
  }
};

}  // namespace

// Built once on the first call and shared by every caller; the spooler keeps no state of its own.
const LabelSpooler& LabelSpooler::system() {
  static const WindowsLabelSpooler spooler;
  return spooler;
}

}  // namespace orvik::platform
