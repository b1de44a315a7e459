/*
 * label_image finds the decoded size of the answer's base64 text from its length alone, so
 * oversize or malformed text is refused before decoding. It then decodes strictly and compares the
 * bytes' SHA-256 hex with the answer's sha256 member. refusal_text gives each refusal a name for
 * the trace.
 */
#include "scanner/label_answer.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"

namespace orvik::scanner {

std::string_view refusal_text(LabelRefusal refusal) {
  switch (refusal) {
    case LabelRefusal::kTooLarge:
      return "larger than the label limit";
    case LabelRefusal::kNotBase64:
      return "not base64";
    case LabelRefusal::kChecksum:
      return "checksum differs";
  }
  // Reached only for a value outside the three enumerators.
  return "refused";
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  // Example: 8 characters ending in "==" stand for 8 / 4 * 3 - 2 = 4 bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two '=' are counted, the most that padding can hold.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return text.size() / 4 * 3 - padding;
}

std::string answer_text(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_object()) return {};
  const auto member = answer.find(name);
  return member != answer.end() && member->is_string() ? member->get<std::string>() : std::string();
}

std::expected<std::string, LabelRefusal> label_image(const nlohmann::json& answer) {
  // Missing or not a string counts as empty text, as every member of the answer does.
  const auto text = answer.is_object() ? answer.find("png_base64") : answer.end();
  const std::string_view base64 = text != answer.end() && text->is_string()
                                      ? std::string_view(text->get_ref<const std::string&>())
                                      : std::string_view();
  const auto size = base64_decoded_size(base64);
  if (!size) return std::unexpected(LabelRefusal::kNotBase64);
  // Checking the size first means oversized text is refused without decoding it.
  if (*size > kMaxLabelBytes) return std::unexpected(LabelRefusal::kTooLarge);
  auto png = base64_decode_strict(base64);
  if (!png) return std::unexpected(LabelRefusal::kNotBase64);
  // The comparison is exact, so a checksum in upper case, or a missing one, is refused.
  if (sha256_hex(*png) != answer_text(answer, "sha256")) {
    return std::unexpected(LabelRefusal::kChecksum);
  }
  return std::move(*png);
}

}  // namespace orvik::scanner
