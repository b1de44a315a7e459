// A soak of the real program: orvik-assistant, signed in with a test certificate in front of the
// stand-in backend, with a scanning session started, under a steady mix for a given time:
//   - window calls through the gate with the window's cookie: calls the gate forwards to the
//     backend (GET /api/health, /api/status, /api/preferences, POST /api/chat/messages) and its
//     own state calls (GET /local/state, /local/scanner/state);
//   - keyboard scans posted to /local/scanner/read, which the sender delivers to the stand-in;
//   - signing jobs handed out by the stand-in's signer desk and answered by the program;
// while the stand-in drops and delays answers at random through its scripted answers.
//
// Injected failures are exactly these, each a script of the stand-in's that answers the oldest
// request of its method and path. A window call's script is set just before that call, and a
// signing job's while the signer holds a wait, so that no other request of that method and path
// can take it; a scan delivery's script takes the sender's next attempt, whichever scan it carries,
// and the stand-in's list of receipts names that scan:
//   - a window call forwarded to the backend, its answer dropped once: a GET is asked again once by
//     the gate and answers as usual; a POST gets 502 "Backend unavailable";
//   - a forwarded GET whose answer is dropped twice: 502 "Backend unavailable";
//   - a forwarded call whose answer is delayed (0.1 to 3 s) and scripted (200 or 503 with a body
//     of the soak's): that very status and body, relayed;
//   - a scan delivery dropped, or delayed and answered 503: the stand-in lists that receipt with
//     the answer "dropped" or 503, the scan stays pending and is delivered again later;
//   - the signer's next wait dropped (its session ends; the job is queued once it said hello
//     again), or delayed and answered {"type": "none"}: the job is still signed once, and verified;
//   - the signer's result dropped: that job has no result (the program never repeats a result) and
//     the signer says hello again.
// Every other outcome is an unexpected failure, printed with its reason; the exit status is 0 only
// when there was none. At the end the workers stop, the scripts are cleared, the sender drains the
// outbox, and every acknowledged scan must have reached the stand-in accepted exactly once (besides
// the scripted receipts the soak caused).
//
// Figures of the program's process (resident memory, threads, open descriptors, CPU time) and the
// scan store's size with its write-ahead log are printed after the warm-up, every sample period,
// and at the end, so that their flatness can be judged.
//
// Usage: orvik_soak [--minutes N] [--warm-up SECONDS] [--sample SECONDS] [--seed N]
// (defaults: 30 minutes in all, the first 60 s a warm-up, a sample every 60 s, a random seed).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex.hpp"
#include "platform/thread.hpp"
#include "posix/process_figures.hpp"
#include "support/background_program.hpp"
#include "support/raw_http.hpp"
#include "support/signer_rig.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/window_program.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
const std::string kSession = "50a40000d0ab1e000000000000000001";
const std::string kCertificate = "rsa-valid";
const std::string kScanPath = "/api/scanning/sessions/" + kSession + "/scan";
const std::string kBackendUnavailable = "Backend unavailable";

struct Options {
  double minutes = 30;
  int warm_up_seconds = 60;
  int sample_seconds = 60;
  std::uint64_t seed = std::random_device{}();
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    char* end = nullptr;
    if (name == "--minutes") {
      options.minutes = std::strtod(value.c_str(), &end);
    } else if (name == "--warm-up") {
      options.warm_up_seconds = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (name == "--sample") {
      options.sample_seconds = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (name == "--seed") {
      options.seed = std::strtoull(value.c_str(), &end, 10);
    } else {
      return std::nullopt;
    }
    if (end == value.c_str() || *end != '\0') return std::nullopt;
  }
  if (!(options.minutes > 0) || options.warm_up_seconds < 0 || options.sample_seconds < 1) {
    return std::nullopt;
  }
  return options;
}

std::string cut(std::string_view text, std::size_t longest = 200) {
  std::string shown(text.substr(0, longest));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text.size() > longest ? shown + "…" : shown;
}

// What went wrong unexpectedly, and how many of each kind of request and injection there were.
// Thread contract: any thread.
class Ledger {
 public:
  void unexpected(std::string what, std::string reason) LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    failures_.emplace_back(std::move(what), std::move(reason));
  }
  void count(const std::string& kind, std::int64_t by = 1) LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    counts_[kind] += by;
  }
  [[nodiscard]] std::int64_t counted(const std::string& kind) const LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    const auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
  }
  [[nodiscard]] std::map<std::string, std::int64_t> counts() const LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return counts_;
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> failures() const
      LOCKS_EXCLUDED(mutex_) {
    MutexLock lock(mutex_);
    return failures_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::pair<std::string, std::string>> failures_ GUARDED_BY(mutex_);
  std::map<std::string, std::int64_t> counts_ GUARDED_BY(mutex_);
};

