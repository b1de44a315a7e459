#pragma once

// One segment of a request's path as the caller meant it: its percent escapes decoded (a "+" stays
// a "+", as it does in a path), so that an id holding a space, "/", "?" or "#" arrives whole.
// Thread contract: a pure function, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvik::standin {

// `segment` decoded; nullopt for a malformed escape ("%" not followed by two hexadecimal digits).
[[nodiscard]] std::optional<std::string> decode_path_segment(std::string_view segment);

}  // namespace orvik::standin
