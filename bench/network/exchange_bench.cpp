// One backend exchange, a GET of /api/health over HTTPS to the stand-in, in two forms:
//   exchange/own       a connection of its own each time (as the browser's debugging endpoint is
//                      asked);
//   exchange/kept      over the backend's kept connections (as every backend call goes);
// against two baselines measured in the same run on the same stand-in:
//   curl/fresh-handle  bare libcurl with a fresh easy handle per GET: the same connection and TLS
//                      handshake with nothing of ours around it;
//   curl/reused        one easy handle for every GET, so its connection stays open (the floor).
// All four trust a file of the system's bundle of roots followed by the stand-in's test CA, as a
// workstation whose backend has a certificate of a public authority (SSL_CERT_FILE for the
// exchange, CURLOPT_CAINFO for the baselines). Each runs 5 repetitions, shuffled among the others' so that a drift of the
// machine (or of the stand-in) favours none; at the end it prints the ratios of the medians.
//
//   orvik_exchange_bench [benchmark options]

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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
  std::string trust_file;  // the system's roots and the stand-in's CA
};

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The options of a bare HTTPS GET: the URL, HTTP/1.1 (as the exchange speaks, instead of offering
// HTTP/2), the trusted CA, no proxy, the body kept.
void configure(CURL* curl, const Fixture& fixture, std::string& body) {
  curl_easy_setopt(curl, CURLOPT_URL, fixture.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_CAINFO, fixture.trust_file.c_str());  // curl copies it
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

void exchange_get(benchmark::State& state, const Fixture& fixture,
                  orvik::http::Connection connection) {
  for (auto _ : state) {
    auto answer = orvik::http::exchange("GET", fixture.url, {}, std::nullopt, kTimeout, kBodyLimit,
                                        orvik::http::ExchangeControl{.connection = connection});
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
  const auto own = [](benchmark::State& state, const Fixture& fixture) {
    exchange_get(state, fixture, orvik::http::Connection::kOwn);
  };
  const auto kept = [](benchmark::State& state, const Fixture& fixture) {
    exchange_get(state, fixture, orvik::http::Connection::kKept);
  };
  for (const Case& one :
       {Case{"exchange/own", own}, Case{"exchange/kept", kept},
        Case{"curl/fresh-handle", curl_fresh_handle}, Case{"curl/reused", curl_reused}}) {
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
  for (const auto& [ours, baseline] :
       {std::pair{"exchange/own", "curl/fresh-handle"}, std::pair{"exchange/kept", "curl/reused"}}) {
    const auto mine = medians.find(ours);
    const auto found = medians.find(baseline);
    if (mine == medians.end() || found == medians.end() || found->second <= 0) continue;
    std::printf("  %-14s / %-18s %7.3f\n", ours, baseline, mine->second / found->second);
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
  // The system's roots and then the stand-in's CA, in a file beside the stand-in's own.
  fixture.trust_file = (fixture.standin->state_dir() / "roots-and-ca.pem").string();
  {
    std::ofstream trust(fixture.trust_file, std::ios::binary);
    trust << std::ifstream(kSystemRoots, std::ios::binary).rdbuf() << "\n"
          << std::ifstream(fixture.standin->ca_file(), std::ios::binary).rdbuf();
    if (!trust) {
      std::fprintf(stderr, "cannot write %s\n", fixture.trust_file.c_str());
      return 1;
    }
  }
  fixture.environment.set("SSL_CERT_FILE", fixture.trust_file);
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
