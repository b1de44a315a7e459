/*
 * Reads and writes the text of the remembered-certificate file. parse_remembered splits the text
 * at ASCII white space and assigns the words by position to a Remembered. remembered_text joins
 * the parts with single spaces, in the order that parse_remembered reads them back.
 */
#include "session/session_state.hpp"

#include <algorithm>
#include <vector>

#include "config/settings.hpp"

namespace orvik::session {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips leading, trailing and repeated white space, so "  a\tb \n" gives just "a" and "b". The
// views point into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

Remembered parse_remembered(std::string_view text) {
  // A single byte above 0x7F in any word, such as part of a Cyrillic letter, empties the whole
  // result, not just that word.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    return {};
  }
  const std::vector<std::string_view> words = words_of(text);
  if (words.empty()) return {};
  Remembered remembered;
  // Keeps at most 40 characters and upper-cases ASCII letters only, so a 41-character first word
  // loses its last character.
  for (char c : words[0].substr(0, 40)) {
    remembered.thumbprint.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (words.size() >= 2 && (words[1] == "prod" || words[1] == "sandbox")) {
    remembered.contour = std::string(words[1]);
  }
  // With three words the third is the INN whatever the second is; with four or more words no INN
  // is taken, though a contour still is.
  if (words.size() == 3 && config::is_inn(words[2])) {
    remembered.organization_inn = std::string(words[2]);
  } else if (words.size() == 2 && config::is_inn(words[1])) {
    // A login with an organisation INN but without a contour writes the INN second.
    remembered.organization_inn = std::string(words[1]);
  }
  return remembered;
}

std::string remembered_text(std::string_view thumbprint, std::string_view contour,
                            const std::optional<std::string>& organization_inn) {
  std::string text(thumbprint);
  if (!contour.empty()) text += " " + std::string(contour);
  if (organization_inn) text += " " + *organization_inn;
  return text;
}

}  // namespace orvik::session
