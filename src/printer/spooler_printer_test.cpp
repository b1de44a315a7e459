/*
 * Tests label_resolution and the spooler-backed LabelPrinter against FakeLabelSpooler, whose
 * queues are set up by resolution, port, virtual flag, custom-page support and margins, and whose
 * page reports and failures each test can set. The SpoolerPrint fixture adds five queues and a 799
 * x 559 label, the dots of a 100 x 70 mm page at 203 dpi, and prints with the document name box-1.
 * Checks read back what the fake recorded: the printed jobs with their queue, document,
 * millimetres, target dots and image, and how often a page was prepared.
 */
#include "printer/spooler_printer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_label_spooler.hpp"
#include "fakes/png_images.hpp"
#include "printer/label_image.hpp"

namespace orvik::printer {
namespace {

using orvik::testing::FakeLabelSpooler;
using orvik::testing::make_plain_png;
using orvik::testing::make_png;
using orvik::testing::Rgba;
using SpoolerKind = FakeLabelSpooler::Kind;
using Kind = PrinterError::Kind;

// Build the expected errors of each kind with the message as given.
PrinterError request(std::string_view message) { return {Kind::kRequest, std::string(message)}; }
PrinterError unavailable(std::string_view message) {
  return {Kind::kUnavailable, std::string(message)};
}

TEST(LabelResolution, TakesTheLargestLabelResolutionThatDividesTheDriversOne) {
  // Pairs of driver dpi and label resolution: 250 and 199 divide by none of the candidates, and 0
  // and negatives get none.
  const std::vector<std::pair<int, std::optional<int>>> cases = {
      {1200, 600}, {600, 600}, {406, 203}, {400, 200}, {300, 300}, {900, 300},
      {203, 203},  {200, 200}, {250, {}},  {199, {}},  {0, {}},    {-600, {}},
  };
  for (const auto& [dpi, resolution] : cases) EXPECT_EQ(label_resolution(dpi), resolution) << dpi;
}

TEST(SpoolerPrinter, ResolutionIsTheLabelResolutionOfTheQueue) {
  FakeLabelSpooler spooler;
  for (const int dpi : {1200, 406, 400, 250}) {
    spooler.add_queue("q" + std::to_string(dpi), {.dpi = dpi});
  }
  const auto printer = spooler_label_printer(spooler);
  EXPECT_EQ(printer->resolution("q1200"), 600);
  EXPECT_EQ(printer->resolution("q406"), 203);
  EXPECT_EQ(printer->resolution("q400"), 200);
  EXPECT_EQ(printer->resolution("q250"), std::unexpected(request(kResolutionNotSupported)));
  // "gone" was never added as a queue.
  EXPECT_EQ(printer->resolution("gone"), std::unexpected(request(kPrinterNotFound)));
  // A spooler failure other than a missing queue reads as an unsupported resolution, not as the
  // settings message printing would give.
  spooler.fail_resolution(SpoolerKind::kSettingsRefused);
  EXPECT_EQ(printer->resolution("q1200"), std::unexpected(request(kResolutionNotSupported)));
}

TEST(SpoolerPrinter, ListsTheQueuesAsTheSpoolerHasThem) {
  FakeLabelSpooler spooler;
  spooler.add_queue("Zebra", {.port = "socket://10.0.0.5:9100"});
  spooler.add_queue("PDF", {.port = "cups-pdf:/", .is_virtual = true});
  const auto printers = spooler_label_printer(spooler)->list();
  // Entries must come back in the order the queues were added, with port and virtual flag kept.
  EXPECT_EQ(printers, (std::vector<PrinterEntry>{{"Zebra", "socket://10.0.0.5:9100", false},
                                                 {"PDF", "cups-pdf:/", true}}));
}

// A spooler with the queues the print checks need, and a 203 dpi label that fits them.
class SpoolerPrint : public ::testing::Test {
 protected:
  // The 203 and 600 dpi queues, one that takes no custom pages, a virtual file queue, and a 203
  // dpi queue with 3-dot margins.
  SpoolerPrint() {
    spooler_.add_queue("Zebra", {.dpi = 203});
    spooler_.add_queue("Zebra600", {.dpi = 600});
    spooler_.add_queue("Office", {.dpi = 300, .takes_custom_pages = false});
    spooler_.add_queue("File", {.port = "file:///tmp/out", .is_virtual = true});
    spooler_.add_queue("Margins", {.dpi = 203, .margin_dots = 3});
  }

