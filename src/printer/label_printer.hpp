#pragma once

// Where box labels are printed: the workstation's printers, their label resolution, and printing a
// label image. The program's back-ends are the system's printing and the test printer that writes
// PNG files; until printing is built, the back-end that knows no printer stands in.
// Thread contract: any thread may call any operation.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::printer {

// Why a printer operation failed, with a message for the operator: the request cannot be printed as
// it stands (a printer that is not there, a label the driver does not take), or the printer or
// spooler did not do its part.
struct PrinterError {
  enum class Kind { kRequest, kUnavailable };
  Kind kind = Kind::kUnavailable;
  std::string message;
  friend bool operator==(const PrinterError&, const PrinterError&) = default;
};

struct PrinterEntry {
  std::string name;
  std::string port;
  bool is_virtual = false;  // would ask for a file name instead of printing
  friend bool operator==(const PrinterEntry&, const PrinterEntry&) = default;
};

class LabelPrinter {
 public:
  LabelPrinter() = default;
  virtual ~LabelPrinter() = default;
  LabelPrinter(const LabelPrinter&) = delete;
  LabelPrinter& operator=(const LabelPrinter&) = delete;

  [[nodiscard]] virtual std::vector<PrinterEntry> list() const = 0;
  // The label resolution of the printer in dots per inch.
  [[nodiscard]] virtual std::expected<int, PrinterError> resolution(std::string_view name) const = 0;
  // Prints a PNG label ("100x70" or "100x50") as the document `document`; the spooler's job id.
  [[nodiscard]] virtual std::expected<std::int64_t, PrinterError> print(
      std::span<const std::uint8_t> png, std::string_view name, std::string_view label_size,
      std::string_view document) const = 0;
};

inline constexpr std::string_view kNoPrinting = "Печать этикеток на этом рабочем месте недоступна.";

// The back-end that knows no printer: every resolution and print fails.
class NoPrinters final : public LabelPrinter {
 public:
  [[nodiscard]] std::vector<PrinterEntry> list() const override { return {}; }
  [[nodiscard]] std::expected<int, PrinterError> resolution(std::string_view) const override {
    return std::unexpected(PrinterError{PrinterError::Kind::kUnavailable, std::string(kNoPrinting)});
  }
  [[nodiscard]] std::expected<std::int64_t, PrinterError> print(std::span<const std::uint8_t>,
                                                                std::string_view, std::string_view,
                                                                std::string_view) const override {
    return std::unexpected(PrinterError{PrinterError::Kind::kUnavailable, std::string(kNoPrinting)});
  }
};

}  // namespace orvik::printer
