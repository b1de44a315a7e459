/*
 * Forwards a gate request to the backend. The cabinet list and cabinet selection may be answered
 * by the account module itself. Otherwise the body is read within kProxyRequestBodyLimit, the
 * request headers are filtered, the account's credential headers are appended, and the exchange
 * runs under a time limit chosen by method and path. A GET that fails at the transport level may
 * be sent once more. The answer is relayed without its framing and cookie headers and with a
 * same-origin Cross-Origin-Resource-Policy; failures get a fixed 400, 413, 401 or 502.
 */
#include "gate/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "account/account.hpp"
#include "account/services.hpp"
#include "backend/backend_client.hpp"
#include "common/text.hpp"
#include "gate/gate.hpp"
#include "gate/responses.hpp"
#include "trace/trace.hpp"

namespace orvik::gate {
namespace {

using namespace std::chrono_literals;

// The window's own credentials, forwarding and framing headers never reach the backend.
constexpr std::array<std::string_view, 15> kStrippedRequestHeaders = {"host",
                                                                      "content-length",
                                                                      "connection",
                                                                      "transfer-encoding",
                                                                      "authorization",
                                                                      "x-machine",
                                                                      "origin",
                                                                      "forwarded",
                                                                      "cookie",
                                                                      "x-forwarded-host",
                                                                      "x-forwarded-for",
                                                                      "x-forwarded-proto",
                                                                      "sec-fetch-site",
                                                                      "user-agent",
                                                                      "tuna-skip-browser-warning"};

// The gate sets its own Cross-Origin-Resource-Policy: a second value would void the header.
constexpr std::array<std::string_view, 6> kStrippedAnswerHeaders = {
    "transfer-encoding", "connection",  "content-length",
    "set-cookie",        "keep-alive", "cross-origin-resource-policy"};

constexpr std::string_view kSessionExpired =
    "Срок входа по сертификату истёк, а повторный вход не удался. Проверьте носитель с ЭЦП и "
    "подключитесь снова.";

constexpr auto kRetryThreshold = 25s;

template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& list, std::string_view name) {
  // Names compare with ASCII case ignored, so "Authorization" and "authorization" both match.
  return std::ranges::any_of(
      list, [&](std::string_view listed) { return equals_ignoring_ascii_case(listed, name); });
}

// Non-GET requests get 660 s; a GET gets 300 s under "/api/" and 30 s elsewhere. For example, GET
// /api/x gets 300 s and GET /index.html gets 30 s.
std::chrono::seconds time_limit(std::string_view method, std::string_view path) {
  if (method != "GET") return 660s;
  return path.starts_with("/api/") ? 300s : 30s;
}

constexpr std::string_view kCabinetsPath = "/api/cabinets";
constexpr std::string_view kCabinetsPrefix = "/api/cabinets/";
constexpr std::string_view kSelectSuffix = "/select";

// The id of "/api/cabinets/{id}/select": a signed 64-bit decimal integer, '+' or '-' allowed.
std::optional<std::int64_t> selected_cabinet(std::string_view path) {
  // The size test rejects "/api/cabinets/select", where prefix and suffix overlap and the id
  // length would underflow, and "/api/cabinets//select", which has no id.
  if (!path.starts_with(kCabinetsPrefix) || !path.ends_with(kSelectSuffix) ||
      path.size() <= kCabinetsPrefix.size() + kSelectSuffix.size()) {
    return std::nullopt;
  }
  std::string_view digits = path.substr(
      kCabinetsPrefix.size(), path.size() - kCabinetsPrefix.size() - kSelectSuffix.size());
  // from_chars takes a leading '-' but not '+', so a '+' is stripped by hand and "+-5" is refused.
  // "/api/cabinets/+42/select" gives 42, and "-7" gives -7.
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.starts_with('-'))) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // A trailing non-digit, or a value outside int64 that from_chars reports as out of range,
  // rejects the path.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// The cabinet answers the account module gives itself; nullopt: forward the request.
std::optional<GateResponse> local_cabinets_answer(GateServices& services, std::string_view method,
                                                  std::string_view path) {
  if (method == "GET" && path == kCabinetsPath) {
    auto merged = account::merged_cabinets(services.account);
    if (auto* cabinets = std::get_if<nlohmann::json>(&merged)) {
      return json_response(200, *cabinets);
    }
    // A backend failure while merging is answered here as 502 rather than forwarded.
    if (std::holds_alternative<http::BackendError>(merged)) {
      return text_response(502, "Backend unavailable");
    }
    // Any other outcome of merged_cabinets falls through, and the request goes to the backend.
    return std::nullopt;
  }
  if (method == "POST") {
    if (const auto id = selected_cabinet(path)) {
      // When the account module gives no cabinet, the selection is forwarded to the backend.
      if (auto cabinet = account::select_account_cabinet(services.account, *id)) {
        return json_response(200, *cabinet);
      }
    }
  }
  return std::nullopt;
}

