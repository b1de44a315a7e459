#pragma once

// The test printer of the emulated workstation: one printer that writes each label's PNG, as it
// came, to a file named after the document in a folder of its own. Its job ids count from 1 for
// each EmulatedPrinter (the program makes one), a failed write using its id too.
// Thread contract: any thread may call any operation; two prints of one document name write the
// same file, the later one winning.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "printer/label_printer.hpp"

namespace orvik::printer {

inline constexpr std::string_view kEmulatedPrinterName = "Тестовый вывод PNG (эмуляция)";
inline constexpr std::string_view kEmulatedPrinterPort = "test";
inline constexpr int kEmulatedPrinterResolution = 203;
inline constexpr std::string_view kEmulatedPrinterNotChosen = "Тестовый принтер не выбран.";

// The file name a document's label gets: its first 180 characters, each one that is not an ASCII
// letter or digit, "_", "." or "-" replaced by "-", then ".png". A byte that is not part of UTF-8
// text counts as a character of its own.
[[nodiscard]] std::string emulated_label_file_name(std::string_view document);

class EmulatedPrinter final : public LabelPrinter {
 public:
  // `folder` (made with its parents when a label is printed) receives the labels.
  explicit EmulatedPrinter(std::filesystem::path folder) : folder_(std::move(folder)) {}

  [[nodiscard]] std::vector<PrinterEntry> list() const override;
  [[nodiscard]] std::expected<int, PrinterError> resolution(std::string_view name) const override;
  [[nodiscard]] std::expected<std::int64_t, PrinterError> print(
      std::span<const std::uint8_t> png, std::string_view name, std::string_view label_size,
      std::string_view document) const override;

 private:
  const std::filesystem::path folder_;
  mutable std::atomic<std::int64_t> last_job_{0};
};

}  // namespace orvik::printer
