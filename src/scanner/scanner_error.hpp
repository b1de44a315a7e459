#pragma once

// How every scanner and label-printing operation fails: one of four kinds, each with a message for
// the operator. The local routes answer them with HTTP 400, 429, 503 and 404.

#include <string>
#include <string_view>

#include "printer/label_printer.hpp"

namespace orvik::scanner {

struct ScannerError {
  enum class Kind {
    kRequest,         // invalid input or a refused operation (400)
    kCapacity,        // the outbox is full (429)
    kUnavailable,     // the store, the file system, a port, a printer or the backend (503)
    kUnknownCommand,  // a local route that does not exist (404)
  };
  Kind kind = Kind::kUnavailable;
  std::string message;

  friend bool operator==(const ScannerError&, const ScannerError&) = default;
};

[[nodiscard]] inline ScannerError request_error(std::string_view message) {
  return ScannerError{ScannerError::Kind::kRequest, std::string(message)};
}

// A printer's failure as the scanner answers it: a request error or the printer being unavailable.
[[nodiscard]] inline ScannerError scanner_error_of(const printer::PrinterError& error) {
  return ScannerError{error.kind == printer::PrinterError::Kind::kRequest
                          ? ScannerError::Kind::kRequest
                          : ScannerError::Kind::kUnavailable,
                      error.message};
}

}  // namespace orvik::scanner
