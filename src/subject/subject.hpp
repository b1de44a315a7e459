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
// UTF-8 is read with each bad sequence replaced by U+FFFD. Values come without the escapes of the
// RFC 2253 form (as readable_subject resolves them), so ООО "Ромашка" reads as written.
[[nodiscard]] SubjectFields parse_subject(std::string_view subject);

// The subject as people read it, with the escapes of the RFC 2253 form resolved: a backslash before
// one of , = + < > # ; \ " or a space gives that character, and a backslash with two hexadecimal
// digits gives that byte (consecutive ones make UTF-8 text). Escaped bytes that would not be valid
// UTF-8 or would be a control character stay as written, and so does a backslash before anything
// else, as subjects in other forms may hold one.
[[nodiscard]] std::string readable_subject(std::string_view subject);

}  // namespace orvik::subject
