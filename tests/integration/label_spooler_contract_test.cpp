// What every print spooler behind platform::LabelSpooler promises: the suite is typed over this
// platform's spooler (on a CUPS scheduler of the test's own) and the fake that stands in for it in
// unit tests, each set up with the same kinds of queue: a label printer at 203 dpi that takes
// custom pages, an office printer at 300 dpi that takes fixed sizes only, and a queue that writes
// a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fakes/fake_label_spooler.hpp"
#include "platform/label_spooler.hpp"
#include "support/cups_rig.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::CupsRig;
using orvik::testing::FakeLabelSpooler;
using Kind = SpoolerError::Kind;

// Skips wherever the shared CUPS rig gives a reason, and otherwise hands out the system spooler on
// that rig; the rig's start is only an EXPECT because gtest's ASSERT cannot be used in a function
// that returns a reference.
struct CupsSpooler {
  static std::optional<std::string> skip_reason() { return CupsRig::skip_reason(); }
  static const LabelSpooler& make() {
    const CupsRig& rig = CupsRig::shared();
    EXPECT_TRUE(rig.started()) << rig.log_tail();
    return LabelSpooler::system();
  }
};

// The fake never skips and is built only on the first call, by the static's initializer, then kept
// for the rest of the process, so every test of the fake shares its queues and the jobs already
// printed on them.
struct FakeSpooler {
  static std::optional<std::string> skip_reason() { return std::nullopt; }
  static const LabelSpooler& make() {
    static const FakeLabelSpooler* const spooler = [] {
      auto* fake = new FakeLabelSpooler();
      // Only the port is given, so the label queue's resolution and custom pages come from the
      // fake's defaults, which the tests below expect to be 203 dpi with custom pages taken.
      fake->add_queue(std::string(CupsRig::kZebra203), {.port = "socket://127.0.0.1:9100"});
      fake->add_queue(std::string(CupsRig::kOffice),
                      {.port = "socket://127.0.0.1:9101",
                       .dpi = 300,
                       .takes_custom_pages = false,
                       .paper_width_mm = 216,
                       .paper_height_mm = 279,
                       .margin_dots = 75});
      // Marked virtual, so a label printer refuses it though the spooler lists it.
      fake->add_queue(std::string(CupsRig::kZebraToFile),
                      {.port = "file:///tmp/label.zpl", .is_virtual = true});
      return fake;
    }();
    return *spooler;
  }
};

template <typename Maker>
class LabelSpoolerContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = Maker::skip_reason()) GTEST_SKIP() << *why;
  }
  // Goes through Maker::make on every call; for CUPS this repeats the rig check each time.
  const LabelSpooler& spooler() { return Maker::make(); }
  const std::string label_ = std::string(CupsRig::kZebra203);
  const std::string office_ = std::string(CupsRig::kOffice);
  const std::string file_ = std::string(CupsRig::kZebraToFile);
};
using Spoolers = ::testing::Types<CupsSpooler, FakeSpooler>;
TYPED_TEST_SUITE(LabelSpoolerContract, Spoolers);

// Three bytes per pixel, all 255; the cast to size_t makes the product in size_t rather than int.
LabelRaster white(int width, int height) {
  return LabelRaster{.width = width,
                     .height = height,
                     .rgb = std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3,
                                                      255)};
}

TYPED_TEST(LabelSpoolerContract, ListsEveryQueueWithItsDevice) {
  const auto queues = this->spooler().queues();
  const auto find = [&](const std::string& name) {
    const auto it = std::ranges::find(queues, name, &SpoolerQueue::name);
    return it == queues.end() ? std::optional<SpoolerQueue>() : *it;
  };
  const auto label = find(this->label_);
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->port.starts_with("socket://")) << label->port;
  EXPECT_FALSE(label->is_virtual);
  const auto file = find(this->file_);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->port.starts_with("file:///")) << file->port;
  EXPECT_TRUE(file->is_virtual);
  EXPECT_FALSE(find("no-such-queue"));
}

TYPED_TEST(LabelSpoolerContract, ResolutionIsTheQueuesDefault) {
  EXPECT_EQ(this->spooler().resolution(this->label_), 203);
  EXPECT_EQ(this->spooler().resolution(this->office_), 300);
  // An empty name and a name with an instance suffix must both come back as kQueueNotFound, like
  // an unknown name.
  for (const std::string name : {"no-such-queue", "", "zebra-203/instance"}) {
    const auto missing = this->spooler().resolution(name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().kind, Kind::kQueueNotFound) << name;
  }
}

TYPED_TEST(LabelSpoolerContract, TakesCustomPagesWhereTheDriverDoes) {
  EXPECT_EQ(this->spooler().takes_label_page(this->label_, 100, 70), true);
  EXPECT_EQ(this->spooler().takes_label_page(this->label_, 100, 50), true);
  EXPECT_EQ(this->spooler().takes_label_page(this->office_, 100, 70), false);
  const auto missing = this->spooler().takes_label_page("no-such-queue", 100, 70);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::kQueueNotFound);
}

