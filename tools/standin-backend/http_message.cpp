/*
 * Finds headers by name with ASCII case folded, scanning the whole vector on each call because
 * names keep their received spelling and repeats are kept.
 */
#include "http_message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace orvik::standin {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [header_name, value] : headers) {
    // The first match wins, so of repeated headers only the earliest to arrive is returned.
    if (equals_ignoring_ascii_case(header_name, name)) return &value;
  }
  return nullptr;
}

std::size_t count_headers(const Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const Header& header) {
    return equals_ignoring_ascii_case(header.first, name);
  }));
}

}  // namespace orvik::standin
