/*
 * Tests the settings module against a fake printer list and a regex port rule. A table of changes
 * checks each rule and the order of the checks: every case but the last must either succeed with a
 * given dpi or fail with a given kRequest message. A second test checks the file's fallbacks, its
 * exact saved text, its privacy and the read-back.
 */
#include "scanner/settings.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/files.hpp"
#include "printer/label_printer.hpp"

namespace orvik::scanner {
namespace {

using nlohmann::json;

// The first entry is a real printer with resolution 300. "PDF" is virtual, so it is never usable.
// "Broken" is listed as real, but its resolution fails with kUnavailable, which exercises the
// error path after the listing check.
class TwoPrinters final : public printer::LabelPrinter {
 public:
  std::vector<printer::PrinterEntry> list() const override {
    return {{"Zebra", "usb://zebra", false}, {"PDF", "file:", true}, {"Broken", "usb://x", false}};
  }
  std::expected<int, printer::PrinterError> resolution(std::string_view name) const override {
    if (name == "Zebra") return 300;
    return std::unexpected(
        printer::PrinterError{printer::PrinterError::Kind::kUnavailable, "Принтер не отвечает."});
  }
  std::expected<std::int64_t, printer::PrinterError> print(std::span<const std::uint8_t>, std::string_view,
                                                 std::string_view, std::string_view) const override {
    return 1;
  }
};

// The Windows rule, as a stand-in for the platform's.
std::expected<void, std::string> com_rule(std::string_view name) {
  // Accepts COM1 to COM9999: a leading digit of 1 to 9 and at most three more digits. COM0,
  // COM10000 and lowercase com3 fail.
  static const std::regex com("^COM[1-9][0-9]{0,3}$");
  if (std::regex_match(std::string(name), com)) return {};
  return std::unexpected(std::string("bad"));
}

TEST(ScannerSettingsTest, AChangeIsCheckedInOrderAndGetsTheResolution) {
  const TwoPrinters printers;
  const json current = default_scanner_settings();
  struct Case {
    std::string name;
    json change;
    std::variant<int, std::string_view> outcome;  // dpi, or the message
  };
  const json no_printing{{"print_required", false}};
  // Adds print_required false, so a case reaches its own check without needing a printer and
  // succeeds with dpi 203.
  const auto with = [&no_printing](json change) {
    change.update(no_printing);
    return change;
  };
  const std::vector<Case> cases = {
      {"no printing: dpi 203", no_printing, 203},
      {"a member outside the six, beside valid ones", with({{"dpi", 600}}), kBadSettings},
      {"another source", with({{"source", "bluetooth"}}), kChooseSource},
      {"serial on COM0", with({{"source", "serial"}, {"port", "COM0"}}), kChoosePort},
      {"serial on COM10000", with({{"source", "serial"}, {"port", "COM10000"}}), kChoosePort},
      {"serial on com3", with({{"source", "serial"}, {"port", "com3"}}), kChoosePort},
      {"serial on COM9999", with({{"source", "serial"}, {"port", "COM9999"}}), 203},
      {"a keyboard with any port", with({{"port", "COM0"}}), 203},
      {"speed 9601", with({{"baudrate", 9601}}), kChooseBaudRate},
      {"speed as text", with({{"baudrate", "9600"}}), kChooseBaudRate},
      {"label 100x60", with({{"label_size", "100x60"}}), kChooseLabelSize},
      {"the source before the speed", with({{"source", ""}, {"baudrate", 1}}), kChooseSource},
      {"printing on the Zebra", {{"printer", "Zebra"}}, 300},
      {"printing on a virtual printer", {{"printer", "PDF"}}, kChoosePrinter},
      {"printing on no printer", json::object(), kChoosePrinter},
      {"print_required as text counts as required", {{"print_required", "false"}}, kChoosePrinter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changed = changed_scanner_settings(current, c.change, com_rule, printers);
    if (std::holds_alternative<int>(c.outcome)) {
      ASSERT_TRUE(changed.has_value()) << changed.error().message;
      EXPECT_EQ((*changed)["dpi"], std::get<int>(c.outcome));
      // Each member of the change comes back unchanged in the merged settings.
      for (const auto& [name, value] : c.change.items()) EXPECT_EQ((*changed)[name], value) << name;
    } else {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error(), (ScannerError{ScannerError::Kind::kRequest,
                                               std::string(std::get<std::string_view>(c.outcome))}));
    }
  }
  // Listed, real, but with no resolution: the printer's kUnavailable error passes through instead
  // of kChoosePrinter.
  const auto broken = changed_scanner_settings(current, {{"printer", "Broken"}}, com_rule, printers);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ScannerError::Kind::kUnavailable);
}

TEST(ScannerSettingsTest, TheFileIsCompactSortedAndTheUsersAlone) {
  testing::TempDir folder;
  // An empty folder has no file, so the defaults are returned.
  EXPECT_EQ(read_scanner_settings(folder.path()), default_scanner_settings());
  folder.write(std::string(kSettingsFileName), "[1]");
  EXPECT_EQ(read_scanner_settings(folder.path()), default_scanner_settings()) << "not an object";

  json settings = default_scanner_settings();
  settings["dpi"] = 203;
  settings["print_required"] = false;
  ASSERT_TRUE(save_scanner_settings(folder.path(), settings).has_value());
  // Compact JSON, keys sorted alphabetically, with no whitespace and no trailing newline.
  EXPECT_EQ(read_file(folder / std::string(kSettingsFileName)),
            std::string(R"({"baudrate":9600,"dpi":203,"label_size":"100x70","port":"",)"
                        R"("print_required":false,"printer":"","source":"keyboard"})"));
  EXPECT_EQ(platform::is_private(folder / std::string(kSettingsFileName)), true);
  // What was saved reads back as the same object, including the derived "dpi".
  EXPECT_EQ(read_scanner_settings(folder.path()), settings);
}

}  // namespace
}  // namespace orvik::scanner
