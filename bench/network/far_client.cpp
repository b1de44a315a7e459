// The client side of the far-backend rig (bench/network/far-backend): a window's load on one
// origin, with libcurl keeping its connections as a browser does, and the scans of a scanning
// session. Every figure goes to standard output as one "name=value" line; a failure goes to
// standard error and ends the run with exit code 1.
//
//   orvik_far_client pages --origin URL --control URL --run NAME [--ca FILE] [--header "N: V"]...
//                          [--pages 30] [--warm-gets 20] [--cpu-pid PID]...
//     Pages of 15 GETs of /api/health in 3 waves of 5 at once, then one POST of /api/bench/page
//     (which the stand-in must have a script for), each request tagged "run=NAME" in its query, on
//     at most 8 kept connections; then single GETs one after another. Prints the pages' median and
//     90th percentile, the first page, the single GET's median, the CPU time of the given
//     processes per request over the pages after the first, and the backend connections the
//     stand-in saw first opened in those pages, per page (from the serial number of each logged
//     request's connection) and counted by its "accepted" counter (which also counts whatever else
//     reaches it meanwhile). --control is the stand-in's own origin (its control API, reached
//     without the delay); its log is cleared first.
//   orvik_far_client scans --origin GATE --cabinet N --session ID --count N [--header "N: V"]...
//                          [--login THUMBPRINT]
//     Signs in through the gate with the certificate of that thumbprint (contour "sandbox") and
//     waits until the login is connected, when asked to; then starts the scanning session and
//     stores N keyboard scans, each of which must be queued.
//   orvik_far_client drain --control URL --session ID --count N [--ca FILE] [--limit-s 3600]
//     Waits until the stand-in has taken N distinct readings of the session; prints the seconds to
//     the first and to the last.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "posix/process_figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kWaves = 3;
constexpr int kPerWave = 5;
constexpr long kMostConnections = 8;
constexpr long kTimeoutMs = 120'000;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "orvik_far_client: %s\n", message.c_str());
  std::exit(1);
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto rank =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

// The command line: "--name value" pairs, some of them repeated.
struct Arguments {
  std::multimap<std::string, std::string> values;

  [[nodiscard]] std::string one(const std::string& name,
                                std::optional<std::string> fallback = std::nullopt) const {
    const auto found = values.find(name);
    if (found != values.end()) return found->second;
    if (!fallback) fail("--" + name + " is missing");
    return *fallback;
  }
  [[nodiscard]] long number(const std::string& name, long fallback) const {
    const std::string text = one(name, std::to_string(fallback));
    try {
      return std::stol(text);
    } catch (const std::exception&) {
      fail("--" + name + " needs a number, not " + text);
    }
  }
  [[nodiscard]] std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> found;
    for (auto [at, end] = values.equal_range(name); at != end; ++at) found.push_back(at->second);
    return found;
  }
};

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 == argc) fail("bad argument " + std::string(name));
    arguments.values.emplace(std::string(name.substr(2)), argv[i + 1]);
  }
  return arguments;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

HeaderList header_list(const std::vector<std::string>& headers) {
  HeaderList list;
  for (const std::string& header : headers) {
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (!longer) fail("out of memory");
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

// One request and its answer.
struct Transfer {
  EasyHandle easy{curl_easy_init()};
  HeaderList headers;
  std::string body;  // the request's
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};

  void prepare(const std::string& url, const std::string& ca, const std::vector<std::string>& extra,
               std::optional<std::string> post) {
    if (!easy) fail("curl_easy_init failed");
    CURL* curl = easy.get();
    curl_easy_reset(curl);
    answer.clear();
    error[0] = '\0';
    std::vector<std::string> lines = extra;
    if (post) lines.emplace_back("Content-Type: application/json");
    headers = header_list(lines);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    if (post) {
      body = std::move(*post);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  [[nodiscard]] long status() const {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// Transfers run together on one multi handle, whose connections stay open between batches as a
// browser keeps them.
class Client {
 public:
  Client() : multi_(curl_multi_init()) {
    if (!multi_) fail("curl_multi_init failed");
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMostConnections);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMostConnections);
  }

  // Runs every transfer to its end at once; fails the run when one gets no 2xx answer.
  void run(const std::vector<Transfer*>& batch) {
    for (Transfer* transfer : batch) curl_multi_add_handle(multi_.get(), transfer->easy.get());
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) fail("curl_multi_perform");
      if (running > 0) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
        for (Transfer* transfer : batch) {
          if (transfer->easy.get() == message->easy_handle) {
            fail(fmt::format("{}: {}", curl_easy_strerror(message->data.result), transfer->error));
          }
        }
      }
    }
    for (Transfer* transfer : batch) {
      curl_multi_remove_handle(multi_.get(), transfer->easy.get());
      if (transfer->status() < 200 || transfer->status() > 299) {
        fail(fmt::format("HTTP {}: {}", transfer->status(), transfer->answer.substr(0, 300)));
      }
    }
  }

 private:
  std::unique_ptr<CURLM, MultiDeleter> multi_;
};

