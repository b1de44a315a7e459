// The certificate subject parser on any text (a store may report anything): it never fails, its
// fields are valid UTF-8, and the INN is digits only.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/text.hpp"
#include "subject/subject.hpp"
#include "support/check.hpp"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const subject::SubjectFields fields = subject::parse_subject(text);
  fuzz::check(is_valid_utf8(fields.organization), "the organisation is valid UTF-8");
  fuzz::check(is_valid_utf8(fields.person), "the person is valid UTF-8");
  fuzz::check(std::ranges::all_of(fields.inn, [](char c) { return c >= '0' && c <= '9'; }),
              "the INN is digits only");
  const std::string readable = subject::readable_subject(text);
  fuzz::check(!is_valid_utf8(text) || is_valid_utf8(readable),
              "a valid UTF-8 subject stays valid UTF-8 when its escapes are resolved");
  fuzz::check(readable.size() <= text.size(), "resolving escapes never lengthens a subject");
  return 0;
}
