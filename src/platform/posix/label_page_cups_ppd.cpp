/*
 * Turns a CUPS queue's PPD into a raster page header. open_ppd fetches the PPD into a temporary
 * file, parses it and deletes the file. interpret_label_page then marks the PPD's defaults,
 * overrides PageSize when one is given, and lets cupsRasterInterpretPPD fill in the header from
 * the marked choices.
 */
#include "platform/posix/label_page_cups_ppd.hpp"

#include <cups/ppd.h>
#include <unistd.h>

#include <ctime>
#include <memory>

namespace orvik::platform {
namespace {

struct PpdCloser {
  void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
using Ppd = std::unique_ptr<ppd_file_t, PpdCloser>;

// cupsFreeOptions needs the option count as well as the array, so the deleter carries the count.
struct OptionsFreer {
  int count = 0;
  void operator()(cups_option_t* options) const { cupsFreeOptions(count, options); }
};

// The queue's PPD, read from the temporary copy the spooler hands out, which is removed at once.
std::expected<Ppd, std::string> open_ppd(http_t* http, const char* queue) {
  time_t modified = 0;
  char file[1024] = "";
  const http_status_t status = cupsGetPPD3(http, queue, &modified, file, sizeof file);
  if (status != HTTP_STATUS_OK) {
    // A not-modified answer may still name a file, which is removed so that no copy is left
    // behind.
    if (status == HTTP_STATUS_NOT_MODIFIED && file[0] != '\0') ::unlink(file);
    return std::unexpected(std::string("no driver description: ") + cupsLastErrorString());
  }
  Ppd ppd(ppdOpenFile(file));
  ::unlink(file);
  if (!ppd) {
    int line = 0;
    return std::unexpected(std::string("unreadable driver description: ") +
                           ppdErrorString(ppdLastError(&line)));
  }
  return ppd;
}

}  // namespace

std::expected<cups_page_header2_t, std::string> interpret_label_page(http_t* http,
                                                                      const char* queue,
                                                                      const std::string& page_size) {
  auto ppd = open_ppd(http, queue);
  if (!ppd) return std::unexpected(std::move(ppd.error()));
  // Defaults come first, so the PageSize marked next replaces only the default paper.
  ppdMarkDefaults(ppd->get());
  if (!page_size.empty()) {
    cups_option_t* raw = nullptr;
    const int count = cupsAddOption("PageSize", page_size.c_str(), 0, &raw);
    const std::unique_ptr<cups_option_t, OptionsFreer> options(raw, OptionsFreer{count});
    cupsMarkOptions(ppd->get(), count, options.get());
  }
  cups_page_header2_t header{};
  // A non-zero result means the marked settings could not be turned into a header.
  if (cupsRasterInterpretPPD(&header, ppd->get(), 0, nullptr, nullptr) != 0) {
    return std::unexpected(std::string("the driver's page settings: ") + cupsRasterErrorString());
  }
  return header;
}

}  // namespace orvik::platform