// A control call to the stand-in on a connection of its own.
json control(const std::string& origin, const std::string& ca, const std::string& method,
             const std::string& path, std::optional<std::string> body = std::nullopt) {
  Transfer transfer;
  transfer.prepare(origin + path, ca, {}, std::move(body));
  curl_easy_setopt(transfer.easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(transfer.easy.get(), CURLOPT_FORBID_REUSE, 1L);
  if (const CURLcode code = curl_easy_perform(transfer.easy.get()); code != CURLE_OK) {
    fail(fmt::format("{} {}: {}: {}", method, path, curl_easy_strerror(code), transfer.error));
  }
  if (transfer.status() != 200) {
    fail(fmt::format("{} {}: HTTP {} {}", method, path, transfer.status(), transfer.answer));
  }
  json answer = json::parse(transfer.answer, nullptr, false);
  if (answer.is_discarded()) fail(method + " " + path + " gave no JSON");
  return answer;
}

std::uint64_t accepted(const std::string& origin, const std::string& ca) {
  return control(origin, ca, "GET", "/__standin/connections").value("accepted", std::uint64_t{0});
}

double cpu_seconds(const std::vector<std::string>& pids) {
  double total = 0;
  for (const std::string& pid : pids) {
    const auto figures = orvik::bench::process_figures(std::stoi(pid));
    if (!figures) fail("process " + pid + " cannot be read");
    total += figures->cpu_seconds;
  }
  return total;
}

// The page number a logged request of `run` carries in its query, or 0.
int page_of(const json& entry, const std::string& run) {
  const std::string target = entry.value("target", "");
  const std::string tag = "run=" + run + "&page=";
  const auto at = target.find(tag);
  if (at == std::string::npos) return 0;
  return std::atoi(target.c_str() + at + tag.size());
}

int pages(const Arguments& arguments) {
  const std::string origin = arguments.one("origin");
  const std::string control_origin = arguments.one("control");
  const std::string run = arguments.one("run");
  const std::string ca = arguments.one("ca", "");
  const std::vector<std::string> headers = arguments.all("header");
  const long page_count = arguments.number("pages", 30);
  const long warm_gets = arguments.number("warm-gets", 20);
  const std::vector<std::string> pids = arguments.all("cpu-pid");
  if (page_count < 2) fail("--pages must be 2 or more");

  (void)control(control_origin, ca, "DELETE", "/__standin/requests");
  Client client;
  std::vector<Transfer> transfers(kPerWave);
  std::vector<double> page_ms;
  std::uint64_t accepted_after_first = 0;
  double cpu_after_first = 0;
  for (long page = 1; page <= page_count; ++page) {
    if (page == 2) {
      accepted_after_first = accepted(control_origin, ca);
      cpu_after_first = cpu_seconds(pids);
    }
    const auto start = Clock::now();
    for (int wave = 0; wave < kWaves; ++wave) {
      std::vector<Transfer*> batch;
      for (int i = 0; i < kPerWave; ++i) {
        transfers[i].prepare(fmt::format("{}/api/health?run={}&page={}&get={}", origin, run, page,
                                         wave * kPerWave + i + 1),
                             ca, headers, std::nullopt);
        batch.push_back(&transfers[i]);
      }
      client.run(batch);
    }
    transfers[0].prepare(fmt::format("{}/api/bench/page?run={}&page={}", origin, run, page), ca,
                         headers, json{{"page", page}}.dump());
    client.run({&transfers[0]});
    page_ms.push_back(milliseconds(Clock::now() - start));
  }
  const double cpu_pages = cpu_seconds(pids) - cpu_after_first;
  const std::uint64_t accepted_in_pages = accepted(control_origin, ca) - accepted_after_first - 1;

  std::vector<double> get_ms;
  for (long i = 1; i <= warm_gets; ++i) {
    transfers[0].prepare(fmt::format("{}/api/health?run={}&single={}", origin, run, i), ca, headers,
                         std::nullopt);
    const auto start = Clock::now();
    client.run({&transfers[0]});
    get_ms.push_back(milliseconds(Clock::now() - start));
  }

  // Each backend connection that carried a request of the pages, by the page of its first.
  std::map<std::uint64_t, int> first_page;
  for (const json& entry : control(control_origin, ca, "GET", "/__standin/requests")) {
    const int page = page_of(entry, run);
    if (page == 0) continue;
    const auto connection = entry.value("connection", std::uint64_t{0});
    auto [at, added] = first_page.emplace(connection, page);
    if (!added) at->second = std::min(at->second, page);
  }
  const auto opened_later =
      std::ranges::count_if(first_page, [](const auto& entry) { return entry.second >= 2; });
  const double warm_pages = static_cast<double>(page_count - 1);
  const double requests = warm_pages * (kWaves * kPerWave + 1);

  std::vector<double> later(page_ms.begin() + 1, page_ms.end());
  std::printf("page_median_ms=%.1f\n", percentile(page_ms, 0.5));
  std::printf("page_p90_ms=%.1f\n", percentile(page_ms, 0.9));
  std::printf("first_page_ms=%.1f\n", page_ms.front());
  std::printf("warm_page_median_ms=%.1f\n", percentile(later, 0.5));
  std::printf("get_median_ms=%.1f\n", percentile(get_ms, 0.5));
  std::printf("new_connections_per_warm_page=%.2f\n",
              static_cast<double>(opened_later) / warm_pages);
  std::printf("accepted_per_warm_page=%.2f\n", static_cast<double>(accepted_in_pages) / warm_pages);
  std::printf("backend_connections=%zu\n", first_page.size());
  if (!pids.empty()) std::printf("cpu_ms_per_request=%.3f\n", 1000 * cpu_pages / requests);
  return 0;
}

// A marking code as a hand scanner types it (85 characters, group separators included), a new
// one for every `n`; and a reading id of the same n.
std::string scan_code(long n) {
  return fmt::format(
      "010460123456789021{:013d}\x1d"
      "91EE07\x1d"
      "92{}",
      n, "dGhpcyBpcyBub3QgYSByZWFsIGNoZWNrIGNvZGUgLi4u");
}
std::string reading_id(long n) { return fmt::format("fa7bac4e-0000-4000-8000-{:012}", n); }

int scans(const Arguments& arguments) {
  const std::string origin = arguments.one("origin");
  const std::vector<std::string> headers = arguments.all("header");
  const long cabinet = arguments.number("cabinet", 0);
  const std::string session = arguments.one("session");
  const long count = arguments.number("count", 500);
  const std::string thumbprint = arguments.one("login", "");
  Client client;
  Transfer transfer;
  if (!thumbprint.empty()) {
    transfer.prepare(origin + "/local/login", "", headers,
                     json{{"thumbprint", thumbprint}, {"contour", "sandbox"}}.dump());
    client.run({&transfer});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (true) {
      transfer.prepare(origin + "/local/state", "", headers, std::nullopt);
      client.run({&transfer});
      const json state = json::parse(transfer.answer, nullptr, false);
      if (!state.is_discarded() && state.value("connected", false)) break;
      if (Clock::now() > deadline) fail("the login did not connect: " + transfer.answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  transfer.prepare(origin + "/local/scanner/start", "", headers,
                   json{{"cabinet_id", cabinet}, {"session_id", session}}.dump());
  client.run({&transfer});
  const auto start = Clock::now();
  for (long n = 1; n <= count; ++n) {
    transfer.prepare(origin + "/local/scanner/read", "", headers,
                     json{{"code", scan_code(n)}, {"reading_id", reading_id(n)}}.dump());
    client.run({&transfer});
    const json answer = json::parse(transfer.answer, nullptr, false);
    if (answer.is_discarded() || answer.value("queued", false) != true) {
      fail(fmt::format("scan {} was not queued: {}", n, transfer.answer));
    }
  }
  std::printf("stored=%ld\nstore_s=%.2f\n", count,
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

int drain(const Arguments& arguments) {
  const std::string control_origin = arguments.one("control");
  const std::string ca = arguments.one("ca", "");
  const std::string session = arguments.one("session");
  const auto count = static_cast<std::size_t>(arguments.number("count", 500));
  const auto limit = std::chrono::seconds(arguments.number("limit-s", 3600));
  const auto start = Clock::now();
  std::optional<double> first_s;
  while (true) {
    std::set<std::string> taken;
    for (const json& scan : control(control_origin, ca, "GET", "/__standin/scanning/scans")) {
      const json answer = scan.value("answer", json());
      if (scan.value("session_id", "") == session &&
          (answer == "accepted" || answer == "duplicate")) {
        taken.insert(scan.value("reading_id", ""));
      }
    }
    const double now_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!taken.empty() && !first_s) first_s = now_s;
    if (taken.size() >= count) {
      std::printf("first_s=%.2f\ndrain_s=%.2f\n", *first_s, now_s);
      return 0;
    }
    if (Clock::now() - start > limit) {
      fail(fmt::format("{} of {} readings taken after {:.0f} s", taken.size(), count, now_s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("curl_global_init failed");
  const std::string_view command = argc > 1 ? argv[1] : "";
  const Arguments arguments = parse(argc, argv);
  if (command == "pages") return pages(arguments);
  if (command == "scans") return scans(arguments);
  if (command == "drain") return drain(arguments);
  fail("usage: orvik_far_client pages|scans|drain --name value ... (see far_client.cpp)");
}
