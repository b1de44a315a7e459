/*
 * ScanFramer::frame walks the bytes one at a time and builds the pending scan in line_, which
 * persists between calls. A CR or LF turns it into one result or none. overlong_ marks a scan that
 * passed kMaxScanBytes, so the rest of its bytes are skipped until its end.
 */
#include "scanner/framing.hpp"

#include <algorithm>

namespace orvik::scanner {

std::vector<Framed> ScanFramer::frame(std::span<const std::uint8_t> bytes) {
  std::vector<Framed> framed;
  for (const std::uint8_t byte : bytes) {
    if (byte == 0x0D || byte == 0x0A) {
      // The overlong check comes first, so an overlong scan gives only kScanTooLong even if it
      // also held bytes of 0x80 or above.
      if (overlong_) {
        framed.emplace_back(FramingError{std::string(kScanTooLong)});
      } else if (std::ranges::any_of(line_, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        framed.emplace_back(FramingError{std::string(kScanNotAscii)});
      } else if (!line_.empty()) {
        framed.emplace_back(FramedCode{line_});
      }
      // reset also clears overlong_, so the byte after a line end starts a fresh scan.
      reset();
      continue;
    }
    if (overlong_) continue;
    // The check runs before the push, so exactly 4096 bytes fit; the 4097th clears the buffer and
    // sets overlong_.
    if (line_.size() >= kMaxScanBytes) {
      line_.clear();
      overlong_ = true;
      continue;
    }
    line_.push_back(static_cast<char>(byte));
  }
  return framed;
}

}  // namespace orvik::scanner
