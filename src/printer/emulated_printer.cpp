/*
 * Turns a document name into a file name of kept characters and writes each label's bytes there,
 * under the printer's folder. print checks the printer name before anything else, so a refused
 * request neither makes the folder nor uses a job id. Once the folder exists, the id is taken from
 * the atomic counter before the write, so a failed write still uses one.
 */
#include "printer/emulated_printer.hpp"

#include <system_error>

#include "common/files.hpp"

namespace orvik::printer {
namespace {

constexpr std::size_t kMaxFileNameCharacters = 180;

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The length of the UTF-8 character that starts at `text[0]`; 1 for a byte that starts none.
std::size_t character_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  // Only lead bytes of well-formed sequences start a longer character; 0xC0, 0xC1, 0xF5 and above,
  // and continuation bytes stay at length 1.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // A sequence cut short by the end, or with a following byte that is not 10xxxxxx, counts as one
  // stray byte: "\xE0A" gives 1, so 'A' is read next.
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

std::unexpected<PrinterError> unavailable(std::string message) {
  return std::unexpected(PrinterError{PrinterError::Kind::kUnavailable, std::move(message)});
}

}  // namespace

std::string emulated_label_file_name(std::string_view document) {
  std::string name;
  // count counts characters, not bytes: 179 'x' followed by two two-byte letters stops after the
  // first letter, giving 179 'x', one '-' and ".png".
  for (std::size_t count = 0; !document.empty() && count < kMaxFileNameCharacters; ++count) {
    const std::size_t length = character_length(document);
    name += length == 1 && is_kept(document[0]) ? document[0] : '-';
    document.remove_prefix(length);
  }
  return name + ".png";
}

std::vector<PrinterEntry> EmulatedPrinter::list() const {
  return {PrinterEntry{.name = std::string(kEmulatedPrinterName),
                       .port = std::string(kEmulatedPrinterPort),
                       .is_virtual = false}};
}

std::expected<int, PrinterError> EmulatedPrinter::resolution(std::string_view) const {
  return kEmulatedPrinterResolution;
}

std::expected<std::int64_t, PrinterError> EmulatedPrinter::print(std::span<const std::uint8_t> png,
                                                                 std::string_view name,
                                                                 std::string_view,
                                                                 std::string_view document) const {
  if (name != kEmulatedPrinterName) {
    return std::unexpected(
        PrinterError{PrinterError::Kind::kRequest, std::string(kEmulatedPrinterNotChosen)});
  }
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return unavailable(error.message());
  const std::int64_t job = ++last_job_;
  const auto written =
      write_file(folder_ / emulated_label_file_name(document),
                 std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  if (!written) return unavailable(written.error());
  return job;
}

}  // namespace orvik::printer
