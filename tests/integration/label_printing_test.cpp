// Label printing through a real CUPS scheduler: the checks a label passes on real queues of the
// sample Zebra ZPL and generic PCL drivers, and the ZPL that reaches the label printer, read back
// dot by dot.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/png_images.hpp"
#include "platform/label_spooler.hpp"
#include "printer/spooler_printer.hpp"
#include "support/cups_rig.hpp"
#include "zpl_graphic.hpp"

namespace orvik {
namespace {

using printer::PrinterError;
using testing::CupsRig;
using testing::make_plain_png;
using testing::make_png;
using testing::Rgba;

constexpr auto kJobLimit = std::chrono::seconds(60);

PrinterError request(std::string_view message) {
  return {PrinterError::Kind::kRequest, std::string(message)};
}

class LabelPrinting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = CupsRig::skip_reason()) GTEST_SKIP() << *why;
    rig_ = &CupsRig::shared();
    ASSERT_TRUE(rig_->started()) << rig_->log_tail();
  }

  // Prints and returns the ZPL job the label printer received.
  std::string print_and_receive(const std::vector<std::uint8_t>& png, std::string_view queue,
                                std::string_view size) {
    const std::size_t before = rig_->received(queue).size();
    const auto job = printer_->print(png, queue, size, "box-label");
    EXPECT_TRUE(job) << queue << ": " << (job ? "" : job.error().message) << "\n"
                     << rig_->log_tail();
    if (!job) return {};
    EXPECT_GT(*job, 0);
    EXPECT_TRUE(rig_->wait_for_jobs(queue, before + 1, kJobLimit)) << rig_->log_tail();
    const auto jobs = rig_->received(queue);
    return jobs.size() > before ? jobs[before] : std::string();
  }

  CupsRig* rig_ = nullptr;
  const std::unique_ptr<printer::LabelPrinter> printer_ =
      printer::spooler_label_printer(platform::LabelSpooler::system());
};

TEST_F(LabelPrinting, ResolutionsAreTheQueuesOwn) {
  EXPECT_EQ(printer_->resolution(CupsRig::kZebra203), 203);
  EXPECT_EQ(printer_->resolution(CupsRig::kZebra300), 300);
  EXPECT_EQ(printer_->resolution(CupsRig::kZebra600), 600);
  EXPECT_EQ(printer_->resolution(CupsRig::kOffice), 300);
  EXPECT_EQ(printer_->resolution("no-such-queue"),
            std::unexpected(request(printer::kPrinterNotFound)));
}

TEST_F(LabelPrinting, ListsTheQueuesWithTheirDevices) {
  const auto printers = printer_->list();
  std::map<std::string, printer::PrinterEntry> by_name;
  for (const auto& entry : printers) by_name[entry.name] = entry;
  ASSERT_TRUE(by_name.contains(std::string(CupsRig::kZebra203)));
  EXPECT_TRUE(by_name[std::string(CupsRig::kZebra203)].port.starts_with("socket://127.0.0.1:"));
  EXPECT_FALSE(by_name[std::string(CupsRig::kZebra203)].is_virtual);
  ASSERT_TRUE(by_name.contains(std::string(CupsRig::kZebraToFile)));
  EXPECT_TRUE(by_name[std::string(CupsRig::kZebraToFile)].port.starts_with("file:///"));
  EXPECT_TRUE(by_name[std::string(CupsRig::kZebraToFile)].is_virtual);
}

// A print asks the queue for its driver description once: the page it is checked against is the
// page it is printed on.
TEST_F(LabelPrinting, APrintAsksTheQueueForItsDriverDescriptionOnce) {
  const std::string fetch = "GET /printers/" + std::string(CupsRig::kZebra203) + ".ppd ";
  const std::size_t before = rig_->logged_requests(fetch);
  EXPECT_FALSE(print_and_receive(make_plain_png(799, 559), CupsRig::kZebra203, "100x70").empty());
  // The job has reached the printer, long after the scheduler logged the fetches that came before.
  EXPECT_EQ(rig_->logged_requests(fetch), before + 1) << rig_->log_tail();
}

