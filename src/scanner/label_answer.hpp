#pragma once

// The image of the backend's label answer, taken only when it is what the answer says it is: the
// "png_base64" text standing for at most kMaxLabelBytes, judged by its length before a byte is
// decoded, and its bytes' SHA-256 in lower-case hexadecimal equal to "sha256".
// Thread contract: pure functions, safe from any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik::scanner {

inline constexpr std::size_t kMaxLabelBytes = 4'194'304;

// Why a label answer's image was refused. The operator hears one message for them all; the trace
// log says which.
enum class LabelRefusal { kTooLarge, kNotBase64, kChecksum };
[[nodiscard]] std::string_view refusal_text(LabelRefusal refusal);

// The number of bytes strict base64 text of this length and padding stands for; nullopt when its
// length is no multiple of 4.
[[nodiscard]] std::optional<std::size_t> base64_decoded_size(std::string_view text);

// A member of an answer as text: a string as it is, anything else (or no member) empty.
[[nodiscard]] std::string answer_text(const nlohmann::json& answer, std::string_view name);

// The PNG bytes of the answer's "png_base64", checked against its "sha256".
[[nodiscard]] std::expected<std::string, LabelRefusal> label_image(const nlohmann::json& answer);

}  // namespace orvik::scanner
