#pragma once

// The raster page a CUPS queue's driver description (its PPD) gives for a page size. The PPD
// interface is deprecated in the CUPS headers yet is the one way to the driver's raster settings,
// so it is used in this file only.
// Thread contract: safe from any thread.

#include <cups/cups.h>
#include <cups/raster.h>

#include <expected>
#include <string>

namespace orvik::platform {

// The page header the queue's driver gives for `page_size` (a PPD PageSize choice such as
// "Custom.100x70mm"; empty: the queue's default paper), every other option at the queue's default.
// The error says why there is none (no PPD, an unreadable one, settings the driver cannot state).
[[nodiscard]] std::expected<cups_page_header2_t, std::string> interpret_label_page(
    http_t* http, const char* queue, const std::string& page_size);

}  // namespace orvik::platform
