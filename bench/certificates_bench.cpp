// Signing with the certificate store against `openssl cms -sign -cades` run as a process on the
// same key and data, and listing a store of 100 certificates. At the end it prints, for each
// signing case, the ratio of our median time to the median time of the openssl command.
//
//   orvik_certificates_bench [benchmark options]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/certificate_store.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "platform/processes.hpp"
#include "ratio_reporter.hpp"
#include "fakes/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::platform::CertificateStore;

// The test certificates, a store of 100 more and the documents to sign, in a folder that goes with
// the fixture.
struct Fixture {
  Fixture();

  // Declared first so the folder exists before the stores and files are made inside it, and is
  // destroyed after them.
  orvik::testing::TempDir dir;
  std::unique_ptr<CertificateStore> store;
  std::unique_ptr<CertificateStore> bulk_store;
  std::map<std::string, std::string> documents;  // "1KB", "10MB" -> bytes
  // The same documents on disk, used as the -in files of the openssl command.
  std::map<std::string, fs::path> document_files;
};

Fixture::Fixture() {
  // The tool fills the folder with the store, a bulk store of 100 certificates and the keys.
  // Without them no benchmark can run, so a failure ends the process.
  const auto result = orvik::platform::Processes::system().run(
      {.program = ORVIK_MAKE_TEST_CERTS, .arguments = {dir.path().string(), "--bulk", "100"}});
  if (!result || result->exit_code != 0) {
    std::fprintf(stderr, "make-test-certs failed\n");
    std::exit(1);
  }
  store = orvik::platform::make_folder_certificate_store(dir / "store");
  bulk_store = orvik::platform::make_folder_certificate_store(dir / "bulk-store");
  // A fixed seed makes the documents byte-for-byte the same on every run of the bench.
  std::mt19937 random(7);
  for (const auto& [name, size] : {std::pair{"1KB", 1024}, std::pair{"10MB", 10'000'000}}) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Each byte is the low 8 bits of one generator output.
    for (char& c : bytes) c = static_cast<char>(random());
    document_files[name] = dir / (std::string(name) + ".bin");
    std::ofstream(document_files[name], std::ios::binary) << bytes;
    documents[name] = std::move(bytes);
  }
}

Fixture& fixture() {
  // Built once, on the first call, and then shared by every benchmark.
  static Fixture made;
  return made;
}

struct Key {
  const char* label;
  const char* store_file;  // certificate file in the store
  const char* key_file;    // its private key
  const char* digest;      // for the openssl command
};

// The GOST certificate and its key share one PEM file, so both fields name the same file.
constexpr Key kKeys[] = {
    {"ec", "ec-valid.crt", "ec-valid.key", "sha256"},
    {"gost2012_512", "gost512-valid.pem", "gost512-valid.pem", "md_gost12_512"},
};

std::string thumbprint_of(const Key& key) {
  // Runs openssl for the SHA-1 fingerprint of the certificate in the store, the form sign_binary
  // takes as its thumbprint.
  const auto result = orvik::platform::Processes::system().run(
      {.program = "openssl",
       .arguments = {"x509", "-engine", "gost", "-noout", "-fingerprint", "-sha1", "-in",
                     (fixture().dir / "store" / key.store_file).string()}});
  // The output looks like "SHA1 Fingerprint=AB:CD:EF\n", and the loop below turns it into
  // "ABCDEF". If openssl failed, or no '=' is found, the thumbprint is empty.
  std::string text = result ? result->standard_output : "";
  const auto equals = text.find('=');
  if (equals == std::string::npos) return {};
  std::string thumbprint;
  for (char c : text.substr(equals + 1)) {
    if (c != ':' && c != '\n') thumbprint.push_back(c);
  }
  return thumbprint;
}

