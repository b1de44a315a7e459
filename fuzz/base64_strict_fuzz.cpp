// The strict base64 decoder on any text: what it accepts is exactly what the encoder writes, so a
// decoded text encodes back to itself, and any bytes encode to a text it decodes back.

#include <cstddef>
#include <cstdint>

#include "common/base64.hpp"
#include "support/check.hpp"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (const auto decoded = base64_decode_strict(text)) {
    fuzz::check(decoded->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0),
                "a decoded text gives three bytes for every four symbols, less the padding");
    fuzz::check(base64_encode(fuzz::bytes_of(*decoded)) == text,
                "the strict text of some bytes is the one their encoding writes");
  }
  const std::string encoded = base64_encode({data, size});
  fuzz::check(base64_decode_strict(encoded) == std::string(text),
              "every encoding decodes strictly back to its bytes");
  return 0;
}
