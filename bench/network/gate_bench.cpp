// The gate against its anchors, all in one run: a small GET (/api/health) from keep-alive HTTP/1.1
// clients, 1 and 8 at a time, sent
//   direct  straight to the stand-in (over TLS to the HTTPS stand-in),
//   gate    through the gate in this process, admitted with its cookie,
//   nginx   through nginx as a reverse proxy with the gate's upstream rule: a new upstream
//           connection per request and the same credential headers,
// in front of an HTTP and an HTTPS stand-in. nginx runs as many workers as there are processors;
// the gate serves each connection on a thread of its own. Each case measures every request on its
// own and reports the median and 99th-percentile latency, and the throughput of all its clients
// together (counters median_us, p99_us, req_per_s). At the end it prints a table and, for each
// upstream and number of clients, the ratios gate/nginx and gate/direct.
//
//   orvik_gate_bench [benchmark options]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/backend_client.hpp"
#include "common/mutex.hpp"
#include "keepalive_client.hpp"
#include "nginx_proxy.hpp"
#include "support/gate_rig.hpp"
#include "fakes/scoped_environment.hpp"
#include "support/standin.hpp"
#include "fakes/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvik::bench::KeepAliveClient;
using orvik::testing::Standin;

constexpr std::string_view kPath = "/api/health";
constexpr int kClientCounts[] = {1, 8};
constexpr const char* kSchemes[] = {"http", "https"};
constexpr const char* kRoutes[] = {"direct", "gate", "nginx"};
// Each case sends about kCaseTime worth of requests in all, judged by one client's median latency
// beforehand, within [kFewestRequests, kMostRequests]: enough for a 99th percentile, few enough for
// the whole run to take well under a minute on two cores.
constexpr std::chrono::milliseconds kCaseTime{2500};
constexpr int kFewestRequests = 200;
constexpr int kMostRequests = 3200;
constexpr int kWarmUpRequests = 20;
constexpr int kProbeRequests = 20;

// Where a client connects and the request it sends, byte for byte.
struct Target {
  std::uint16_t port = 0;
  fs::path ca_file;  // TLS to this CA; empty: plain HTTP
  std::string request;
  int requests = kFewestRequests;  // per case, shared by its clients
};

struct Upstream {
  std::string scheme;
  // The stand-in and a gate in front of it with a fixed session token, entered once for its
  // cookie (rig->cookie, "name=secret").
  std::unique_ptr<orvik::testing::GateRig> rig;
  std::map<std::string, Target> targets;  // by route
};

// Everything the cases run against. Members end in reverse order: nginx stops before the stand-ins,
// and its folder goes after it. The gates stay until the process ends, idle.
struct Fixture {
  orvik::testing::ScopedEnvironment environment;
  orvik::testing::TempDir nginx_folder;
  std::vector<Upstream> upstreams;
  std::unique_ptr<orvik::bench::NginxProxy> nginx;
};

// The same small GET wherever it goes: only Host differs. The gate's cookie goes everywhere, so
// every request has the same size; nginx and the gate drop it before the backend.
std::string health_request(std::uint16_t port, const std::string& cookie) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\nCookie: {}\r\n\r\n",
      kPath, port, cookie);
}

// Sends `count` requests on `client`, adding each one's time to `latencies` when given. The error
// is the reason when one was not answered with 200.
std::expected<void, std::string> send_requests(KeepAliveClient& client, const Target& target,
                                               int count,
                                               std::vector<Clock::duration>* latencies = nullptr) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto reply = client.exchange(target.request);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(fmt::format("HTTP {}", reply->status));
    if (latencies != nullptr) latencies->push_back(Clock::now() - start);
  }
  return {};
}

// The number of requests for a case on `target`, from one client's median latency.
std::expected<int, std::string> requests_per_case(const Target& target) {
  auto client = KeepAliveClient::connect(target.port, target.ca_file);
  if (!client) return std::unexpected(client.error());
  std::vector<Clock::duration> latencies;
  if (auto sent = send_requests(**client, target, kWarmUpRequests); !sent)
    return std::unexpected(sent.error());
  if (auto sent = send_requests(**client, target, kProbeRequests, &latencies); !sent)
    return std::unexpected(sent.error());
  std::ranges::nth_element(latencies, latencies.begin() + kProbeRequests / 2);
  const auto median = std::max<Clock::duration>(latencies[kProbeRequests / 2], 1us);
  return static_cast<int>(
      std::clamp<long long>(kCaseTime / median, kFewestRequests, kMostRequests));
}

