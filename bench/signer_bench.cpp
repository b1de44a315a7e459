// The signer's round trip against the signing alone: a job queued at the stand-in backend until its
// result arrived there (the long poll, the checks, the signing, the result post and the stand-in's
// own verification), beside the same signature made by the certificate store directly. At the end
// it prints the overhead of the signer path, median minus median, for each case.
//
//   orvik_signer_bench [benchmark options]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/certificate_store.hpp"
#include "ratio_reporter.hpp"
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
    const nlohmann::json result = rig().result_at(before);
    if (result["verified"] != true) {
      state.SkipWithError("the stand-in did not verify the signature");
      break;
    }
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
    for (const bool whole : {true, false}) {
      benchmark::RegisterBenchmark(
          ((whole ? "round-trip/" : "signing/") + document.name).c_str(),
          [&document, whole](benchmark::State& state) {
            whole ? round_trip(state, document) : signing_alone(state, document);
          })
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true)
          ->UseRealTime();
    }
  }
  orvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsigner path overhead, median round trip minus median signing (ms):\n");
  for (const Document& document : documents) {
    const auto& medians = reporter.medians();
    const auto whole = medians.find("round-trip/" + document.name);
    const auto alone = medians.find("signing/" + document.name);
    if (whole == medians.end() || alone == medians.end()) continue;
    std::printf("  %-14s %8.1f  (round trip %.1f, signing %.1f)\n", document.name.c_str(),
                whole->second - alone->second, whole->second, alone->second);
  }
  benchmark::Shutdown();
  made_rig.reset();
  return 0;
}
