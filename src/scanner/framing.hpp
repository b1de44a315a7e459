#pragma once

// Cutting the byte stream of a serial scanner into scans: a carriage return or a line feed ends a
// scan; empty scans (CR LF pairs, blank lines) give nothing; a scan longer than 4096 bytes is
// refused whole when its end arrives, and a scan with a byte of 0x80 or above (a keyboard layout
// switched in the scanner) is refused. Other control characters stay (the GS1 group separator 0x1D).
// Thread contract: a framer belongs to the one serial session that feeds it, under its lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvik::scanner {

inline constexpr std::size_t kMaxScanBytes = 4096;
inline constexpr std::string_view kScanTooLong = "Скан длиннее 4096 байт; он отклонён целиком.";
inline constexpr std::string_view kScanNotAscii =
    "Сканер должен передавать марки в ASCII без смены раскладки.";

struct FramedCode {
  std::string code;
  friend bool operator==(const FramedCode&, const FramedCode&) = default;
};
struct FramingError {
  std::string message;
  friend bool operator==(const FramingError&, const FramingError&) = default;
};
using Framed = std::variant<FramedCode, FramingError>;

class ScanFramer {
 public:
  // The scans that `bytes` completes, in order; an unfinished scan waits for the next bytes.
  [[nodiscard]] std::vector<Framed> frame(std::span<const std::uint8_t> bytes);

  // Whether part of a scan has arrived without its end (an overlong scan included).
  [[nodiscard]] bool mid_scan() const { return !line_.empty() || overlong_; }

  void reset() {
    line_.clear();
    overlong_ = false;
  }

 private:
  std::string line_;
  bool overlong_ = false;
};

}  // namespace orvik::scanner