std::expected<std::unique_ptr<Fixture>, std::string> make_fixture() {
  auto fixture = std::make_unique<Fixture>();
  for (const char* scheme : kSchemes) {
    Upstream upstream{.scheme = scheme};
    try {
      upstream.rig = std::make_unique<orvik::testing::GateRig>(orvik::testing::GateRigOptions{
          .standin = {.tls = upstream.scheme == "https"}, .session = [](const orvik::backend::BackendClient&,
                        std::shared_ptr<orvik::certificates::CertificateProvider>)
              -> std::unique_ptr<orvik::session::Session> {
            return std::make_unique<orvik::testing::FixedSession>("session-token");
          }});
    } catch (const std::runtime_error& error) {
      return std::unexpected(std::string("cannot start the stand-in and the gate: ") +
                             error.what());
    }
    if (upstream.rig->cookie.empty())
      return std::unexpected("the gate gave no cookie at the entry");
    if (upstream.scheme == "https") {
      // The gate's exchanges trust the operating system's store, which this names. It is read at
      // each exchange, and the gate has made none yet.
      fixture->environment.set("SSL_CERT_FILE", upstream.rig->standin->ca_file().string());
    }
    fixture->upstreams.push_back(std::move(upstream));
  }

  orvik::bench::NginxSettings nginx{
      .program = ORVIK_NGINX_PROGRAM,
      .folder = fixture->nginx_folder.path(),
      .worker_processes = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  for (const Upstream& upstream : fixture->upstreams) {
    nginx.routes.push_back(
        {.upstream_origin = upstream.rig->standin->origin(),
         .ca_file = upstream.scheme == "https" ? upstream.rig->standin->ca_file() : fs::path()});
  }
  // The credential headers the gate adds, so that the backend receives the same request.
  auto credentials = fixture->upstreams.front().rig->account().backend.common_headers();
  if (!credentials) return std::unexpected("no credential headers: " + credentials.error());
  nginx.added_headers = std::move(*credentials);
  auto proxy = orvik::bench::NginxProxy::start(nginx);
  if (!proxy) return std::unexpected("cannot start nginx: " + proxy.error());
  fixture->nginx = std::move(*proxy);

  for (std::size_t i = 0; i < fixture->upstreams.size(); ++i) {
    Upstream& upstream = fixture->upstreams[i];
    const orvik::testing::GateRig& rig = *upstream.rig;
    const std::uint16_t direct = rig.standin->port();
    const std::uint16_t gate = rig.gate->port();
    const std::uint16_t proxy_port = fixture->nginx->port(i);
    upstream.targets["direct"] = {
        .port = direct,
        .ca_file = upstream.scheme == "https" ? rig.standin->ca_file() : fs::path(),
        .request = health_request(direct, rig.cookie)};
    upstream.targets["gate"] = {.port = gate, .request = health_request(gate, rig.cookie)};
    upstream.targets["nginx"] = {.port = proxy_port,
                                 .request = health_request(proxy_port, rig.cookie)};
  }
  for (Upstream& upstream : fixture->upstreams) {
    for (auto& [route, target] : upstream.targets) {
      auto requests = requests_per_case(target);
      if (!requests)
        return std::unexpected(upstream.scheme + "/" + route + ": " + requests.error());
      target.requests = *requests;
    }
  }
  return fixture;
}

// The latencies of one case, handed over by every client thread at the end of its run.
class Samples {
 public:
  struct Summary {
    double median_us = 0;
    double p99_us = 0;
    double requests_per_second = 0;
    std::size_t requests = 0;
  };

  void reset() {
    orvik::MutexLock lock(mutex_);
    latencies_us_.clear();
    first_start_ = Clock::time_point::max();
    last_end_ = Clock::time_point::min();
  }

  void add(const std::vector<double>& latencies_us, Clock::time_point first_start,
           Clock::time_point last_end) {
    orvik::MutexLock lock(mutex_);
    latencies_us_.insert(latencies_us_.end(), latencies_us.begin(), latencies_us.end());
    first_start_ = std::min(first_start_, first_start);
    last_end_ = std::max(last_end_, last_end);
  }

  [[nodiscard]] Summary summary() {
    orvik::MutexLock lock(mutex_);
    if (latencies_us_.empty() || last_end_ <= first_start_) return {};
    std::vector<double> sorted = latencies_us_;
    std::ranges::sort(sorted);
    const auto at = [&](double quantile) {
      const auto rank = static_cast<std::size_t>(quantile * static_cast<double>(sorted.size()));
      return sorted[std::min(rank, sorted.size() - 1)];
    };
    const std::chrono::duration<double> span = last_end_ - first_start_;
    return {.median_us = at(0.5),
            .p99_us = at(0.99),
            .requests_per_second = static_cast<double>(sorted.size()) / span.count(),
            .requests = sorted.size()};
  }

 private:
  orvik::Mutex mutex_;
  std::vector<double> latencies_us_ GUARDED_BY(mutex_);
  Clock::time_point first_start_ GUARDED_BY(mutex_) = Clock::time_point::max();
  Clock::time_point last_end_ GUARDED_BY(mutex_) = Clock::time_point::min();
};

// One client thread of a case: its own keep-alive connection, a few requests to warm it, then one
// timed request per iteration.
void run_client(benchmark::State& state, const Target& target, Samples& samples) {
  // Thread 0 clears the samples before the start of the timed loop, which waits for every thread.
  if (state.thread_index() == 0) samples.reset();
  auto client = KeepAliveClient::connect(target.port, target.ca_file);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  if (auto sent = send_requests(**client, target, kWarmUpRequests); !sent) {
    state.SkipWithError(sent.error().c_str());
    return;
  }
  const auto iterations = static_cast<std::size_t>(state.max_iterations);
  std::vector<double> latencies_us;
  latencies_us.reserve(iterations);
  Clock::time_point first_start;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = (*client)->exchange(target.request);
    const auto end = Clock::now();
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? "the answer was not 200" : reply.error().c_str());
      break;
    }
    if (latencies_us.empty()) first_start = start;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    // Handed over within the last iteration: the end of the loop waits for every thread, so thread
    // 0 finds all samples once its loop is over.
    if (latencies_us.size() == iterations) samples.add(latencies_us, first_start, end);
  }
  state.counters["reconnects"] = static_cast<double>((*client)->reconnects());
  if (state.thread_index() == 0) {
    const Samples::Summary summary = samples.summary();
    state.counters["median_us"] = summary.median_us;
    state.counters["p99_us"] = summary.p99_us;
    state.counters["req_per_s"] = summary.requests_per_second;
    state.counters["requests"] = static_cast<double>(summary.requests);
  }
}

