/*
 * Turns the command-line arguments into an Options, starting from the struct's defaults and
 * overwriting one member per flag, and builds an origin URL from the host and a given port.
 * parse_options walks the arguments in order and takes the next argument as the value of every
 * flag except --tls. parse_listen splits HOST:PORT, and parse_port checks the port of both
 * --listen and --label-printer-port. The first bad argument ends the parse with its error, and a
 * repeated flag overrides its earlier value.
 */
#include "options.hpp"

#include <charconv>

namespace orvik::standin {
namespace {

// Accepts only a whole decimal number from 0 to 65535: "8080" gives 8080, while "", "80x", "-1",
// "+80" and "70000" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects text that from_chars stopped short of, such as the "x" in "80x"; the
  // empty check comes first in the condition, but from_chars already fails on empty input.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<void, std::string> parse_listen(std::string_view text, Options& options) {
  // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:8080" splits
  // into "[::1]" and "8080", and an unbracketed "::1:8080" into "::1" and "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("--listen needs HOST:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // Brackets are removed only as a pair, leaving the bare form Options.host keeps; an empty host
  // (":80", "[]:80") or a lone bracket left over is refused below.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected("--listen: bad host \"" + std::string(host) + "\"");
  }
  const auto value = parse_port(port);
  if (!value) return std::unexpected("--listen: bad port \"" + std::string(port) + "\"");
  options.host = std::string(host);
  options.port = *value;
  return {};
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--tls") {
      options.tls = true;
      continue;
    }
    // Any argument that is neither --tls nor one of these flags is refused, including a bare value
    // with no flag before it.
    const bool takes_value = argument == "--listen" || argument == "--state" ||
                             argument == "--signing-ca" || argument == "--web" ||
                             argument == "--label-printer-port" ||
                             argument == "--label-printer-queue";
    if (!takes_value) return std::unexpected("unknown argument \"" + std::string(argument) + "\"");
    // A flag in last place, or one followed by an empty argument, is an error, so "--state ''"
    // cannot set an empty path.
    if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
      return std::unexpected(std::string(argument) + " needs a value");
    }
    // Incrementing i consumes the value so the loop skips it; a value that looks like a flag is
    // still taken, so "--state --tls" sets state_dir to "--tls".
    const std::string_view value = arguments[++i];
    if (argument == "--listen") {
      if (auto parsed = parse_listen(value, options); !parsed)
        return std::unexpected(parsed.error());
    } else if (argument == "--state") {
      options.state_dir = value;
    } else if (argument == "--signing-ca") {
      options.signing_ca = value;
    } else if (argument == "--label-printer-port") {
      options.label_printer_port = parse_port(value);
      if (!options.label_printer_port) {
        return std::unexpected("--label-printer-port: bad port \"" + std::string(value) + "\"");
      }
    } else if (argument == "--label-printer-queue") {
      options.label_printer_queue = value;
    } else {
      // Only --web reaches this branch, since takes_value admits no other flag.
      options.web_dir = value;
    }
  }
  return options;
}

// The port is an argument rather than options.port, so the caller chooses which port appears in
// the origin.
std::string origin_of(const Options& options, std::uint16_t port) {
  const bool ipv6 = options.host.find(':') != std::string::npos;
  return std::string(options.tls ? "https://" : "http://") + (ipv6 ? "[" : "") + options.host +
         (ipv6 ? "]" : "") + ":" + std::to_string(port);
}

}  // namespace orvik::standin
