/*
 * Turns failures of the sign-in POST into messages for the user. A transport error or an invalid
 * answer gets a fixed message. An HTTP status is first narrowed by a string "code" in the error
 * body, and only then mapped by the status alone. login_post wraps plain_post and also rejects a
 * 2xx answer that is not a JSON object.
 */
#include "backend/login_post.hpp"

#include "backend/backend_client.hpp"

namespace orvik::backend {
namespace {

// The code is left empty, so no backend code reaches the caller.
LoginError message(std::string_view text) { return LoginError{std::string(text), {}}; }

// Parses without exceptions: a malformed body yields a discarded value, which is not an object, so
// the result is empty, as it is for a missing or non-string "code".
std::string error_code(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  const auto code = parsed.find("code");
  if (code == parsed.end() || !code->is_string()) return {};
  return code->get<std::string>();
}

}  // namespace

LoginError login_error_for(const BackendError& error) {
  using namespace login_messages;
  // The switch has no default; only kHttpStatus falls through to the status mapping below.
  switch (error.kind) {
    case BackendError::Kind::kTransport:
      return message(kServer);
    case BackendError::Kind::kInvalid:
      return message(kVerify);
    case BackendError::Kind::kHttpStatus:
      break;
  }
  const std::uint16_t status = error.status;
  const std::string code = error_code(error.body);
  // A code counts only together with its status. For example, 404 with participant_not_found falls
  // to kOther, and 401 with delegation_invalid falls to kUnauthorized.
  if ((status == 401 || status == 403) && code == "participant_not_found") {
    return message(kParticipantNotFound);
  }
  if (status == 403 && code == "delegation_invalid") return message(kDelegationInvalid);
  if (status == 400 && code == "contour_not_allowed") return message(kContourNotAllowed);
  switch (status) {
    case 401:
      return message(kUnauthorized);
    case 403:
      return message(kForbidden);
    case 429:
      return message(kTooManyAttempts);
    case 503:
      return message(kUnavailable);
    default:
      return message(kOther);
  }
}

std::expected<nlohmann::json, LoginError> login_post(const BackendClient& backend,
                                                     std::string_view path,
                                                     const nlohmann::json& body) {
  auto answer = backend.plain_post(path, body);
  if (!answer) return std::unexpected(login_error_for(answer.error()));
  // A 2xx answer such as a JSON array gets the same message as an invalid answer.
  if (!answer->is_object()) return std::unexpected(message(login_messages::kVerify));
  return std::move(*answer);
}

}  // namespace orvik::backend