  std::expected<std::int64_t, PrinterError> print(const std::vector<std::uint8_t>& png,
                                                  std::string_view name,
                                                  std::string_view size = "100x70") {
    return printer_->print(png, name, size, "box-1");
  }

  FakeLabelSpooler spooler_;
  // Declared after spooler_, so it is made from an already constructed fake, of which the printer
  // keeps a reference.
  std::unique_ptr<LabelPrinter> printer_ = spooler_label_printer(spooler_);
  // 100 x 70 mm at 203 dpi is round(799.2) = 799 by round(559.4) = 559 dots, so this label prints
  // at a ratio of exactly 1.
  const std::vector<std::uint8_t> label_ = make_plain_png(799, 559);
};

TEST_F(SpoolerPrint, RefusesALabelThatCannotBePrintedAsItStands) {
  struct Case {
    std::string what;
    std::vector<std::uint8_t> png;
    std::string printer;
    std::string size;
    PrinterError error;
  };
  // The 600 dpi queue needs 2362 dots across, 2.956 times 799, and a 1600-pixel label gives 0.499;
  // neither ratio is whole, so both read as a changed resolution.
  const std::vector<Case> cases = {
      {"an unknown printer", label_, "Nobody", "100x70", request(kPrinterNotFound)},
      {"a name differing in case", label_, "zebra", "100x70", request(kPrinterNotFound)},
      {"a virtual printer", label_, "File", "100x70", request(kVirtualPrinter)},
      {"another label size", label_, "Zebra", "100x71", request(kUnsupportedLabelSize)},
      {"no label size", label_, "Zebra", "", request(kUnsupportedLabelSize)},
      {"not a PNG", {1, 2, 3}, "Zebra", "100x70", request(kBadLabel)},
      {"a label too wide", make_plain_png(4001, 10), "Zebra", "100x70", request(kBadLabel)},
      {"a queue on its own paper", label_, "Office", "100x70",
       request(paper_not_taken_message("100x70"))},
      {"a label for another resolution", label_, "Zebra600", "100x70",
       request(kResolutionChanged)},
      {"a label wider than the page", make_plain_png(800 * 2, 559), "Zebra", "100x70",
       request(kResolutionChanged)},
      {"a printable area too small", label_, "Margins", "100x70", request(kLabelSizeNotTaken)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print(c.png, c.printer, c.size), std::unexpected(c.error)) << c.what;
  }
  // None of the refused requests may leave a job behind.
  EXPECT_TRUE(spooler_.printed().empty());
}

TEST_F(SpoolerPrint, NamesTheLabelSizeThePaperDidNotTake) {
  // The queue without custom pages must name the requested 100x50 in its message, not the default
  // size.
  EXPECT_EQ(print(make_plain_png(1181, 591), "Office", "100x50"),
            std::unexpected(request(
                "Драйвер не принял размер 100x50 мм. Укажите этот размер бумаги в настройках "
                "принтера. Задание не отправлено.")));
}

TEST_F(SpoolerPrint, ChecksThePaperAndPrintableAreaWithinTheirTolerances) {
  // The paper may be 1 mm off (8 dots at 203 dpi), the printable area 5 dots short.
  struct Case {
    platform::LabelPage page;
    bool prints;
  };
  // Page fields run dpi across, dpi down, paper width and height, then printable width and height,
  // in dots. 552 down is 69.1 mm and passes; printable 794 and 554 are 5 short of 799 and 559, 793
  // and 553 are 6 short. At 406 dpi down the label needs round(1118.9) = 1119 dots, and 1118
  // printable stays within the slack.
  const std::vector<Case> cases = {
      {{203, 203, 799, 559, 799, 559}, true},
      {{203, 203, 792, 552, 794, 554}, true},
      {{203, 203, 790, 559, 799, 559}, false},  // 98.8 mm across
      {{203, 203, 799, 567, 799, 559}, true},   // 70.9 mm down
      {{203, 203, 799, 568, 799, 559}, false},  // 71.1 mm down
      {{203, 203, 799, 559, 793, 559}, false},
      {{203, 203, 799, 559, 799, 553}, false},
      {{203, 406, 799, 1118, 799, 1118}, true},  // the height at its own resolution
  };
  for (const auto& c : cases) {
    // The queue hands out this page at its next preparation.
    spooler_.report_page("Zebra", c.page);
    const auto job = print(label_, "Zebra");
    EXPECT_EQ(job.has_value(), c.prints)
        << c.page.physical_width << "x" << c.page.physical_height << " printable "
        << c.page.printable_width << "x" << c.page.printable_height << " at " << c.page.dpi_y;
  }
}

TEST_F(SpoolerPrint, MapsTheSpoolersFailuresToTheOperatorsMessages) {
  struct Case {
    SpoolerKind kind;
    bool at_page;  // at the page set-up, else at printing
    PrinterError error;
  };
  const std::vector<Case> cases = {
      {SpoolerKind::kQueueNotFound, true, request(kPrinterNotFound)},
      {SpoolerKind::kSettingsRefused, true, request(kSettingsNotConfirmed)},
      {SpoolerKind::kPaperNotTaken, true, request(paper_not_taken_message("100x70"))},
      {SpoolerKind::kQueueNotFound, false, request(kPrinterNotFound)},
      {SpoolerKind::kPaperNotTaken, false, request(paper_not_taken_message("100x70"))},
      {SpoolerKind::kJobNotAccepted, false, unavailable(kJobNotAccepted)},
      {SpoolerKind::kPageNotStarted, false, unavailable(kPageNotStarted)},
      {SpoolerKind::kImageNotTaken, false, unavailable(kImageNotTaken)},
      {SpoolerKind::kEndNotConfirmed, false, unavailable(kEndNotConfirmed)},
  };
  for (const auto& c : cases) {
    // One of the two failures is armed per case and the other cleared, so no earlier case carries
    // over; the kind alone decides the message, whichever stage fails.
    spooler_.fail_label_page(c.at_page ? std::optional(c.kind) : std::nullopt);
    spooler_.fail_print(c.at_page ? std::nullopt : std::optional(c.kind));
    EXPECT_EQ(print(label_, "Zebra"), std::unexpected(c.error))
        << static_cast<int>(c.kind) << (c.at_page ? " at the page" : " at printing");
  }
}

TEST_F(SpoolerPrint, AsksTheQueueForItsPageOncePerPrint) {
  ASSERT_TRUE(print(label_, "Zebra"));
  // The checks and the printing share one prepared page.
  EXPECT_EQ(spooler_.pages_prepared(), 1);
  EXPECT_EQ(spooler_.printed().size(), 1u);
}

TEST_F(SpoolerPrint, SendsTheLabelOverWhiteAtTheDevicesDots) {
  // A diagonal of half-transparent black on a transparent ground.
  const auto png = make_png(799, 559, [](int x, int y) {
    return x == y ? Rgba{0, 0, 0, 128} : Rgba{0, 0, 0, 0};
  });
  const auto job = print(png, "Zebra");
  ASSERT_TRUE(job) << job.error().message;
  // The first job the fake records has id 1.
  EXPECT_EQ(*job, 1);
  const auto printed = spooler_.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].queue, "Zebra");
  EXPECT_EQ(printed[0].document, "box-1");
  EXPECT_EQ(printed[0].width_mm, 100);
  EXPECT_EQ(printed[0].height_mm, 70);
  EXPECT_EQ(printed[0].dots, (platform::LabelDots{799, 559}));
  const auto& image = printed[0].image;
  ASSERT_EQ(image.width, 799);
  ASSERT_EQ(image.height, 559);
  // (5, 5) lies on the diagonal and composites to 127; (6, 5) is transparent and comes out as
  // white paper.
  EXPECT_EQ(image.rgb[(5 * 799 + 5) * 3], 127);
  EXPECT_EQ(image.rgb[(5 * 799 + 6) * 3], 255);
}

