#pragma once

// Answers in the backend's conventions: JSON bodies, and errors as a JSON object with a Russian
// "error" text and a machine "code".

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "http_message.hpp"

namespace orvik::standin {

// Text that is not valid UTF-8 is sent with U+FFFD in its place.
[[nodiscard]] Answer json_answer(unsigned status, const nlohmann::json& body);
[[nodiscard]] Answer error_answer(unsigned status, std::string_view message, std::string_view code);
[[nodiscard]] Answer text_answer(unsigned status, std::string_view content_type, std::string body);

// The request's body as JSON. Refused with 415 unless Content-Type is application/json, with 400
// when the body does not parse.
[[nodiscard]] std::expected<nlohmann::json, Answer> parse_json_body(const Request& request);
// The same whatever the Content-Type, for control calls.
[[nodiscard]] std::expected<nlohmann::json, Answer> parse_control_json(const Request& request);

}  // namespace orvik::standin
