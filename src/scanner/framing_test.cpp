/*
 * A table-driven test of ScanFramer covering line ends, reads split mid-scan, the 4096-byte limit,
 * bytes of 0x80 or above and unfinished scans. For each case it checks both the joined results and
 * what mid_scan reports afterwards.
 */
#include "scanner/framing.hpp"

#include <gtest/gtest.h>

namespace orvik::scanner {
namespace {

// The span points into `text` without copying, so it must not outlive the string; each slice here
// lives in its case for the whole call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each case feeds its slices in turn to one framer and lists every result.
TEST(ScanFramerTest, CutsScansAtLineEndsAndRefusesWhatCannotBeAScan) {
  using namespace std::string_literals;
  // Exactly kMaxScanBytes bytes is the largest accepted scan; appending one byte makes it
  // overlong.
  const std::string longest(kMaxScanBytes, '7');
  struct Case {
    std::string name;
    std::vector<std::string> slices;
    std::vector<Framed> results;
    bool mid_scan_after = false;
  };
  const std::vector<Case> cases = {
      {"CR LF pairs and a scan split over reads",
       {"ABC\r\n\r\nDEF", "GH\n"},
       {FramedCode{"ABC"}, FramedCode{"DEFGH"}}},
      {"blank lines give nothing", {"\n\r\r\n\n"}, {}},
      {"the group separator stays", {"01046\x1D" "21abc\r"}, {FramedCode{"01046\x1D" "21abc"}}},
      {"4096 bytes are one scan", {longest, "\r"}, {FramedCode{longest}}},
      {"4097 bytes are refused whole, the rest dropped up to the end",
       {longest + "8", "99999", "\rNEXT\n"},
       {FramingError{std::string(kScanTooLong)}, FramedCode{"NEXT"}}},
      {"a byte of 0x80 or more", {"AB\xD0\x90" "C\n", "OK\n"},
       {FramingError{std::string(kScanNotAscii)}, FramedCode{"OK"}}},
      {"a scan without its end waits", {"ABC"}, {}, true},
      {"an overlong scan without its end waits", {longest + "8"}, {}, true},
      {"an empty read", {""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh framer per case, so a leftover line_ or overlong_ from one case cannot leak into the
    // next.
    ScanFramer framer;
    std::vector<Framed> results;
    for (const std::string& slice : c.slices) {
      // Results of all slices are joined, so a scan split across reads, such as DEF then GH,
      // appears as the single code DEFGH.
      for (Framed& framed : framer.frame(bytes_of(slice))) results.push_back(std::move(framed));
    }
    EXPECT_EQ(results, c.results);
    // mid_scan_after defaults to false, so only the two cases that end without a line end expect
    // true.
    EXPECT_EQ(framer.mid_scan(), c.mid_scan_after);
  }
}

}  // namespace
}  // namespace orvik::scanner
