#pragma once

// What the workstation knows about its certificate login, and the remembered certificate that the
// next start resumes.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvik::session {

struct SessionState {
  std::string token;       // device session token; empty when logged out
  std::string thumbprint;  // the certificate verified at login; empty when logged out
  std::string inn;
  std::string contour;  // as the backend answered; empty when none
  std::string certificate_inn;
  std::string last_error_message;  // of the last failed connect; empty when none
  std::string last_error_code;
  std::optional<std::string> requested_contour;
  std::optional<std::string> requested_organization_inn;
  nlohmann::json delegation;    // null when none
  std::int64_t expires_at = 0;  // Unix seconds; 0 when logged out

  [[nodiscard]] bool logged_in() const { return !token.empty() && !thumbprint.empty(); }
};

// The content of the remembered-certificate file.
struct Remembered {
  std::string thumbprint;              // at most 40 characters, upper case; empty: none
  std::optional<std::string> contour;  // "prod" or "sandbox"
  std::optional<std::string> organization_inn;

  friend bool operator==(const Remembered&, const Remembered&) = default;
};

inline constexpr std::string_view kRememberedFileName = "certificate.thumbprint";

// Reads the file's text: words separated by white space, the thumbprint, then the contour when the
// login had one, then the organisation INN when one was asked for. Text holding any byte above 0x7F
// counts as empty. The thumbprint is cut to 40 characters and upper-cased; a second word other than
// "prod" or "sandbox" gives no contour. The organisation INN is the third of exactly three words,
// or the second of two when that one is 10 or 12 digits (the file of a login without a contour).
[[nodiscard]] Remembered parse_remembered(std::string_view text);

// The file's text for a login: "THUMBPRINT[ contour][ organisation INN]".
[[nodiscard]] std::string remembered_text(std::string_view thumbprint, std::string_view contour,
                                          const std::optional<std::string>& organization_inn);

}  // namespace orvik::session