GateResponse relay(http::HttpAnswer answer) {
  // Status and body are moved over. Only headers not listed in kStrippedAnswerHeaders follow, in
  // their order, with the gate's own policy header appended last.
  GateResponse response{.status = answer.status, .body = std::move(answer.body)};
  for (auto& header : answer.headers) {
    if (!is_listed(kStrippedAnswerHeaders, header.name))
      response.headers.push_back(std::move(header));
  }
  response.headers.push_back({"Cross-Origin-Resource-Policy", "same-origin"});
  return response;
}

}  // namespace

void forward_to_backend(const Gate& gate, GateServices& services, const GateRequest& request,
                        std::string_view method, RequestChannel& channel) {
  const std::string_view target = request.target;
  // The path leaves out the query: find gives npos when there is no '?', and substr then keeps the
  // whole target.
  const std::string_view path = target.substr(0, target.find('?'));

  if (auto answer = local_cabinets_answer(services, method, path)) {
    channel.respond(std::move(*answer));
    return;
  }

  // nullopt means a Content-Length that is not a non-negative decimal; a missing header counts as
  // 0 and needs no read.
  const auto length = request.content_length();
  if (!length) {
    channel.respond(text_response(400, "Bad request"));
    return;
  }
  if (*length > kProxyRequestBodyLimit || request.header("Transfer-Encoding")) {
    channel.respond(text_response(413, "Payload too large"));
    return;
  }
  std::optional<std::string> body;
  if (*length > 0) {
    body = channel.read_body(*length);
    if (!body) {
      channel.respond(text_response(400, "Bad request"));
      return;
    }
    // A peer that closed before sending a byte leaves an empty string, which is forwarded as no
    // body at all.
    if (body->empty()) body.reset();
  }

  http::HttpHeaders headers;
  // Headers are filtered before the credentials are added, so the window's own Authorization and
  // Cookie headers never travel beside them.
  for (const HttpHeader& header : request.headers) {
    if (!is_listed(kStrippedRequestHeaders, header.name)) headers.push_back(header);
  }
  trace("forward {} {} credentials", method, path);
  auto credentials = account::proxy_headers(services.account);
  // When the account module gives no credential headers, the answer is 401 with code
  // "session_expired", and nothing is sent.
  if (!credentials) {
    channel.respond(json_error(401, kSessionExpired, "session_expired"));
    return;
  }
  headers.insert(headers.end(), credentials->begin(), credentials->end());

  // The time limit and the no-retry rule count on the gate's clock; libcurl's own time-out is the
  // same limit on the real clock, a backstop for a clock that stands still.
  const auto limit = time_limit(method, path);
  // The lambda captures by reference and may run twice. Each run times itself from its own start
  // on gate.now(), which also drives the time_is_up callback.
  const auto attempt = [&] {
    trace("forward {} {} sends", method, path);
    const auto start = gate.now();
    auto answer = services.account.backend.exchange(
        method, target, headers, body, limit, kProxyAnswerBodyLimit,
        {.time_is_up = [&] { return gate.now() - start >= limit; },
         .keep_repeated_headers = true});
    const auto elapsed = gate.now() - start;
    // The result text is built only when tracing is on.
    if (trace_enabled()) {
      const std::string result =
          answer ? fmt::format("{}", answer->status) : "error " + answer.error().text();
      trace("forward {} {} {} in {} ms", method, path, result,
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    return std::make_pair(std::move(answer), elapsed);
  };

  auto [answer, elapsed] = attempt();
  // A GET that got no answer at all is repeated once, unless a long poll already waited its time.
  const bool no_answer = !answer && answer.error().kind == http::BackendError::Kind::kTransport;
  // A GET to /api/x that fails at transport after 30 s is not repeated, but after 2 s it is. A GET
  // to /app.js is repeated even after 28 s. The second attempt's elapsed time is discarded.
  if (method == "GET" && no_answer && !(path.starts_with("/api/") && elapsed >= kRetryThreshold)) {
    answer = attempt().first;
  }
  // Any error left, of transport or another kind, becomes 502.
  if (!answer) {
    channel.respond(text_response(502, "Backend unavailable"));
    return;
  }
  channel.respond(relay(std::move(*answer)));
}

}  // namespace orvik::gate