std::string case_name(const std::string& scheme, const std::string& route) {
  return scheme + "/" + route;
}

void register_benchmarks(const Fixture& fixture, std::map<std::string, Samples>& samples) {
  for (const Upstream& upstream : fixture.upstreams) {
    for (const int clients : kClientCounts) {
      for (const char* route : kRoutes) {
        const std::string name = case_name(upstream.scheme, route);
        const Target& target = upstream.targets.at(route);
        Samples& kept = samples[fmt::format("{}/{}", name, clients)];
        benchmark::RegisterBenchmark(
            name.c_str(),
            [&target, &kept](benchmark::State& state) { run_client(state, target, kept); })
            ->Threads(clients)
            ->Iterations(std::max(1, target.requests / clients))
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

// Prints as usual, keeps every case's counters and prints the table and ratios at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in saved output

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto value = [&](const char* counter) {
        const auto found = run.counters.find(counter);
        return found == run.counters.end() ? 0.0 : found->second.value;
      };
      results_[{run.run_name.function_name, static_cast<int>(run.threads)}] = {
          .median_us = value("median_us"),
          .p99_us = value("p99_us"),
          .requests_per_second = value("req_per_s"),
          .requests = static_cast<std::size_t>(value("requests"))};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    std::printf(
        "\nGET %.*s on keep-alive connections; latency of single requests, throughput of all "
        "clients together\n",
        static_cast<int>(kPath.size()), kPath.data());
    std::printf("%-9s %-8s %-7s %12s %12s %12s %9s\n", "upstream", "clients", "route", "median us",
                "p99 us", "requests/s", "requests");
    for (const char* scheme : kSchemes) {
      for (const int clients : kClientCounts) {
        for (const char* route : kRoutes) {
          const auto* found = find(scheme, route, clients);
          if (found == nullptr) continue;
          std::printf("%-9s %-8d %-7s %12.1f %12.1f %12.0f %9zu\n", scheme, clients, route,
                      found->median_us, found->p99_us, found->requests_per_second, found->requests);
        }
      }
    }
    std::printf(
        "\nratios, gate / anchor (latency: lower is faster; throughput: higher is faster)\n");
    std::printf("%-18s %-8s %10s %10s %12s\n", "upstream, clients", "anchor", "median", "p99",
                "throughput");
    for (const char* scheme : kSchemes) {
      for (const int clients : kClientCounts) {
        const auto* gate = find(scheme, "gate", clients);
        for (const char* anchor : {"nginx", "direct"}) {
          const auto* base = find(scheme, anchor, clients);
          if (gate == nullptr || base == nullptr || base->median_us <= 0 || base->p99_us <= 0 ||
              base->requests_per_second <= 0) {
            continue;
          }
          std::printf("%-18s %-8s %10.2f %10.2f %12.2f\n",
                      fmt::format("{}, {}", scheme, clients).c_str(), anchor,
                      gate->median_us / base->median_us, gate->p99_us / base->p99_us,
                      gate->requests_per_second / base->requests_per_second);
        }
      }
    }
  }

 private:
  const Samples::Summary* find(const std::string& scheme, const std::string& route,
                               int clients) const {
    const auto found = results_.find({case_name(scheme, route), clients});
    return found == results_.end() ? nullptr : &found->second;
  }

  std::map<std::pair<std::string, int>, Samples::Summary> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto fixture = make_fixture();
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().c_str());
    return 1;
  }
  std::map<std::string, Samples> samples;
  register_benchmarks(**fixture, samples);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