// The stand-in's control API, with its failures as values.
class Control {
 public:
  explicit Control(const testing::Standin& standin) : standin_(standin) {}

  std::expected<json, std::string> call(const std::string& method, const std::string& path,
                                        const std::optional<json>& body = std::nullopt) const {
    testing::HeaderList headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto reply = standin_.send({.method = method,
                                .url = path,
                                .headers = std::move(headers),
                                .body = body ? std::optional<std::string>(body->dump())
                                             : std::nullopt,
                                .timeout = 30s});
    if (!reply) return std::unexpected(fmt::format("{} {}: {}", method, path, reply.error()));
    if (reply->status != 200) {
      return std::unexpected(
          fmt::format("{} {}: {} {}", method, path, reply->status, cut(reply->body)));
    }
    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) {
      return std::unexpected(fmt::format("{} {}: not JSON", method, path));
    }
    return parsed;
  }

  std::expected<json, std::string> script(const json& script) const {
    return call("POST", "/__standin/script", script);
  }

 private:
  const testing::Standin& standin_;
};

// One window call of the mix.
struct WindowCall {
  std::string method;
  std::string path;
  bool forwarded = true;  // to the backend; else answered by the gate itself
};

const std::vector<WindowCall> kWindowCalls = {
    {"GET", "/api/health"},        {"GET", "/api/status"},
    {"GET", "/api/preferences"},   {"POST", "/api/chat/messages"},
    {"GET", "/local/state", false}, {"GET", "/local/scanner/state", false},
};

enum class WindowInjection { kNone, kDropOnce, kDropTwice, kDelay };

std::string_view name_of(WindowInjection injection) {
  switch (injection) {
    case WindowInjection::kNone: return "none";
    case WindowInjection::kDropOnce: return "dropped once";
    case WindowInjection::kDropTwice: return "dropped twice";
    case WindowInjection::kDelay: return "delayed";
  }
  return "?";
}

// Why the usual answer of `call` is wrong, or "" when it is right.
std::string check_usual_answer(const WindowCall& call, const testing::RawReply& reply) {
  if (reply.status != 200) return fmt::format("{} {}", reply.status, cut(reply.body));
  const json body = json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return "200 without a JSON object: " + cut(reply.body);
  if (call.forwarded && reply.header("Cross-Origin-Resource-Policy") != "same-origin") {
    return "no Cross-Origin-Resource-Policy: same-origin on a forwarded answer";
  }
  if (call.path == "/api/health" && body != json{{"ok", true}}) return "health: " + cut(reply.body);
  if (call.path == "/api/status" && !body.contains("signer")) return "status: " + cut(reply.body);
  if (call.path == "/api/chat/messages" && !body.contains("reply")) {
    return "chat: " + cut(reply.body);
  }
  if (call.path == "/local/state" && body.value("connected", false) != true) {
    return "not connected: " + cut(reply.body);
  }
  if (call.path == "/local/scanner/state" && body.value("active", false) != true) {
    return "scanning not active: " + cut(reply.body);
  }
  return "";
}

