#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/http.hpp"
#include "common/text.hpp"
#include "platform/trust_store.hpp"

namespace orvik::http {
namespace {

constexpr std::chrono::milliseconds kConnectTimeoutCap{20'000};
constexpr std::string_view kBadRequestHeader = "Некорректный заголовок запроса.";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the transfer callbacks collect.
struct Transfer {
  std::size_t body_limit = 0;
  bool too_large = false;
  std::string body;
  std::vector<std::string> header_lines;  // of the last (final) answer only
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The body is read up to the limit plus one byte; anything beyond the limit ends the transfer.
  if (transfer.body.size() + bytes > transfer.body_limit) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer.header_lines.clear();  // a new status line: an interim answer's headers are dropped
  } else if (!line.empty()) {
    transfer.header_lines.emplace_back(line);
  }
  return bytes;
}

bool is_x_header(std::string_view name) { return name.starts_with("x-") || name.starts_with("X-"); }

bool is_clean(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The caller's headers after the replacement rule, as curl header lines. Content-Type and Expect
// lines that curl would add on its own are suppressed unless the caller sends them.
std::optional<HeaderList> header_list(const HttpHeaders& headers, bool keep_repeated) {
  HttpHeaders merged;
  for (const HttpHeader& header : headers) {
    if (header.name.empty() || !is_clean(header.name) || !is_clean(header.value) ||
        header.name.find(':') != std::string::npos) {
      return std::nullopt;
    }
    auto same = std::ranges::find(merged, header.name, &HttpHeader::name);
    if (same != merged.end() && !keep_repeated && !is_x_header(header.name)) {
      same->value = header.value;
    } else {
      merged.push_back(header);
    }
  }
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(
        merged, [&](const HttpHeader& h) { return equals_ignoring_ascii_case(h.name, name); });
  };
  HeaderList list;
  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      (void)list.release();
      list.reset(grown);
    }
    return grown != nullptr;
  };
  for (const HttpHeader& header : merged) {
    // "Name;" is how curl is told to send a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(line)) return std::nullopt;
  }
  if (!has("Content-Type") && !append("Content-Type:")) return std::nullopt;
  if (!has("Expect") && !append("Expect:")) return std::nullopt;
  return list;
}

HttpHeaders group_headers(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> raw;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    raw.emplace_back(to_lower_ascii(std::string_view(line).substr(0, colon)), std::string(value));
  }
  HttpHeaders grouped;
  std::vector<bool> taken(raw.size(), false);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (taken[i]) continue;
    for (std::size_t k = i; k < raw.size(); ++k) {
      if (!taken[k] && raw[k].first == raw[i].first) {
        grouped.push_back({raw[k].first, raw[k].second});
        taken[k] = true;
      }
    }
  }
  return grouped;
}

// What the progress callback watches.
struct Watch {
  const ExchangeControl& control;
  bool timed_out = false;
};

// Ends a transfer once the stop is requested or the caller's time is up; libcurl asks at least
// once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& watch = *static_cast<Watch*>(user);
  if (watch.control.stop.stop_requested()) return 1;
  if (watch.control.time_is_up && watch.control.time_is_up()) {
    watch.timed_out = true;
    return 1;
  }
  return 0;
}

long milliseconds(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, 1LL << 31));
}

}  // namespace

std::expected<HttpAnswer, BackendError> exchange(std::string_view method, const std::string& url,
                                                 const HttpHeaders& headers,
                                                 const std::optional<std::string>& body,
                                                 std::chrono::nanoseconds timeout,
                                                 std::size_t body_limit,
                                                 const ExchangeControl& control) {
  global_init();
  EasyHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(BackendError::transport("curl_easy_init failed"));
  CURL* curl = handle.get();

  auto list = header_list(headers, control.keep_repeated_headers);
  if (!list) return std::unexpected(BackendError::invalid(std::string(kBadRequestHeader)));

  Transfer transfer{.body_limit = body_limit};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string method_text(method);
  const std::optional<platform::TrustStore> trust = platform::trust_store();
  const std::chrono::nanoseconds connect_timeout =
      std::min<std::chrono::nanoseconds>(timeout, kConnectTimeoutCap);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(timeout));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(connect_timeout));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (trust) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, trust->file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, trust->folder.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list->get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  Watch watch{.control = control};
  if (control.stop.stop_possible() || control.time_is_up) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  }

  const bool sends_body =
      body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body) {
    const std::string& payload = body ? *body : std::string();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode result = curl_easy_perform(curl);
  if (transfer.too_large)
    return std::unexpected(BackendError::invalid(std::string(kAnswerTooLarge)));
  if (watch.timed_out) return std::unexpected(BackendError::transport("Operation timed out"));
  if (result != CURLE_OK) {
    return std::unexpected(
        BackendError::transport(error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpAnswer{.status = static_cast<std::uint16_t>(status),
                    .headers = group_headers(transfer.header_lines),
                    .body = std::move(transfer.body)};
}

}  // namespace orvik::http
