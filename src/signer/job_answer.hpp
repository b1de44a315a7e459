#pragma once

// A wait answer of the signer session, read the way a signing job needs: without a tree for its
// document. A binary job's "data" is up to 13,333,336 characters of base64; lexed character by
// character into a JSON tree and copied there, it took several times as long as the signing
// itself. Here every long string without escapes is lifted out of the answer's text before the
// rest is read (by the JSON library's event parser, which sees an empty string in its place), the
// answer's value is built from the events, and the document is kept as the text it is.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvik::signer {

struct JobAnswer {
  // The answer as nlohmann::json::parse reads it (a repeated member counts with its last value),
  // but without the "data" member of an object answer whose "data" is a string.
  nlohmann::json value;
  // That "data" string.
  std::optional<std::string> data;
};

// The answer whose text is `body`; nullopt when `body` is not one JSON text (exactly the texts
// nlohmann::json::parse refuses).
[[nodiscard]] std::optional<JobAnswer> read_job_answer(std::string body);

}  // namespace orvik::signer