void window_worker(const std::stop_token& stop, const testing::WindowClient& window,
                   const Control& control, Ledger& ledger, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kWindowCalls.size() - 1);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> delay_ms(100, 3000);
  std::uniform_int_distribution<int> pause_ms(10, 40);
  for (std::int64_t n = 0; !stop.stop_requested(); ++n) {
    const WindowCall& call = kWindowCalls[pick(random)];
    WindowInjection injection = WindowInjection::kNone;
    if (call.forwarded && chance(random) < 0.08) {
      const double kind = chance(random);
      injection = kind < 0.4                           ? WindowInjection::kDropOnce
                  : kind < 0.6 && call.method == "GET" ? WindowInjection::kDropTwice
                                                       : WindowInjection::kDelay;
    }
    json scripted_body;
    int scripted_status = 0;
    json script = {{"method", call.method}, {"path", call.path}};
    switch (injection) {
      case WindowInjection::kNone:
        break;
      case WindowInjection::kDropOnce:
      case WindowInjection::kDropTwice:
        script["drop"] = true;
        script["times"] = injection == WindowInjection::kDropOnce ? 1 : 2;
        break;
      case WindowInjection::kDelay:
        scripted_status = chance(random) < 0.5 ? 200 : 503;
        scripted_body = {{"delayed_call", n}};
        script["delay_ms"] = delay_ms(random);
        script["status"] = scripted_status;
        script["headers"] = json::array({json::array({"Content-Type", "application/json"})});
        script["body"] = scripted_body.dump();
        script["times"] = 1;
        break;
    }
    const std::string what = fmt::format("window {} {}{}", call.method, call.path,
                                         injection == WindowInjection::kNone
                                             ? ""
                                             : fmt::format(" ({})", name_of(injection)));
    if (injection != WindowInjection::kNone) {
      if (auto added = control.script(script); !added) {
        ledger.unexpected(what, "the script was refused: " + added.error());
        continue;
      }
      ledger.count(fmt::format("injected: window call {}", name_of(injection)));
    }
    const std::string body =
        call.method == "POST" ? json{{"text", fmt::format("soak message {}", n)}}.dump() : "";
    const testing::RawReply reply = window.call(call.method, call.path, body);
    ledger.count(call.forwarded ? "window calls forwarded" : "window calls local");
    std::string wrong;
    switch (injection) {
      case WindowInjection::kNone:
        wrong = check_usual_answer(call, reply);
        break;
      case WindowInjection::kDropOnce:
        // The gate asks again once for a GET that got no answer; never for a POST.
        if (call.method == "GET") {
          wrong = check_usual_answer(call, reply);
        } else if (reply.status != 502 || reply.body != kBackendUnavailable) {
          wrong = fmt::format("{} {}, not 502 {}", reply.status, cut(reply.body),
                              kBackendUnavailable);
        }
        break;
      case WindowInjection::kDropTwice:
        if (reply.status != 502 || reply.body != kBackendUnavailable) {
          wrong = fmt::format("{} {}, not 502 {}", reply.status, cut(reply.body),
                              kBackendUnavailable);
        }
        break;
      case WindowInjection::kDelay:
        if (reply.status != scripted_status ||
            json::parse(reply.body, nullptr, false) != scripted_body) {
          wrong = fmt::format("{} {}, not the scripted {} {}", reply.status, cut(reply.body),
                              scripted_status, scripted_body.dump());
        }
        break;
    }
    if (!wrong.empty()) ledger.unexpected(what, wrong);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
}

// Scans as a keyboard scanner types them: a shared GTIN part, a serial of nine digits, the group
// separator and a crypto tail.
std::string code_of(std::int64_t n) {
  return fmt::format("0104600000000000215{:09}\x1D" "91EE07", n);
}
std::string reading_of(std::int64_t n) { return fmt::format("50a4d0ab-0000-4000-8000-{:012}", n); }
std::optional<std::int64_t> scan_number(const std::string& reading) {
  const std::string prefix = reading_of(0).substr(0, 24);
  if (reading.size() != 36 || !reading.starts_with(prefix)) return std::nullopt;
  return std::stoll(reading.substr(24));
}