TEST_F(LabelPrinting, ChecksEachLabelAgainstTheRealQueue) {
  const auto black = [](int width, int height) {
    return make_plain_png(width, height, {0, 0, 0, 255});
  };
  const std::string zebra_203(CupsRig::kZebra203);
  const std::string zebra_300(CupsRig::kZebra300);
  struct Case {
    std::string what;
    std::string queue;
    std::vector<std::uint8_t> png;
    std::string size;
    std::optional<PrinterError> error;  // none: printed
    int width = 0;                      // the dots printed
    int height = 0;
  };
  const std::vector<Case> cases = {
      {"203 dpi, 799 dots across", zebra_203, black(799, 559), "100x70", {}, 799, 559},
      {"300 dpi, 1181 dots across", zebra_300, black(1181, 827), "100x70", {}, 1181, 827},
      {"203 dpi, 100x50", zebra_203, black(799, 400), "100x50", {}, 799, 400},
      {"203 dpi, a label 2 dots short stretched down",
       zebra_203,
       black(799, 557),
       "100x70",
       {},
       799,
       559},
      {"600 dpi, a 300 dpi label doubled as it is sent",
       std::string(CupsRig::kZebra600),
       black(1181, 827),
       "100x70",
       {},
       2362,
       1654},
      {"600 dpi, a 203 dpi label (2362 / 799 = 2.956)", std::string(CupsRig::kZebra600),
       black(799, 559), "100x70", request(printer::kResolutionChanged)},
      {"300 dpi, a 203 dpi label", zebra_300, black(799, 559), "100x70",
       request(printer::kResolutionChanged)},
      {"a driver without a 100x70 page", std::string(CupsRig::kOffice), black(1181, 827), "100x70",
       request(printer::paper_not_taken_message("100x70"))},
      {"an unknown printer", "no-such-queue", black(799, 559), "100x70",
       request(printer::kPrinterNotFound)},
      {"a queue that writes a file", std::string(CupsRig::kZebraToFile), black(799, 559), "100x70",
       request(printer::kVirtualPrinter)},
      {"a label size of no label", zebra_203, black(799, 559), "70x100",
       request(printer::kUnsupportedLabelSize)},
      {"no PNG",
       zebra_203,
       {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0},
       "100x70",
       request(printer::kBadLabel)},
      {"4001 pixels across", zebra_203, black(4001, 559), "100x70", request(printer::kBadLabel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      const std::size_t before = rig_->received(c.queue).size();
      EXPECT_EQ(printer_->print(c.png, c.queue, c.size, "box-label"), std::unexpected(*c.error));
      EXPECT_EQ(rig_->received(c.queue).size(), before);  // nothing was sent
      continue;
    }
    const auto zpl = print_and_receive(c.png, c.queue, c.size);
    const auto graphic = standin::decode_zpl_graphic(zpl);
    ASSERT_TRUE(graphic) << zpl.substr(0, 300);
    EXPECT_NE(zpl.find("^PW" + std::to_string(c.width) + "\n"), std::string::npos) << zpl;
    EXPECT_NE(zpl.find("^XGR:CUPS.GRF,1,1^FS"), std::string::npos);  // placed unmagnified
    EXPECT_EQ(graphic->bytes_per_row, (c.width + 7) / 8);
    EXPECT_EQ(graphic->height(), c.height);
    EXPECT_TRUE(graphic->black(c.width - 1, c.height - 1));
    EXPECT_FALSE(graphic->black(c.width, c.height - 1));  // the padding of the last byte
  }
}

// Bars of 1 to 4 dots as a barcode has them, a checkerboard of single dots, and bands of black at
// alpha 128 (composited to 127: black) and 127 (128: white).
Rgba pattern(int x, int y) {
  constexpr Rgba kBlack{0, 0, 0, 255};
  constexpr Rgba kWhite{255, 255, 255, 255};
  if (y < 200) {
    const int width = 1 + (x / 10) % 4;  // bars widen by a dot every 10 dots
    return (x / width) % 2 == 0 ? kBlack : kWhite;
  }
  if (y < 400) return (x + y) % 2 == 0 ? kBlack : kWhite;
  if (y < 480) return Rgba{0, 0, 0, 128};
  if (y < 520) return Rgba{0, 0, 0, 127};
  return x == y || x == 798 - y ? kBlack : Rgba{0, 0, 0, 0};
}

TEST_F(LabelPrinting, TheLabelPrinterGetsTheImageDotForDot) {
  constexpr int kWidth = 799;
  constexpr int kHeight = 559;
  const auto png = make_png(kWidth, kHeight, pattern);
  const auto zpl = print_and_receive(png, CupsRig::kZebra203, "100x70");
  const auto graphic = standin::decode_zpl_graphic(zpl);
  ASSERT_TRUE(graphic) << zpl.substr(0, 300);
  ASSERT_EQ(graphic->bytes_per_row, 100);
  ASSERT_EQ(graphic->height(), kHeight);
  int differing = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgba p = pattern(x, y);
      // Composited over white: a black pixel of alpha A becomes 255 - A, black below 128.
      const int value = (p.r * p.a + (255 - p.a) * 255) / 255;
      const bool black = value < 128;
      if (graphic->black(x, y) != black && ++differing <= 10) {
        ADD_FAILURE() << "dot " << x << "," << y << " is " << (black ? "white" : "black");
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace orvik