TEST_F(SpoolerPrint, ScalesByAWholeFactorAcrossAndStretchesTheHeight) {
  // 600 dpi: 2362 x 1654 dots; a 1181 x 800 label doubles across and stretches down.
  const auto png = make_png(1181, 800, [](int x, int) {
    return x == 0 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255};
  });
  ASSERT_TRUE(print(png, "Zebra600", "100x70"));
  const auto printed = spooler_.printed();
  ASSERT_EQ(printed.size(), 1u);
  // The spooler is handed the label as it is, and scales it to the page's dots as it sends it.
  EXPECT_EQ(printed[0].image.width, 1181);
  // round(600*70/25.4) = round(1653.5) = 1654 dots down.
  ASSERT_EQ(printed[0].dots, (platform::LabelDots{2362, 1654}));
  // Applies the spooler's scaling here: 2362/1181 = 2, so target columns 0 and 1 take the black
  // source column and column 2 the white one, on every row of the stretched height.
  const auto image = scale_nearest(printed[0].image, 2362, 1654);
  for (const int y : {0, 900, 1653}) {
    EXPECT_EQ(image.rgb[(static_cast<std::size_t>(y) * 2362 + 0) * 3], 0) << y;
    EXPECT_EQ(image.rgb[(static_cast<std::size_t>(y) * 2362 + 1) * 3], 0) << y;
    EXPECT_EQ(image.rgb[(static_cast<std::size_t>(y) * 2362 + 2) * 3], 255) << y;
  }
}