// The scans posted and acknowledged, and the scripted receipts the soak asked for.
struct ScanTally {
  std::atomic<std::int64_t> posted = 0;  // scans 0 .. posted-1 were posted
  std::atomic<std::int64_t> acknowledged = 0;
  std::atomic<std::int64_t> scripted_receipts = 0;  // drops and delays scripted on deliveries
  Mutex mutex;
  std::vector<std::int64_t> unacknowledged GUARDED_BY(mutex);
};

void scan_worker(const std::stop_token& stop, const testing::WindowClient& window,
                 const Control& control, Ledger& ledger, ScanTally& tally, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> delay_ms(200, 2000);
  std::uniform_int_distribution<int> pause_ms(100, 300);
  for (std::int64_t n = 0; !stop.stop_requested(); ++n) {
    if (chance(random) < 0.03) {
      // A delivery of some scan (the sender's next attempt) dropped or delayed.
      const bool drop = chance(random) < 0.5;
      const int times = drop ? 1 + static_cast<int>(chance(random) * 2) : 1;
      json script = {{"method", "POST"}, {"path", kScanPath}, {"times", times}};
      if (drop) {
        script["drop"] = true;
      } else {
        script["delay_ms"] = delay_ms(random);
        script["status"] = 503;
        script["headers"] = json::array({json::array({"Content-Type", "application/json"})});
        script["body"] = json{{"error", "delayed by the soak"}}.dump();
      }
      if (auto added = control.script(script); !added) {
        ledger.unexpected("scan delivery injection", "the script was refused: " + added.error());
      } else {
        tally.scripted_receipts += times;
        ledger.count(drop ? "injected: scan delivery dropped" : "injected: scan delivery delayed",
                     times);
      }
    }
    const std::string reading = reading_of(n);
    const testing::RawReply reply = window.call(
        "POST", "/local/scanner/read", json{{"code", code_of(n)}, {"reading_id", reading}}.dump());
    tally.posted = n + 1;
    const json answer = json::parse(reply.body, nullptr, false);
    if (reply.status == 200 && answer == json{{"queued", true}, {"reading_id", reading}}) {
      ++tally.acknowledged;
    } else {
      ledger.unexpected(fmt::format("scan {}", n),
                        fmt::format("not acknowledged: {} {}", reply.status, cut(reply.body)));
      MutexLock lock(tally.mutex);
      tally.unacknowledged.push_back(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
}

enum class SignerInjection { kNone, kDropWait, kDelayWait, kDropResult };

std::string_view name_of(SignerInjection injection) {
  switch (injection) {
    case SignerInjection::kNone: return "none";
    case SignerInjection::kDropWait: return "wait dropped";
    case SignerInjection::kDelayWait: return "wait delayed";
    case SignerInjection::kDropResult: return "result dropped";
  }
  return "?";
}

// The results of the job `id` in the stand-in's list.
std::vector<json> results_of(const json& results, const std::string& id) {
  std::vector<json> found;
  if (!results.is_array()) return found;
  for (const json& result : results) {
    const json& body = result.contains("body") ? result["body"] : json();
    if (body.is_object() && body.value("id", "") == id) found.push_back(result);
  }
  return found;
}

// One job at a time, each queued while the signer holds a wait of an open session, so that each
// injection is reached by the exchanges of that job: a dropped wait is the one after the held wait
// (the session it ends says hello again before the job is queued), a dropped result is the job's.
void signer_worker(const std::stop_token& stop, const Control& control, Ledger& ledger,
                   const std::string& thumbprint, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> delay_ms(300, 3000);
  std::uniform_int_distribution<int> pause_ms(500, 2500);
  // Polls the signer's state until `settled` holds; the error says why it did not.
  const auto poll_state = [&](const auto& settled) -> std::expected<json, std::string> {
    const auto deadline = Clock::now() + 90s;
    for (;;) {
      auto state = control.call("GET", "/__standin/signer/state");
      if (!state) return state;
      if (settled(*state)) return state;
      if (Clock::now() > deadline) return std::unexpected("not within 90 s: " + state->dump());
      std::this_thread::sleep_for(100ms);
    }
  };
  const auto held = [](const json& state) { return state.value("held", 0) > 0; };
  for (int n = 1; !stop.stop_requested(); ++n) {
    const double kind = chance(random);
    const SignerInjection injection = kind < 0.75   ? SignerInjection::kNone
                                      : kind < 0.83 ? SignerInjection::kDropWait
                                      : kind < 0.91 ? SignerInjection::kDelayWait
                                                    : SignerInjection::kDropResult;
    const std::string id = testing::job_id(n);
    const std::string what =
        fmt::format("signing job {}{}", n,
                    injection == SignerInjection::kNone
                        ? ""
                        : fmt::format(" ({})", name_of(injection)));
    auto idle = poll_state(held);
    if (!idle) {
      ledger.unexpected(what, "the signer holds no wait: " + idle.error());
      continue;
    }
    const std::int64_t hellos_before = idle->value("hellos", std::int64_t{-1});
    json script;
    switch (injection) {
      case SignerInjection::kNone:
        break;
      case SignerInjection::kDropWait:
        script = {{"method", "GET"}, {"path", "/api/signer/wait"}, {"drop", true}, {"times", 1}};
        break;
      case SignerInjection::kDelayWait:
        script = {{"method", "GET"},
                  {"path", "/api/signer/wait"},
                  {"delay_ms", delay_ms(random)},
                  {"status", 200},
                  {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                  {"body", json{{"type", "none"}}.dump()},
                  {"times", 1}};
        break;
      case SignerInjection::kDropResult:
        script = {{"method", "POST"}, {"path", "/api/signer/result"}, {"drop", true}, {"times", 1}};
        break;
    }
    if (!script.is_null()) {
      if (auto added = control.script(script); !added) {
        ledger.unexpected(what, "the script was refused: " + added.error());
        continue;
      }
      ledger.count(fmt::format("injected: signer {}", name_of(injection)));
    }
    if (injection == SignerInjection::kDropWait) {
      // The held wait ends within the stand-in's hold; the next one is dropped, the session ends
      // and the signer says hello again and waits.
      auto again = poll_state([&](const json& state) {
        return state.value("hellos", std::int64_t{-1}) > hellos_before && held(state);
      });
      if (!again) {
        ledger.unexpected(what, "no new session after the dropped wait: " + again.error());
        continue;
      }
    }
    const json job = testing::text_job(n, thumbprint, fmt::format("Документ soak {}", n),
                                       chance(random) < 0.5);
    if (auto queued = control.call("POST", "/__standin/signer/jobs", job); !queued) {
      ledger.unexpected(what, "not queued: " + queued.error());
      continue;
    }
    ledger.count("signing jobs");
    // Settled: a verified result arrived, or (its result dropped) the signer said hello again.
    const std::int64_t hellos_queued =
        injection == SignerInjection::kDropWait ? hellos_before + 1 : hellos_before;
    const auto deadline = Clock::now() + 90s;
    std::string wrong = "not settled within 90 s";
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      auto state = control.call("GET", "/__standin/signer/state");
      if (!state) {
        wrong = state.error();
        break;
      }
      if (state->value("queued", -1) != 0) continue;
      if (injection == SignerInjection::kDropResult &&
          state->value("hellos", std::int64_t{-1}) <= hellos_queued) {
        continue;
      }
      auto results = control.call("GET", "/__standin/signer/results");
      if (!results) {
        wrong = results.error();
        break;
      }
      const std::vector<json> found = results_of(*results, id);
      if (injection == SignerInjection::kDropResult) {
        wrong = found.empty() ? "" : "a result arrived through a dropped answer: " +
                                         cut(found.front().dump(), 300);
        break;
      }
      if (found.empty()) continue;
      if (found.size() > 1) {
        wrong = fmt::format("{} results", found.size());
      } else if (found.front().value("verified", json()) != true) {
        wrong = "not verified: " + cut(found.front().value("problem", std::string("?")), 300);
      } else {
        wrong.clear();
      }
      break;
    }
    if (!wrong.empty()) ledger.unexpected(what, wrong);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
}

// One sample of the program's figures.
struct Sample {
  double seconds = 0;
  ProcessFigures process;
  std::uintmax_t store_bytes = 0;
  std::uintmax_t wal_bytes = 0;
  std::int64_t pending = -1;
  std::int64_t scans = 0;
  std::int64_t calls = 0;
  std::int64_t jobs = 0;
};

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

std::optional<Sample> take_sample(testing::WindowProgram& program, const Ledger& ledger,
                                  const ScanTally& tally, Clock::time_point began) {
  const auto process = process_figures(program.pid());
  if (!process) return std::nullopt;
  Sample sample{.seconds = std::chrono::duration<double>(Clock::now() - began).count(),
                .process = *process};
  sample.store_bytes = size_or_zero(program.database());
  sample.wal_bytes = size_or_zero(fs::path(program.database().string() + "-wal"));
  const json state = program.client().call_json("GET", "/local/scanner/state");
  if (state.is_object()) sample.pending = state.value("pending", std::int64_t{-1});
  sample.scans = tally.acknowledged;
  sample.calls = ledger.counted("window calls forwarded") + ledger.counted("window calls local");
  sample.jobs = ledger.counted("signing jobs");
  return sample;
}

void print_sample_header() {
  std::printf("%8s %10s %8s %12s %12s %12s %12s %8s %8s %8s %8s\n", "seconds", "rss KiB",
              "threads", "descriptors", "cpu s", "store B", "wal B", "pending", "calls",
              "scans", "jobs");
}

void print_sample(const Sample& s) {
  std::printf("%8.0f %10ld %8ld %12ld %12.1f %12ju %12ju %8lld %8lld %8lld %8lld\n", s.seconds,
              s.process.resident_kib, s.process.threads, s.process.descriptors,
              s.process.cpu_seconds, s.store_bytes, s.wal_bytes,
              static_cast<long long>(s.pending), static_cast<long long>(s.calls),
              static_cast<long long>(s.scans), static_cast<long long>(s.jobs));
  std::fflush(stdout);
}

// Lets the sender drain with injection off, then checks that every acknowledged scan reached the
// stand-in accepted exactly once, and that any other receipt is one the soak scripted.
void check_delivery(testing::WindowProgram& program, const Control& control, Ledger& ledger,
                    ScanTally& tally) {
  std::int64_t least_pending = -1;
  auto progressed = Clock::now();
  for (;;) {
    const json state = program.client().call_json("GET", "/local/scanner/state");
    const std::int64_t pending = state.is_object() ? state.value("pending", std::int64_t{-1}) : -1;
    if (pending == 0) break;
    if (pending >= 0 && (least_pending < 0 || pending < least_pending)) {
      least_pending = pending;
      progressed = Clock::now();
    }
    if (Clock::now() - progressed > 120s) {
      ledger.unexpected("the outbox", "stopped draining: " + cut(state.dump(), 300));
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  const auto scans = control.call("GET", "/__standin/scanning/scans");
  if (!scans || !scans->is_array()) {
    ledger.unexpected("the stand-in's scans", scans ? "not a list" : scans.error());
    return;
  }
  const std::int64_t posted = tally.posted;
  std::vector<int> accepted(static_cast<std::size_t>(posted), 0);
  std::int64_t scripted = 0;
  std::vector<std::string> wrong;
  for (const json& scan : *scans) {
    const std::string reading = scan.value("reading_id", "");
    const auto n = scan_number(reading);
    const json answer = scan.value("answer", json());
    if (!n || *n >= posted || scan.value("code", "") != code_of(*n) ||
        scan.value("session_id", "") != kSession || scan.value("cabinet_id", json()) != kCabinet) {
      wrong.push_back("a receipt of another reading, code or session: " + reading);
    } else if (answer == "accepted" && !scan.value("repeat", false)) {
      ++accepted[static_cast<std::size_t>(*n)];
    } else if (answer == "dropped" || answer == 503) {
      ++scripted;
    } else {
      wrong.push_back(fmt::format("scan {} answered {}{}", *n, answer.dump(),
                                  scan.value("repeat", false) ? " (a repeat)" : ""));
    }
  }
  std::vector<std::int64_t> unacknowledged;
  {
    MutexLock lock(tally.mutex);
    unacknowledged = tally.unacknowledged;
  }
  std::int64_t missing = 0;
  std::int64_t doubled = 0;
  for (std::int64_t n = 0; n < posted; ++n) {
    const bool acknowledged = !std::ranges::binary_search(unacknowledged, n);
    const int count = accepted[static_cast<std::size_t>(n)];
    if (acknowledged && count == 0) {
      ++missing;
      wrong.push_back(fmt::format("scan {}: acknowledged, never reached the stand-in", n));
    }
    if (count > 1) {
      ++doubled;
      wrong.push_back(fmt::format("scan {}: counted {} times", n, count));
    }
  }
  if (scripted > tally.scripted_receipts) {
    wrong.push_back(fmt::format("{} receipts dropped or answered 503, only {} scripted", scripted,
                                tally.scripted_receipts.load()));
  }
  for (const std::string& reason : wrong) ledger.unexpected("scan delivery", reason);
  ledger.count("scan receipts dropped or delayed by a script", scripted);
  std::printf("delivery: %lld scans posted, %lld acknowledged; the stand-in has %zu receipts, "
              "%lld of them scripted drops or delays (%lld scripted), %lld acknowledged scans "
              "missing, %lld counted twice\n",
              static_cast<long long>(posted), static_cast<long long>(tally.acknowledged.load()),
              scans->size(), static_cast<long long>(scripted),
              static_cast<long long>(tally.scripted_receipts.load()),
              static_cast<long long>(missing), static_cast<long long>(doubled));
}

std::string change(long from, long to) {
  const long by = to - from;
  return fmt::format("{} → {} ({}{})", from, to, by >= 0 ? "+" : "", by);
}

int run(const Options& options) {
  std::printf("soak: %.1f minutes, warm-up %d s, a sample every %d s, seed %llu\n",
              options.minutes, options.warm_up_seconds, options.sample_seconds,
              static_cast<unsigned long long>(options.seed));
  auto standin =
      testing::Standin::start({.signing_ca = testing::test_certs().signing_ca()});
  if (!standin) {
    std::fprintf(stderr, "the stand-in did not start: %s\n", standin.error().c_str());
    return 2;
  }
  const Control control(**standin);
  Ledger ledger;
  if (auto made = control.call("POST", "/__standin/scanning/sessions",
                               json{{"cabinet_id", kCabinet}, {"session_id", kSession}});
      !made) {
    std::fprintf(stderr, "no scanning session: %s\n", made.error().c_str());
    return 2;
  }
  // Waits end every 3 s without a job, so a scripted wait is reached soon.
  if (auto mode = control.call("POST", "/__standin/signer/mode", json{{"hold_ms", 3000}}); !mode) {
    std::fprintf(stderr, "signer mode: %s\n", mode.error().c_str());
    return 2;
  }
  testing::WindowProgram program(
      **standin, {.certificate = kCertificate, .cabinet = kCabinet, .session = kSession});
  if (!program.start()) {
    std::fprintf(stderr, "the program did not start\n%s\n", program.output_text().c_str());
    return 2;
  }
  std::printf("program pid %d, profile %s\n", program.pid(), program.profile().c_str());
  const std::string thumbprint = testing::test_certs().get(kCertificate).thumbprint;

  ScanTally tally;
  std::mt19937_64 seeds(options.seed);
  const auto began = Clock::now();
  {
    std::vector<std::jthread> workers;
    workers.push_back(start_thread(
        "soak-window", [&, seed = seeds()](std::stop_token stop) {
          window_worker(stop, program.client(), control, ledger, seed);
        }));
    workers.push_back(start_thread(
        "soak-scans", [&, seed = seeds()](std::stop_token stop) {
          scan_worker(stop, program.client(), control, ledger, tally, seed);
        }));
    workers.push_back(start_thread(
        "soak-signer", [&, seed = seeds()](std::stop_token stop) {
          signer_worker(stop, control, ledger, thumbprint, seed);
        }));

    const auto end = began + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.minutes * 60));
    const auto warm_until = std::min(end, began + std::chrono::seconds(options.warm_up_seconds));
    std::vector<Sample> series;
    auto next = warm_until;
    print_sample_header();
    while (next <= end) {
      std::this_thread::sleep_until(next);
      // The stand-in's request log would grow for the whole run; the soak does not read it.
      (void)control.call("DELETE", "/__standin/requests");
      if (auto sample = take_sample(program, ledger, tally, began)) {
        print_sample(*sample);
        series.push_back(*sample);
      } else {
        ledger.unexpected("the program", "its figures could not be read: has it ended?");
        break;
      }
      if (next == end) break;
      next = std::min(end, next + std::chrono::seconds(options.sample_seconds));
    }
    for (auto& worker : workers) worker.request_stop();
    workers.clear();  // joined

    if (series.size() >= 1) {
      const Sample& first = series.front();
      const Sample& last = series.back();
      std::printf("start (at %.0f s): resident %ld KiB, %ld threads, %ld descriptors, scan store "
                  "%ju B + WAL %ju B\n",
                  first.seconds, first.process.resident_kib, first.process.threads,
                  first.process.descriptors, first.store_bytes, first.wal_bytes);
      std::printf("end (at %.0f s): resident %ld KiB, %ld threads, %ld descriptors, scan store "
                  "%ju B + WAL %ju B\n",
                  last.seconds, last.process.resident_kib, last.process.threads,
                  last.process.descriptors, last.store_bytes, last.wal_bytes);
      const std::int64_t stored = last.scans - first.scans;
      const double store_growth = static_cast<double>(last.store_bytes + last.wal_bytes) -
                                  static_cast<double>(first.store_bytes + first.wal_bytes);
      std::printf("change: resident %s KiB, threads %s, descriptors %s, store with WAL %+.0f B "
                  "(%.0f B per scan stored meanwhile, %lld scans), CPU %.1f s for %.0f s\n",
                  change(first.process.resident_kib, last.process.resident_kib).c_str(),
                  change(first.process.threads, last.process.threads).c_str(),
                  change(first.process.descriptors, last.process.descriptors).c_str(),
                  store_growth, stored > 0 ? store_growth / static_cast<double>(stored) : 0.0,
                  static_cast<long long>(stored),
                  last.process.cpu_seconds - first.process.cpu_seconds,
                  last.seconds - first.seconds);
    }
  }

  // Injection off, then the outbox drains and every acknowledged scan is checked.
  if (auto cleared = control.call("DELETE", "/__standin/script"); !cleared) {
    ledger.unexpected("clearing the scripts", cleared.error());
  }
  check_delivery(program, control, ledger, tally);
  if (const auto after = process_figures(program.pid())) {
    std::printf("after the drain: resident %ld KiB, %ld threads, %ld descriptors\n",
                after->resident_kib, after->threads, after->descriptors);
  }

  program.program().terminate();
  if (const auto ended = program.program().wait_for_exit(30s); ended != 0) {
    ledger.unexpected("the program's end",
                      ended ? fmt::format("exit status {}", *ended) : "not ended 30 s after SIGTERM");
  }
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    ledger.unexpected("the rig", "it reported a failure (printed above)");
  }

  std::printf("counts:\n");
  for (const auto& [kind, count] : ledger.counts()) {
    std::printf("  %-50s %lld\n", kind.c_str(), static_cast<long long>(count));
  }
  const auto failures = ledger.failures();
  std::printf("unexpected failures: %zu\n", failures.size());
  for (const auto& [what, reason] : failures) {
    std::printf("  %s: %s\n", what.c_str(), reason.c_str());
  }
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
  const auto options = orvik::bench::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: orvik_soak [--minutes N] [--warm-up SECONDS] [--sample SECONDS] "
                 "[--seed N]\n");
    return 2;
  }
  return orvik::bench::run(*options);
}
