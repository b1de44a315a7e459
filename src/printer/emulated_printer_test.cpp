/*
 * Checks the emulated printer's listing and resolution, the file names it derives from documents,
 * and how print spends job ids. Ids go one per print that gets as far as the write, counted from 1
 * for each printer, and none for a refused printer name. Each writing test uses its own TempDir
 * and printer, so files and counters never meet across tests.
 */
#include "printer/emulated_printer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik::printer {
namespace {

using orvik::testing::TempDir;
namespace fs = std::filesystem;

const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', 1, 2, 3};

std::string read(const fs::path& file) { return read_file(file).value_or("<missing>"); }

TEST(EmulatedPrinter, IsOnePrinterAt203Dpi) {
  // The folder is only made when printing, so a path that does not exist is enough for list and
  // resolution; any name gets 203.
  const EmulatedPrinter printer("/nonexistent");
  EXPECT_EQ(printer.list(),
            (std::vector<PrinterEntry>{{"Тестовый вывод PNG (эмуляция)", "test", false}}));
  EXPECT_EQ(printer.resolution("Тестовый вывод PNG (эмуляция)"), 203);
  EXPECT_EQ(printer.resolution("any other"), 203);
}

TEST(EmulatedPrinter, NamesTheFileAfterTheDocument) {
  // Each pair is a document and its expected file name; the last shows the 180 limit counting
  // characters, so of two two-byte letters after 179 'x' only the first survives, as one '-'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orvik-reprint:R", "orvik-reprint-R.png"},
      {"box_12.A-b", "box_12.A-b.png"},
      {"коробка 1", "--------1.png"},  // each Cyrillic letter and the space is one character
      {"a/b\\c", "a-b-c.png"},
      {"", ".png"},
      {"\xff\xfe", "--.png"},  // bytes that are no UTF-8 count one each
      {std::string(200, 'x'), std::string(180, 'x') + ".png"},
      {std::string(179, 'x') + "жж", std::string(179, 'x') + "-.png"},
  };
  for (const auto& [document, file] : cases) {
    EXPECT_EQ(emulated_label_file_name(document), file) << document;
  }
}

TEST(EmulatedPrinter, WritesTheLabelAsItCameReplacingAnEarlierOne) {
  const TempDir temp;
  const EmulatedPrinter printer(temp / "profile" / "scanner-test-labels");
  // The label size is ignored by this printer, so any text passes.
  EXPECT_EQ(printer.print(kPng, kEmulatedPrinterName, "100x70", "orvik-reprint:R"), 1);
  const auto file = temp / "profile" / "scanner-test-labels" / "orvik-reprint-R.png";
  EXPECT_EQ(read(file), std::string(kPng.begin(), kPng.end()));
  const std::vector<std::uint8_t> second = {1, 2};
  // Same document, same file: the second print overwrites the first and takes the next id.
  EXPECT_EQ(printer.print(second, kEmulatedPrinterName, "unused", "orvik-reprint:R"), 2);
  EXPECT_EQ(read(file), "\x01\x02");
}

TEST(EmulatedPrinter, RefusesAnotherPrinterWithoutUsingAJobId) {
  const TempDir temp;
  const EmulatedPrinter printer(temp / "labels");
  EXPECT_EQ(printer.print(kPng, "Zebra", "100x70", "a"),
            std::unexpected(PrinterError{PrinterError::Kind::kRequest, "Тестовый принтер не выбран."}));
  // Refused before the folder is made, so the folder is absent and the next job is still 1.
  EXPECT_FALSE(fs::exists(temp / "labels"));
  EXPECT_EQ(printer.print(kPng, kEmulatedPrinterName, "100x70", "a"), 1);
}

TEST(EmulatedPrinter, AFailedWriteUsesItsJobId) {
  const TempDir temp;
  const EmulatedPrinter printer(temp / "labels");
  // A folder where the label's file would go makes the write fail, with the system's words.
  fs::create_directories(temp / "labels" / "busy.png");
  const auto failed = printer.print(kPng, kEmulatedPrinterName, "100x70", "busy");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PrinterError::Kind::kUnavailable);
  // Writing the same path directly yields the system's text for this failure, which print is
  // expected to return unchanged.
  const auto written = write_file(temp / "labels" / "busy.png", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(failed.error().message, written.error());
  EXPECT_EQ(printer.print(kPng, kEmulatedPrinterName, "100x70", "next"), 2);
  EXPECT_EQ(read(temp / "labels" / "next.png"), std::string(kPng.begin(), kPng.end()));
}

TEST(EmulatedPrinter, AFolderThatCannotBeMadeIsAFailureOfThePrinter) {
  const TempDir temp;
  (void)temp.write("taken", "a file, not a folder");
  const EmulatedPrinter printer(temp / "taken" / "labels");
  const auto failed = printer.print(kPng, kEmulatedPrinterName, "100x70", "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PrinterError::Kind::kUnavailable);
  // Making the folder fails because "taken" is a file; the message is what create_directories
  // reported.
  EXPECT_EQ(failed.error().message, "Not a directory");
}

}  // namespace
}  // namespace orvik::printer
