#pragma once

// Owners of the CUPS client library's objects.

#include <cups/cups.h>

#include <memory>

namespace orvik::platform {

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct DestFreer {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct DestInfoFreer {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

using CupsConnection = std::unique_ptr<http_t, HttpCloser>;
using CupsDest = std::unique_ptr<cups_dest_t, DestFreer>;
using CupsDestInfo = std::unique_ptr<cups_dinfo_t, DestInfoFreer>;
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

// A new connection to the spooler this process's CUPS client finds (CUPS_SERVER, the client
// configuration, else the local scheduler); null when it cannot be reached.
[[nodiscard]] inline CupsConnection connect_to_spooler() {
  constexpr int kConnectMilliseconds = 30'000;
  return CupsConnection(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                     /*blocking=*/1, kConnectMilliseconds, nullptr));
}

}  // namespace orvik::platform
