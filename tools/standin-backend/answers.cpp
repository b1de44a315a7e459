/*
 * Builds HTTP answers with JSON or text bodies, and reads JSON request bodies, refusing bad ones
 * with the backend's error shape.
 */
#include "answers.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace orvik::standin {

Answer json_answer(unsigned status, const nlohmann::json& body) {
  // Compact output, with non-ASCII kept as UTF-8 rather than escaped.
  return text_answer(status, "application/json; charset=utf-8",
                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer error_answer(unsigned status, std::string_view message, std::string_view code) {
  return json_answer(status, {{"error", message}, {"code", code}});
}

Answer text_answer(unsigned status, std::string_view content_type, std::string body) {
  // Every answer is marked no-store.
  return Answer{
      .status = status,
      .headers = {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-store"}},
      .body = std::move(body)};
}

std::expected<nlohmann::json, Answer> parse_json_body(const Request& request) {
  const std::string* content_type = find_header(request.headers, "Content-Type");
  // Only the media type before ';' counts, trimmed and compared ignoring ASCII case, so
  // "Application/JSON; charset=utf-8" passes.
  const std::string_view media =
      content_type ? trim(std::string_view(*content_type).substr(0, content_type->find(';')))
                   : std::string_view();
  if (!equals_ignoring_ascii_case(media, "application/json")) {
    return std::unexpected(
        error_answer(415, "Тело запроса должно быть в формате JSON.", "unsupported_media_type"));
  }
  return parse_control_json(request);
}

std::expected<nlohmann::json, Answer> parse_control_json(const Request& request) {
  // With exceptions off, a parse failure, an empty body included, comes back as a discarded value.
  auto parsed = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return std::unexpected(
        error_answer(400, "Тело запроса не является корректным JSON.", "invalid_json"));
  }
  return parsed;
}

}  // namespace orvik::standin