// Millimetres become dots rounded to nearest: 100 mm at 203 dpi is 799.2, so 799; 70 mm is 559.4,
// so 559; 50 mm is 399.6, so 400.
TYPED_TEST(LabelSpoolerContract, GivesTheLabelPageInDeviceDots) {
  EXPECT_EQ(this->spooler().label_page(this->label_, 100, 70),
            (LabelPage{203, 203, 799, 559, 799, 559}));
  EXPECT_EQ(this->spooler().label_page(this->label_, 100, 50),
            (LabelPage{203, 203, 799, 400, 799, 400}));
  const auto missing = this->spooler().label_page("no-such-queue", 100, 70);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::kQueueNotFound);
}

TYPED_TEST(LabelSpoolerContract, AQueueWithoutTheSizeReportsThePaperItPrintsOn) {
  const auto page = this->spooler().label_page(this->office_, 100, 70);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->dpi_x, 300);
  // Letter paper, as the driver has it by default, with its unprintable margins.
  EXPECT_NEAR(page->physical_width * 25.4 / page->dpi_x, 215.9, 1.0);
  EXPECT_NEAR(page->physical_height * 25.4 / page->dpi_y, 279.4, 1.0);
  EXPECT_LT(page->printable_width, page->physical_width);
}

// Each print is its own job, and the second id must be above the first, so ids rise within one
// spooler.
TYPED_TEST(LabelSpoolerContract, PrintsALabelPageAsAJobOfItsOwn) {
  const auto first =
      this->spooler().print_label(this->label_, "box-1", 100, 70, white(799, 559), {799, 559});
  ASSERT_TRUE(first) << first.error().detail;
  const auto second =
      this->spooler().print_label(this->label_, "box-2", 100, 50, white(799, 400), {799, 400});
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_GT(*first, 0);
  EXPECT_GT(*second, *first);
}

TYPED_TEST(LabelSpoolerContract, ScalesTheImageToThePagesDotsAndTakesNoOtherSize) {
  // A 400 by 280 image is stretched to the 799 by 559 dots asked for, roughly doubled, and the
  // spooler takes it.
  const auto doubled =
      this->spooler().print_label(this->label_, "box-3", 100, 70, white(400, 280), {799, 559});
  ASSERT_TRUE(doubled) << doubled.error().detail;
  // Beyond 100 mm at the highest resolution (9449 dots), or no dots at all.
  for (const LabelDots dots : {LabelDots{0, 559}, LabelDots{799, 0}, LabelDots{-1, -1},
                               LabelDots{9450, 559}, LabelDots{799, 1'000'000}}) {
    // The image is always 8 by 8, so only the requested dots decide the refusal.
    const auto refused =
        this->spooler().print_label(this->label_, "box", 100, 70, white(8, 8), dots);
    // ASSERT ends the loop at the first size that is wrongly taken, with that size in the message.
    ASSERT_FALSE(refused) << dots.width << "x" << dots.height;
    EXPECT_EQ(refused.error().kind, Kind::kImageNotTaken) << dots.width << "x" << dots.height;
  }
}

TYPED_TEST(LabelSpoolerContract, APreparedPageIsThePageItPrintsOn) {
  // The prepared page is fetched once, and its print goes onto that same page without asking the
  // queue again.
  auto prepared = this->spooler().prepare_label_page(this->label_, 100, 70);
  ASSERT_TRUE(prepared) << prepared.error().detail;
  EXPECT_EQ((*prepared)->page(), (LabelPage{203, 203, 799, 559, 799, 559}));
  const auto job = (*prepared)->print("box-4", white(799, 559), {799, 559});
  ASSERT_TRUE(job) << job.error().detail;
  EXPECT_GT(*job, 0);

  // A queue that does not take the size gives the page it prints on anyway, and prints nothing.
  auto office = this->spooler().prepare_label_page(this->office_, 100, 70);
  ASSERT_TRUE(office) << office.error().detail;
  const auto refused = (*office)->print("box", white(1181, 827), {1181, 827});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kPaperNotTaken);
}

TYPED_TEST(LabelSpoolerContract, RefusesAPageTheQueueDoesNotTake) {
  // A direct print on the office queue is refused as kPaperNotTaken, the same as through a
  // prepared page.
  const auto office =
      this->spooler().print_label(this->office_, "box", 100, 70, white(1181, 827), {1181, 827});
  ASSERT_FALSE(office);
  EXPECT_EQ(office.error().kind, Kind::kPaperNotTaken);
  // An unknown queue reports kQueueNotFound, not a paper error.
  const auto missing =
      this->spooler().print_label("no-such-queue", "box", 100, 70, white(8, 8), {8, 8});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::kQueueNotFound);
}

}  // namespace
}  // namespace orvik::platform
