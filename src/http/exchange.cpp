#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/http.hpp"
#include "common/text.hpp"
#include "http/kept_connections.hpp"
#include "platform/trust_store.hpp"

namespace orvik::http {
namespace {

constexpr std::chrono::milliseconds kConnectTimeoutCap{20'000};
constexpr std::string_view kBadRequestHeader = "Некорректный заголовок запроса.";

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
  int requests_sent = 0;
  bool second_send_refused = false;
  std::string trust_error;  // why the trust store could not be given to a TLS handshake
};

// libcurl sends a request again, of any method, when a kept connection it was written on closes
// before the first byte of an answer: the request may have reached the backend all the same. Each
// call writes its request at most once.
int before_request(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (++transfer.requests_sent > 1) {
    transfer.second_send_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct TrustHook {
  const platform::TrustStore& store;
  Transfer& transfer;
};

// Gives each TLS handshake the trust store read once for the process, in place of libcurl reading
// the whole file again for every connection.
CURLcode before_handshake(CURL*, void* tls_context, void* user) {
  auto& hook = *static_cast<TrustHook*>(user);
  auto checked = platform::check_peers_against(tls_context, hook.store);
  if (checked) return CURLE_OK;
  hook.transfer.trust_error = std::move(checked.error());
  return CURLE_SSL_CACERT_BADFILE;
}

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

// "https://host:port" of an absolute URL: the part before its path, query or fragment.
std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return to_lower_ascii(url.substr(0, end));
}

// The idle time a backend announces in "Keep-Alive: timeout=N"; zero without one.
std::chrono::seconds announced_keep_alive(const std::vector<std::string>& header_lines) {
  for (const std::string& line : header_lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos ||
        !equals_ignoring_ascii_case(std::string_view(line).substr(0, colon), "keep-alive")) {
      continue;
    }
    const std::string value = to_lower_ascii(std::string_view(line).substr(colon + 1));
    const std::size_t at = value.find("timeout=");
    if (at == std::string::npos) continue;
    long long seconds = 0;
    std::size_t digit = at + 8;
    for (; digit < value.size() && value[digit] >= '0' && value[digit] <= '9'; ++digit) {
      seconds = std::min<long long>(seconds * 10 + (value[digit] - '0'), 1'000'000);
    }
    if (digit > at + 8) return std::chrono::seconds(std::max<long long>(seconds, 1));
  }
  return std::chrono::seconds::zero();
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
  auto list = header_list(headers, control.keep_repeated_headers);
  if (!list) return std::unexpected(BackendError::invalid(std::string(kBadRequestHeader)));

  const std::optional<platform::TrustStore> trust = platform::trust_store();
  // A kept connection, and a TLS session, serve exchanges with their origin under the trust store
  // they were checked with.
  std::string key = origin_of(url);
  if (trust) key += "\n" + trust->file + "\n" + trust->folder + "\n" + trust->version;
  KeptConnections& kept = KeptConnections::process();
  EasyHandle handle;
  switch (control.connection) {
    case Connection::kOwn:
      handle.reset(curl_easy_init());
      break;
    case Connection::kKept:
      handle = kept.take(key, method);
      break;
    case Connection::kNew:
      handle = kept.fresh(key);
      break;
  }
  if (!handle) return std::unexpected(BackendError::transport("curl_easy_init failed"));
  CURL* curl = handle.get();

  Transfer transfer{.body_limit = body_limit};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string method_text(method);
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
  std::optional<TrustHook> trust_hook;
  if (trust) {
    // The file and folder are read once for the process (platform/trust_store.hpp), not by libcurl
    // for each connection; libcurl's own cache of a store (one per handle, none with a folder) is
    // off.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    trust_hook.emplace(TrustHook{.store = *trust, .transfer = transfer});
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, before_handshake);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &*trust_hook);
  }
  if (control.connection == Connection::kOwn) {
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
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

  // Every way but a complete answer closes the connection with the handle: a stop, a time-out, a
  // body over its limit, a transport error.
  const CURLcode result = curl_easy_perform(curl);
  if (transfer.too_large)
    return std::unexpected(BackendError::invalid(std::string(kAnswerTooLarge)));
  if (watch.timed_out) return std::unexpected(BackendError::transport("Operation timed out"));
  if (transfer.second_send_refused)
    return std::unexpected(BackendError::transport(std::string(kClosedBeforeAnswer)));
  if (result == CURLE_SSL_CACERT_BADFILE && !transfer.trust_error.empty())
    return std::unexpected(BackendError::transport(std::move(transfer.trust_error)));
  if (result != CURLE_OK) {
    return std::unexpected(
        BackendError::transport(error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (control.connection != Connection::kOwn) {
    kept.keep(std::move(handle), std::move(key), announced_keep_alive(transfer.header_lines));
  }
  return HttpAnswer{.status = static_cast<std::uint16_t>(status),
                    .headers = group_headers(transfer.header_lines),
                    .body = std::move(transfer.body)};
}

}  // namespace orvik::http
