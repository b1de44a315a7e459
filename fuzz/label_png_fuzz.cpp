// A box label's PNG as the backend hands it over, decoded and taken through the checks of the
// system printing up to the page it would send, on a spooler in memory. The first input byte
// chooses the queue's resolution (bits 0-1: 203, 300, 600 or 200 dpi), the label size (bit 2:
// 100x70 or 100x50), and whether the chunks' CRCs are mended first (bit 3), so that changes inside
// chunks reach the decoder instead of failing their CRC; the rest is the PNG.

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "printer/label_image.hpp"
#include "printer/spooler_printer.hpp"
#include "support/check.hpp"
#include "support/fixed_machine.hpp"

using namespace orvik;

namespace {

std::uint32_t read_be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Sets the CRC of every whole chunk after the signature to the one its type and data have.
void mend_crcs(std::vector<std::uint8_t>& png) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = read_be32(png, at);
    if (length > png.size() - at - 12) break;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(::crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4)));
    const std::size_t crc_at = at + 8 + length;
    for (int i = 0; i < 4; ++i) png[crc_at + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at = crc_at + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<fuzz::MemorySpooler, 4> spoolers{fuzz::MemorySpooler(203), fuzz::MemorySpooler(300),
                                                           fuzz::MemorySpooler(600), fuzz::MemorySpooler(200)};
  static const std::array printers{
      printer::spooler_label_printer(spoolers[0]), printer::spooler_label_printer(spoolers[1]),
      printer::spooler_label_printer(spoolers[2]), printer::spooler_label_printer(spoolers[3])};
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  std::vector<std::uint8_t> png(data + 1, data + size);
  if (choice & 8) mend_crcs(png);

  const auto image = printer::decode_label_png(png);
  if (image) {
    fuzz::check(image->width >= 1 && image->width <= printer::kMaxLabelImageSide &&
                    image->height >= 1 && image->height <= printer::kMaxLabelImageSide,
                "a decoded label is 1 to 4000 pixels each way");
    fuzz::check(image->rgb.size() == static_cast<std::size_t>(image->width) * image->height * 3,
                "a decoded label has three bytes a pixel");
  }

  const std::string_view label_size = (choice & 4) ? "100x50" : "100x70";
  const auto& printer = *printers[choice & 3];
  const auto printed = printer.print(png, fuzz::kFuzzLabelQueue, label_size, "fuzz");
  if (!image) {
    fuzz::check(!printed && printed.error().message == printer::kBadLabel,
                "a label that does not decode is refused as a bad label");
  } else if (!printed) {
    fuzz::check(printed.error().message != printer::kImageNotTaken,
                "the page sent is exactly the queue's page in dots");
  }
  // A queue that writes to a file never prints, whatever the image.
  const auto to_file = printer.print(png, fuzz::kFuzzFileQueue, label_size, "fuzz");
  fuzz::check(!to_file && to_file.error().message == printer::kVirtualPrinter,
              "a virtual queue is refused");
  return 0;
}
