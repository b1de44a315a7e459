// One backend exchange, a GET of /api/health over HTTPS to the stand-in on a new connection each
// time, against two baselines measured in the same run on the same stand-in:
//   curl/fresh-handle  bare libcurl with a fresh easy handle per GET: the same connection and TLS
//                      handshake with nothing of ours around it (the floor);
//   curl/reused        one easy handle for every GET, so its connection stays open: what pooling
//                      connections would save.
// All three trust only the stand-in's test CA (SSL_CERT_FILE for the exchange, CURLOPT_CAINFO for
// the baselines). Each runs 5 repetitions, shuffled among the others' so that a drift of the
// machine (or of the stand-in) favours none; at the end it prints the ratios of the medians.
//
//   orvik_exchange_bench [benchmark options]

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "ratio_reporter.hpp"
#include "fakes/scoped_environment.hpp"
#include "support/standin.hpp"

namespace {

using orvik::testing::Standin;

constexpr std::string_view kPath = "/api/health";
constexpr auto kTimeout = std::chrono::seconds(30);
constexpr std::size_t kBodyLimit = 1'000'000;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct Fixture {
  std::unique_ptr<Standin> standin;
  orvik::testing::ScopedEnvironment environment;
  std::string url;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The options of a bare HTTPS GET: the URL, HTTP/1.1 (as the exchange speaks, instead of offering
// HTTP/2), the trusted CA, no proxy, the body kept.
void configure(CURL* curl, const Fixture& fixture, std::string& body) {
  const std::string ca_file = fixture.standin->ca_file().string();
  curl_easy_setopt(curl, CURLOPT_URL, fixture.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());  // curl copies option strings
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
}

// Performs the configured GET; false (with the benchmark failed) unless it answered 200.
bool perform(benchmark::State& state, CURL* curl, long& connections) {
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    state.SkipWithError(curl_easy_strerror(code));
    return false;
  }
  long status = 0;
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  connections += connects;
  if (status != 200) {
    state.SkipWithError("the stand-in did not answer 200");
    return false;
  }
  return true;
}

void count_connections(benchmark::State& state, long connections) {
  state.counters["connections"] =
      benchmark::Counter(static_cast<double>(connections), benchmark::Counter::kAvgIterations);
}

void exchange_get(benchmark::State& state, const Fixture& fixture) {
  for (auto _ : state) {
    auto answer =
        orvik::http::exchange("GET", fixture.url, {}, std::nullopt, kTimeout, kBodyLimit);
    if (!answer || answer->status != 200) {
      state.SkipWithError(answer ? "the stand-in did not answer 200"
                                 : answer.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

void curl_fresh_handle(benchmark::State& state, const Fixture& fixture) {
  long connections = 0;
  for (auto _ : state) {
    EasyHandle handle(curl_easy_init());
    std::string body;
    configure(handle.get(), fixture, body);
    if (!perform(state, handle.get(), connections)) break;
    benchmark::DoNotOptimize(body);
  }
  count_connections(state, connections);
}

void curl_reused(benchmark::State& state, const Fixture& fixture) {
  EasyHandle handle(curl_easy_init());
  std::string body;
  configure(handle.get(), fixture, body);
  long connections = 0;
  if (!perform(state, handle.get(), connections)) return;  // opens the connection before timing
  connections = 0;
  for (auto _ : state) {
    body.clear();
    if (!perform(state, handle.get(), connections)) break;
    benchmark::DoNotOptimize(body);
  }
  count_connections(state, connections);
}

void register_benchmarks(const Fixture& fixture) {
  struct Case {
    const char* name;
    void (*body)(benchmark::State&, const Fixture&);
  };
  for (const Case& one :
       {Case{"exchange", exchange_get}, Case{"curl/fresh-handle", curl_fresh_handle},
        Case{"curl/reused", curl_reused}}) {
    benchmark::RegisterBenchmark(
        one.name, [&fixture, body = one.body](benchmark::State& state) { body(state, fixture); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
}

void print_ratios(const std::map<std::string, double>& medians) {
  std::printf("\nratio of medians, exchange / baseline (lower is faster):\n");
  const auto exchange = medians.find("exchange");
  if (exchange == medians.end()) return;
  for (const char* baseline : {"curl/fresh-handle", "curl/reused"}) {
    const auto found = medians.find(baseline);
    if (found == medians.end() || found->second <= 0) continue;
    std::printf("  exchange / %-20s %7.3f\n", baseline, exchange->second / found->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Shuffled repetitions unless the command line says otherwise (a later option wins).
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> arguments(argv, argv + argc);
  arguments.insert(arguments.begin() + 1, interleave.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Fixture fixture;
  auto started = Standin::start({.tls = true});
  if (!started) {
    std::fprintf(stderr, "cannot start the stand-in: %s\n", started.error().c_str());
    return 1;
  }
  fixture.standin = std::move(*started);
  fixture.environment.set("SSL_CERT_FILE", fixture.standin->ca_file().string());
  fixture.url = fixture.standin->origin() + std::string(kPath);
  std::printf("GET %s\n", fixture.url.c_str());

  register_benchmarks(fixture);
  // Tabular: no colour codes in saved output.
  orvik::bench::RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.medians());
  benchmark::Shutdown();
  return 0;
}
