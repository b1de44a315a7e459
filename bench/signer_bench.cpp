// The signer's round trip against the signing alone: a job queued at the stand-in backend until its
// result arrived there (the control post, the long poll, the checks, the signing, the result post
// and the stand-in's own verification), beside the same signature made by the certificate store
// directly, and the program's own reading and checks of the job. At the end it prints the overhead
// of the signer path, median minus median, for each case.
//
//   orvik_signer_bench [benchmark options]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "config/settings.hpp"
#include "platform/certificate_store.hpp"
#include "ratio_reporter.hpp"
#include "signer/job_answer.hpp"
#include "signer/signing_job.hpp"
#include "support/signer_rig.hpp"
#include "support/test_certs.hpp"

namespace {

using orvik::testing::SignerRig;
using orvik::testing::test_certs;

struct Document {
  std::string name;
  std::string bytes;
  bool binary;
};

// Made at the first use, ended by main before the program exits.
std::unique_ptr<SignerRig> made_rig;

SignerRig& rig() {
  if (made_rig) return *made_rig;
  made_rig = std::make_unique<SignerRig>();
  if (!made_rig->ready_to_use()) {
    std::fprintf(stderr, "the stand-in backend did not start\n");
    std::exit(1);
  }
  made_rig->log_in("ec-valid");
  made_rig->start_signer();
  if (!made_rig->ready().wait_for(std::chrono::seconds(20))) {
    std::fprintf(stderr, "the signer did not say hello\n");
    std::exit(1);
  }
  return *made_rig;
}

std::string thumbprint() { return test_certs().get("ec-valid").thumbprint; }

std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void round_trip(benchmark::State& state, const Document& document) {
  static int next_id = 0;
  for (auto _ : state) {
    const nlohmann::json job =
        document.binary
            ? orvik::testing::binary_job(++next_id, thumbprint(), document.bytes)
            : orvik::testing::text_job(++next_id, thumbprint(), document.bytes, true);
    const std::size_t before = rig().results().size();
    rig().queue(job);
    // Polled every millisecond: the rig's own 20 ms pause would count in the figure.
    nlohmann::json results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      results = rig().results();
    } while ((!results.is_array() || results.size() <= before) &&
             std::chrono::steady_clock::now() < deadline);
    const nlohmann::json result = results.is_array() && results.size() > before ? results[before]
                                                                               : nlohmann::json();
    if (result["verified"] != true) {
      state.SkipWithError("the stand-in did not verify the signature");
      break;
    }
  }
}

// What the program does with a job beside the signing: reading the wait answer's body as the
// signer does and every check (the strict base64 decoding and the hash of a binary document
// included). The body, as the transfer left it, is copied outside the timing.
void reading_and_checks(benchmark::State& state, const Document& document) {
  const nlohmann::json job =
      document.binary ? orvik::testing::binary_job(1, thumbprint(), document.bytes)
                      : orvik::testing::text_job(1, thumbprint(), document.bytes, true);
  const std::string answer = job.dump();
  const nlohmann::json announced = nlohmann::json::array({{{"thumbprint", thumbprint()}}});
  const orvik::config::AllowedOrganisations allowed;
  const std::optional<std::string> login = thumbprint();
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = answer;
    state.ResumeTiming();
    auto read = orvik::signer::read_job_answer(std::move(body));
    if (!read) {
      state.SkipWithError("the answer was not read");
      break;
    }
    auto validated = orvik::signer::validate_signing_job(
        std::move(*read), {.allowed = allowed, .login_thumbprint = login, .announced = announced});
    if (!validated) {
      state.SkipWithError("the job was refused");
      break;
    }
    benchmark::DoNotOptimize(validated);
  }
}

void signing_alone(benchmark::State& state, const Document& document) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(document.bytes.data());
  for (auto _ : state) {
    auto signature = document.binary
                         ? rig().store().sign_binary({data, document.bytes.size()}, thumbprint(), true)
                         : rig().store().sign_text(document.bytes, thumbprint(), true);
    if (!signature) {
      state.SkipWithError(signature.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const Document documents[] = {
      {"text-1KB", std::string(1024, 'x'), false},
      {"binary-10MB", random_bytes(10'000'000), true},
  };
  for (const Document& document : documents) {
    for (const std::string part : {"round-trip", "reading-and-checks", "signing"}) {
      benchmark::RegisterBenchmark(
          (part + "/" + document.name).c_str(),
          [&document, part](benchmark::State& state) {
            if (part == "round-trip") {
              round_trip(state, document);
            } else if (part == "reading-and-checks") {
              reading_and_checks(state, document);
            } else {
              signing_alone(state, document);
            }
          })
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true)
          ->UseRealTime();
    }
  }
  orvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsigner path overhead, median round trip minus median signing (ms); of it, the\n"
              "program's reading and checks of the job:\n");
  for (const Document& document : documents) {
    const auto& medians = reporter.medians();
    const auto whole = medians.find("round-trip/" + document.name);
    const auto checks = medians.find("reading-and-checks/" + document.name);
    const auto alone = medians.find("signing/" + document.name);
    if (whole == medians.end() || checks == medians.end() || alone == medians.end()) continue;
    std::printf("  %-14s %8.1f  (round trip %.1f, signing %.1f, reading and checks %.1f)\n",
                document.name.c_str(), 1e3 * (whole->second - alone->second), 1e3 * whole->second,
                1e3 * alone->second, 1e3 * checks->second);
  }
  benchmark::Shutdown();
  made_rig.reset();
  return 0;
}
