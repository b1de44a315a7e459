/*
 * Builds the gate's fixed answers: plain text, JSON, a small escaped HTML page, a 303 redirect
 * home and the locked answer. Each GateResponse carries the headers its kind needs, and every kind
 * except plain text carries Cache-Control no-store.
 */
#include "gate/responses.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace orvik::gate {
namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

std::string escape_html(std::string_view text) {
  std::string out;
  // The input size is reserved as a lower bound, since each of the five escaped characters grows
  // the output; for example, "a<b" becomes "a&lt;b".
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

GateResponse text_response(std::uint16_t status, std::string_view text) {
  return {.status = status,
          .headers = {{"Content-Type", std::string(kTextType)}},
          .body = std::string(text)};
}

GateResponse json_response(std::uint16_t status, const nlohmann::json& value) {
  return {.status = status,
          .headers = {{"Content-Type", std::string(kJsonType)}, {"Cache-Control", "no-store"}},
          .body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

GateResponse json_error(std::uint16_t status, std::string_view message, std::string_view code) {
  nlohmann::json body = {{"error", message}};
  // An empty code is left out, giving {"error": message} alone.
  if (!code.empty()) body["code"] = code;
  return json_response(status, body);
}

GateResponse page_response(std::uint16_t status, std::string_view title, std::string_view message) {
  std::string page =
      "<!DOCTYPE html><html lang=\"ru\"><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>Таврел</title>"
      "<body style=\"font-family:Segoe UI,sans-serif;background:#16171d;color:#e8e9ee;"
      "padding:48px\"><h2>";
  // Title and message are escaped, so '<' or quotes in them reach the page as entities, not
  // markup; the policy header allows inline style only.
  page += escape_html(title);
  page += "</h2><p>";
  page += escape_html(message);
  page += "</p></body></html>";
  return {.status = status,
          .headers = {{"Content-Type", std::string(kHtmlType)},
                      {"Cache-Control", "no-store"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}},
          .body = std::move(page)};
}

GateResponse redirect_home(std::optional<std::string> set_cookie) {
  GateResponse response{
      .status = 303,
      .headers = {
          {"Location", "/"}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}}};
  // Set-Cookie is added only when given; the 303 carries no body.
  if (set_cookie) response.headers.push_back({"Set-Cookie", std::move(*set_cookie)});
  return response;
}

GateResponse locked_response(const GateRequest& request) {
  const auto destination = request.header("Sec-Fetch-Dest");
  const auto accept = request.header("Accept");
  // A navigation is Sec-Fetch-Dest "document", or any Accept that mentions text/html, such as
  // "text/html,application/xhtml+xml". It gets the HTML page; anything else gets a JSON 403 with
  // code "gate_locked".
  const bool navigation = (destination && equals_ignoring_ascii_case(*destination, "document")) ||
                          (accept && accept->find("text/html") != std::string_view::npos);
  if (navigation) {
    return {.status = 403,
            .headers = {{"Content-Type", std::string(kHtmlType)}, {"Cache-Control", "no-store"}},
            .body = std::string(kLockedPage)};
  }
  return json_error(403, kLockedMessage, "gate_locked");
}

}  // namespace orvik::gate
