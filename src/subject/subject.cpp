/*
 * Reads organization, person and INN fields from a certificate subject string, and resolves the
 * RFC 2253 escapes for display. parse_subject converts the text to UTF-16 and finds every "key ="
 * with one cached ICU regex. Each value runs up to the next matched key, so keys with no field
 * still end the value before them. Keys map to canonical names through a fixed table. Values are
 * trimmed, unquoted and unescaped by readable_subject, and the first non-empty value of each name
 * feeds the field choice.
 */
#include "subject/subject.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace orvik::subject {
namespace {

// Alternatives are tried in order, so "ИНН ЮЛ" and "ОГРНИП" win over their shorter prefixes. Keys
// with no table entry, such as ОГРН or SNILS, still match here, so they end the value that
// precedes them.
constexpr std::string_view kKeyPattern =
    R"((?:ИНН ЮЛ|ОГРНИП|ОГРН|ИНН|SNILS|СНИЛС|[A-Za-z][\w.]*|\d+(?:\.\d+)+)\s*=\s*)";

struct KeyName {
  std::string_view text;
  std::string_view canonical;
};

// Every canonical name is reached from its short name and a dotted identifier, and INN and INNLE
// also from a Russian name; matching here is exact.
constexpr std::array<KeyName, 14> kKeyNames = {{
    {"CN", "CN"},
    {"2.5.4.3", "CN"},
    {"O", "O"},
    {"2.5.4.10", "O"},
    {"SN", "SN"},
    {"2.5.4.4", "SN"},
    {"G", "G"},
    {"2.5.4.42", "G"},
    {"INN", "INN"},
    {"ИНН", "INN"},
    {"1.2.643.3.131.1.1", "INN"},
    {"INNLE", "INNLE"},
    {"ИНН ЮЛ", "INNLE"},
    {"1.2.643.100.4", "INNLE"},
}};

std::string to_utf8(const icu::UnicodeString& text) {
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

std::optional<std::string_view> canonical_name(std::string_view key) {
  for (const KeyName& name : kKeyNames) {
    if (name.text == key) return name.canonical;
  }
  return std::nullopt;
}

// The exact text is tried first, then its upper case in the root locale, so "cn" finds CN and
// "инн" finds INN through "ИНН".
std::optional<std::string_view> lookup_key(const std::string& key) {
  if (auto name = canonical_name(key)) return name;
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(key);
  upper.toUpper(icu::Locale::getRoot());
  return canonical_name(to_utf8(upper));
}

constexpr std::string_view kEscapedSpecials = ",=+<>#;\\\" ";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_pair_at(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && hex_digit(text[at]) >= 0 && hex_digit(text[at + 1]) >= 0;
}

// True when the character at `at` is escaped: an odd number of backslashes stands before it.
bool is_escaped(std::string_view text, std::size_t at) {
  std::size_t backslashes = 0;
  while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// White space trimmed from both ends, except an escaped space at the end, which is part of the
// value.
std::string_view trim_unescaped(std::string_view raw) {
  std::string_view value = trim(raw);
  if (value.empty()) return value;
  const std::size_t start = static_cast<std::size_t>(value.data() - raw.data());
  const std::size_t end = start + value.size();
  if (end < raw.size() && raw[end] == ' ' && is_escaped(raw, end)) {
    return raw.substr(start, value.size() + 1);
  }
  return value;
}

// Trim, drop every trailing comma, trim again, then remove one pair of enclosing double quotes;
// characters escaped in the RFC 2253 way are part of the value, never a separator or a quote. The
// escapes are resolved last.
std::string clean_value(std::string_view raw) {
  std::string_view value = trim_unescaped(raw);
  // An escaped comma stops the loop and is resolved later: Acme\,,, becomes Acme\, and then reads
  // as Acme,.
  while (!value.empty() && value.back() == ',' && !is_escaped(value, value.size() - 1)) {
    value.remove_suffix(1);
  }
  value = trim_unescaped(value);
  // Quotes are stripped only when the closing one is unescaped, so "abc\" keeps both; quotes
  // inside the value are left alone.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
      !is_escaped(value, value.size() - 1)) {
    value = value.substr(1, value.size() - 2);
  }
  return readable_subject(value);
}

struct Occurrence {
  int32_t start;  // of the key
  int32_t end;    // after the "=" and the white space that follows it
};

// Offsets are UTF-16 indexes into text. If the pattern fails to compile, every call finds no keys,
// and a matcher error keeps the matches found so far.
std::vector<Occurrence> find_keys(const icu::UnicodeString& text) {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kKeyPattern), 0, error, status));
    return U_SUCCESS(status) ? std::move(compiled) : nullptr;
  }();
  std::vector<Occurrence> found;
  if (!pattern) return found;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return found;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    found.push_back({start, end});
  }
  return found;
}

}  // namespace

