// The framing of a serial scanner's byte stream. The first input byte says how the rest arrives:
// 0 in one read, else in reads of that many bytes. Whatever the reads, the scans are the same as
// from one read, each a line of 1 to 4096 ASCII bytes without CR or LF.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "scanner/framing.hpp"
#include "support/check.hpp"

using namespace orvik;
using scanner::Framed;
using scanner::FramedCode;
using scanner::FramingError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t slice = data[0] == 0 ? size : data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  scanner::ScanFramer in_slices;
  std::vector<Framed> sliced;
  for (std::size_t at = 0; at < stream.size(); at += slice) {
    for (Framed& framed : in_slices.frame(stream.subspan(at, std::min(slice, stream.size() - at)))) {
      sliced.push_back(std::move(framed));
    }
  }
  scanner::ScanFramer at_once;
  const std::vector<Framed> whole = at_once.frame(stream);

  fuzz::check(sliced == whole, "the scans do not depend on how the bytes are read");
  fuzz::check(in_slices.mid_scan() == at_once.mid_scan(),
              "an unfinished scan does not depend on how the bytes are read");
  for (const Framed& framed : whole) {
    if (const auto* code = std::get_if<FramedCode>(&framed)) {
      fuzz::check(!code->code.empty() && code->code.size() <= scanner::kMaxScanBytes,
                  "a scan has 1 to 4096 bytes");
      fuzz::check(std::ranges::none_of(code->code,
                                       [](char c) {
                                         return c == '\r' || c == '\n' ||
                                                static_cast<unsigned char>(c) >= 0x80;
                                       }),
                  "a scan holds ASCII without line ends");
    } else {
      const auto& error = std::get<FramingError>(framed);
      fuzz::check(error.message == scanner::kScanTooLong || error.message == scanner::kScanNotAscii,
                  "a refused scan has one of the two messages");
    }
  }
  // After a reset the framer starts afresh.
  in_slices.reset();
  fuzz::check(!in_slices.mid_scan(), "a reset framer waits for no scan");
  return 0;
}