TEST_F(SpoolerPrint, PrintsTheShorterLabelOnItsOwnPage) {
  ASSERT_TRUE(print(make_plain_png(799, 400), "Zebra", "100x50"));
  const auto printed = spooler_.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].height_mm, 50);
  EXPECT_EQ(printed[0].dots.height, 400);  // round(203 * 50 / 25.4) = 399.6
}

TEST_F(SpoolerPrint, AFineDeviceGetsTheLabelAsItIsAndAnAbsurdOneNone) {
  // 2400 dpi: 9449 x 6614 dots, four times a 600 dpi label across; the spooler scales it.
  spooler_.add_queue("Fine", {.dpi = 2400});
  // 9449/2362 = 4.0004, within 0.01 of 4.
  ASSERT_TRUE(print(make_plain_png(2362, 1654), "Fine"));
  ASSERT_EQ(spooler_.printed().size(), 1u);
  EXPECT_EQ(spooler_.printed()[0].image.width, 2362);
  EXPECT_EQ(spooler_.printed()[0].dots, (platform::LabelDots{9449, 6614}));

  // Just above the bound, and a driver stating 254,000 dpi with its page 100 x 70 mm in those
  // dots: a 1000 x 700 label would cover a million dots across (two terabytes in 24-bit colour).
  // Both refused before anything is made.
  spooler_.report_page("Zebra", {2401, 2401, 9453, 6617, 9453, 6617});
  // 9453 dots at 2401 dpi are 100.0 mm, so the paper check passes and the dpi bound refuses it
  // before the ratio or printable area are looked at.
  EXPECT_EQ(print(make_plain_png(2363, 1654), "Zebra"),
            std::unexpected(request(kResolutionNotSupported)));
  // 1,000,000 dots at 254,000 dpi are exactly 100 mm, so again only the dpi bound stops it.
  spooler_.report_page("Zebra", {254'000, 254'000, 1'000'000, 700'000, 1'000'000, 700'000});
  EXPECT_EQ(print(make_plain_png(1000, 700), "Zebra"),
            std::unexpected(request(kResolutionNotSupported)));
  // Only the first print of this test reached the spooler.
  EXPECT_EQ(spooler_.printed().size(), 1u);
}

}  // namespace
}  // namespace orvik::printer