std::string readable_subject(std::string_view subject) {
  std::string text;
  text.reserve(subject.size());
  std::size_t i = 0;
  while (i < subject.size()) {
    // A backslash as the last character has nothing to escape and is copied.
    if (subject[i] != '\\' || i + 1 == subject.size()) {
      text.push_back(subject[i++]);
      continue;
    }
    if (is_hex_pair_at(subject, i + 1)) {
      // A run of escaped bytes is one piece of UTF-8 text: a character may take several.
      const std::size_t run_start = i;
      std::string bytes;
      // The run ends at the first backslash not followed by two hex digits, so \41\42 is decoded
      // as the single piece AB.
      while (i < subject.size() && subject[i] == '\\' && is_hex_pair_at(subject, i + 1)) {
        bytes.push_back(
            static_cast<char>(hex_digit(subject[i + 1]) * 16 + hex_digit(subject[i + 2])));
        i += 3;
      }
      const bool control = std::ranges::any_of(bytes, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      });
      // One invalid or control byte keeps the whole run as written, valid bytes included, so
      // \41\0A stays unchanged.
      if (is_valid_utf8(bytes) && !control) {
        text += bytes;
      } else {
        text.append(subject.substr(run_start, i - run_start));
      }
      continue;
    }
    // Hex pairs are tried first, so \2C is a byte. An escaped backslash is consumed here, so in
    // \\41 the 41 is plain text.
    if (kEscapedSpecials.find(subject[i + 1]) != std::string_view::npos) {
      text.push_back(subject[i + 1]);
      i += 2;
      continue;
    }
    // Any other backslash is copied, and the next character is read on its own in the following
    // pass.
    text.push_back(subject[i++]);
  }
  return text;
}

SubjectFields parse_subject(std::string_view subject) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(subject.data(), static_cast<int32_t>(subject.size())));
  // Line breaks become spaces, so subjects written one attribute per line split and trim like
  // comma-separated ones.
  text.findAndReplace(u"\r", u" ");
  text.findAndReplace(u"\n", u" ");

  const std::vector<Occurrence> keys = find_keys(text);
  std::map<std::string_view, std::string> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    icu::UnicodeString occurrence;
    text.extractBetween(keys[i].start, keys[i].end, occurrence);
    const std::string occurrence_utf8 = to_utf8(occurrence);
    const std::string key(trim(occurrence_utf8.substr(0, occurrence_utf8.find('='))));
    const auto name = lookup_key(key);
    if (!name) continue;
    // A value runs to the next matched key or to the end. In "CN=Ivanov, O=Acme", CN gets "Ivanov,
    // ", which clean_value reduces to Ivanov.
    const int32_t value_end = i + 1 < keys.size() ? keys[i + 1].start : text.length();
    icu::UnicodeString raw;
    text.extractBetween(keys[i].end, value_end, raw);
    std::string value = clean_value(to_utf8(raw));
    if (value.empty()) continue;
    // The map keys view the static table, so they outlive the loop. try_emplace keeps the first
    // value for each name, and because empty values were skipped, a later occurrence can still
    // fill it.
    values.try_emplace(*name, std::move(value));
  }
  const auto value_of = [&values](std::string_view name) -> std::string {
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };

  SubjectFields fields;
  std::string person = value_of("SN");
  if (const std::string given = value_of("G"); !given.empty()) {
    person = person.empty() ? given : person + " " + given;
  }
  person = std::string(trim(person));
  const std::string organization = value_of("O");
  const std::string common_name = value_of("CN");
  // When there is an organization, CN fills the person only if surname and given name are both
  // absent and CN differs from O. Without an organization, a lone CN becomes the organization;
  // otherwise CN is ignored.
  if (!organization.empty()) {
    fields.organization = organization;
    fields.person = person;
    if (person.empty() && !common_name.empty() && common_name != organization) {
      fields.person = common_name;
    }
  } else if (person.empty() && !common_name.empty()) {
    fields.organization = common_name;
  } else {
    fields.person = person;
  }

  // INNLE wins over INN. After the non-digits go, a 12-digit value starting with 00 keeps its last
  // ten digits, so "001234567890" becomes "1234567890".
  std::string inn = value_of("INNLE");
  if (inn.empty()) inn = value_of("INN");
  std::erase_if(inn, [](char c) { return c < '0' || c > '9'; });
  if (inn.size() == 12 && inn.starts_with("00")) inn.erase(0, 2);
  fields.inn = std::move(inn);
  return fields;
}

}  // namespace orvik::subject
