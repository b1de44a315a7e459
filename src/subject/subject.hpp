#pragma once

// Display fields read from a certificate subject as the store reports it. Issuers write the same
// attributes as Latin short names ("CN", "O", "SN", "G"), dotted object identifiers or Russian
// names ("ИНН", "ИНН ЮЛ"), separated by commas or line breaks, sometimes quoted.

#include <string>
#include <string_view>

namespace orvik::subject {

struct SubjectFields {
  std::string organization;
  std::string person;
  std::string inn;  // digits only

  friend bool operator==(const SubjectFields&, const SubjectFields&) = default;
};

// Never fails: an empty or unrecognisable subject gives three empty fields. Text that is not valid
// UTF-8 is read with each bad sequence replaced by U+FFFD.
[[nodiscard]] SubjectFields parse_subject(std::string_view subject);

}  // namespace orvik::subject
