#pragma once

// How every scanner and label-printing operation fails: one of four kinds, each with a message for
// the operator. The local routes answer them with HTTP 400, 429, 503 and 404.

#include <string>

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

}  // namespace orvik::scanner
