#pragma once

// The stand-in's command line:
//   standin-backend [--listen HOST:PORT] [--tls] [--state DIR] [--signing-ca FILE] [--web DIR]
//                   [--label-printer-port PORT] [--label-printer-queue NAME]

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::standin {

struct Options {
  std::string host = "127.0.0.1";  // an IP address or a name; IPv6 without brackets
  std::uint16_t port = 5173;       // 0: any free port
  bool tls = false;
  std::filesystem::path state_dir = "standin-state";  // the test CA lives here
  std::filesystem::path signing_ca;  // CA of the signing certificates; may be empty
  std::filesystem::path web_dir = ORVIK_STANDIN_WEB_DIR;
  // The demo label printer's TCP port on 127.0.0.1 (0: any free port); none: no printer.
  std::optional<std::uint16_t> label_printer_port;
  // The print queue the demo's scanning sessions and their boxes name; empty: none.
  std::string label_printer_queue;
};

inline constexpr std::string_view kUsage =
    "usage: standin-backend [--listen HOST:PORT] [--tls] [--state DIR] [--signing-ca FILE] "
    "[--web DIR]\n"
    "                       [--label-printer-port PORT] [--label-printer-queue NAME]\n";

// `arguments` excludes the program name. The error names the offending argument.
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> arguments);

// "http://127.0.0.1:5173", "https://[::1]:40123".
[[nodiscard]] std::string origin_of(const Options& options, std::uint16_t port);

}  // namespace orvik::standin