void sign_with_store(benchmark::State& state, const Key& key, std::string size, bool detached) {
  // Computed once, before the timed loop, so the openssl process it starts stays out of the
  // measurement.
  const std::string thumbprint = thumbprint_of(key);
  const std::string& doc = fixture().documents[size];
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(doc.data()),
                                            doc.size());
  // Each iteration makes one complete signature in-process. The first error stops the benchmark
  // with the store's message.
  for (auto _ : state) {
    auto signature = fixture().store->sign_binary(bytes, thumbprint, detached);
    if (!signature) {
      state.SkipWithError(signature.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
}

void sign_with_openssl(benchmark::State& state, const Key& key, std::string size, bool detached) {
  const fs::path store = fixture().dir / "store";
  std::vector<std::string> arguments = {"cms",
                                        "-sign",
                                        "-engine",
                                        "gost",
                                        "-cades",
                                        "-binary",
                                        "-nosmimecap",
                                        "-md",
                                        key.digest,
                                        "-signer",
                                        (store / key.store_file).string(),
                                        "-inkey",
                                        (store / key.key_file).string(),
                                        "-in",
                                        fixture().document_files[size].string(),
                                        "-outform",
                                        "DER",
                                        "-out",
                                        (fixture().dir / "openssl-signature.der").string()};
  if (!detached) arguments.push_back("-nodetach");
  // Each iteration launches a whole openssl process, so process start-up is part of its time.
  // Every run overwrites the same output file.
  for (auto _ : state) {
    const auto result =
        orvik::platform::Processes::system().run({.program = "openssl", .arguments = arguments});
    if (!result || result->exit_code != 0) {
      state.SkipWithError("openssl cms -sign failed");
      break;
    }
  }
}

void list_bulk_store(benchmark::State& state) {
  for (auto _ : state) {
    auto listing = fixture().bulk_store->list_certificates();
    // Anything other than exactly the 100 certificates the fixture generated counts as a failure.
    if (!listing || listing->size() != 100) {
      state.SkipWithError("listing the store failed");
      break;
    }
    benchmark::DoNotOptimize(listing);
  }
}

// Registers 2 keys × 2 sizes × attached and detached × ours and openssl, which is 16 benchmarks,
// plus one listing benchmark. Paired names such as "sign/ec/1KB/attached" and
// "openssl/ec/1KB/attached" share a suffix, and print_ratios matches on that suffix.
void register_benchmarks() {
  for (const Key& key : kKeys) {
    for (const std::string size : {"1KB", "10MB"}) {
      for (const bool detached : {false, true}) {
        const std::string name =
            std::string(key.label) + "/" + size + (detached ? "/detached" : "/attached");
        for (const bool ours : {true, false}) {
          auto* benchmark =
              benchmark::RegisterBenchmark(((ours ? "sign/" : "openssl/") + name).c_str(),
                                           [&key, size, detached, ours](benchmark::State& state) {
                                             if (ours) {
                                               sign_with_store(state, key, size, detached);
                                             } else {
                                               sign_with_openssl(state, key, size, detached);
                                             }
                                           });
          // Five repetitions, with only their aggregates reported, feed the medians that the ratio
          // reporter collects.
          benchmark->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
        }
      }
    }
  }
  benchmark::RegisterBenchmark("list/100-certificates", list_bulk_store)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

// For every "sign/" entry it drops that 5-character prefix and looks up the "openssl/" entry with
// the same suffix. Entries with no partner, or a partner of zero or less, are skipped. For
// example, 2.0 ms against 8.0 ms prints 0.250.
void print_ratios(const std::map<std::string, double>& medians) {
  std::printf("\nratio of medians, ours / openssl cms -sign -cades (lower is faster):\n");
  for (const auto& [name, ours] : medians) {
    if (!name.starts_with("sign/")) continue;
    const auto baseline = medians.find("openssl/" + name.substr(5));
    if (baseline == medians.end() || baseline->second <= 0) continue;
    std::printf("  %-32s %6.3f\n", name.substr(5).c_str(), ours / baseline->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Consumes the benchmark library's own options; any argument left unrecognized ends the program
  // with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)fixture();
  // The fixture has already been built at this point, so generating the certificates and the 10 MB
  // document falls outside every timing.
  register_benchmarks();
  orvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The medians are only complete after every benchmark and repetition has run.
  print_ratios(reporter.medians());
  benchmark::Shutdown();
  return 0;
}
