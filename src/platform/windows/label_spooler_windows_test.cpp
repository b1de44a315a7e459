// The Windows print spooler where a printer is missing (a machine or wine without the queue): every
// operation on a name the spooler does not know says the queue is not found, names that are no
// printer name are refused before the spooler is asked, and a raster that is not its stated size is
// refused before any printer is opened. The checks a label passes on a real printer are the
// printer module's (printer/spooler_printer_test.cpp, over the fake spooler).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/label_spooler.hpp"

namespace orvik::platform {
namespace {

using Kind = SpoolerError::Kind;

const std::vector<std::string> kMissingNames = {"Orvik no such label printer", "",
                                                std::string("Orvik\0printer", 13),
                                                "\\\\no-such-server.invalid\\labels"};

TEST(LabelSpoolerWindowsTest, ListedQueuesHaveNamesAndAMissingOneIsNotListed) {
  const auto queues = LabelSpooler::system().queues();
  for (const auto& queue : queues) {
    EXPECT_FALSE(queue.name.empty());
    EXPECT_EQ(queue.is_virtual, windows_port_asks_for_file(queue.port)) << queue.name;
  }
  EXPECT_EQ(std::ranges::find(queues, kMissingNames.front(), &SpoolerQueue::name), queues.end());
}

TEST(LabelSpoolerWindowsTest, EveryOperationOnAMissingPrinterSaysItIsNotFound) {
  const LabelSpooler& spooler = LabelSpooler::system();
  const LabelRaster white{.width = 8, .height = 8, .rgb = std::vector<std::uint8_t>(192, 255)};
  for (const auto& name : kMissingNames) {
    const auto dpi = spooler.resolution(name);
    ASSERT_FALSE(dpi) << name;
    EXPECT_EQ(dpi.error().kind, Kind::kQueueNotFound) << name;
    const auto takes = spooler.takes_label_page(name, 100, 70);
    ASSERT_FALSE(takes) << name;
    EXPECT_EQ(takes.error().kind, Kind::kQueueNotFound) << name;
    const auto page = spooler.label_page(name, 100, 70);
    ASSERT_FALSE(page) << name;
    EXPECT_EQ(page.error().kind, Kind::kQueueNotFound) << name;
    const auto job = spooler.print_label(name, "orvik-1", 100, 70, white, {8, 8});
    ASSERT_FALSE(job) << name;
    EXPECT_EQ(job.error().kind, Kind::kQueueNotFound) << name;
    EXPECT_FALSE(job.error().detail.empty()) << name;
  }
}

TEST(LabelSpoolerWindowsTest, ARasterNotOfItsStatedSizeIsRefusedFirst) {
  const LabelRaster short_of_bytes{.width = 8, .height = 8, .rgb = std::vector<std::uint8_t>(191)};
  const auto job = LabelSpooler::system().print_label(kMissingNames.front(), "orvik-1", 100, 70,
                                                      short_of_bytes, {8, 8});
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind, Kind::kImageNotTaken);
}

}  // namespace
}  // namespace orvik::platform
