// Box label printing, per label, beside the system's own `lp` in the same run:
//
//   program  a reprint asked through the gate in this process: the session's status and the label
//            fetched from the stand-in backend (plain HTTP on the loopback address), the label
//            checked (base64, size, checksum, certificate), checked against the queue and turned
//            into a raster page at the queue's resolution, spooled to CUPS, acknowledged;
//   lp       `lp -d QUEUE label.png` of the same label PNG, CUPS converting it.
//
// Both print into the same queue of the test CUPS scheduler (the sample Zebra ZPL driver at 203
// dpi, its printer a TCP sink in this process). Each is timed until the request returns (the
// program's answer, lp's exit) and until the printer has received the job ("out"). Runs as root
// (the test scheduler needs it).
//
//   orvik_label_bench [benchmark options]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "fakes/signed_in_session.hpp"
#include "label_image.hpp"
#include "sscc.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/label_spooler.hpp"
#include "printer/spooler_printer.hpp"
#include "ratio_reporter.hpp"
#include "support/background_program.hpp"
#include "support/cups_rig.hpp"
#include "support/gate_rig.hpp"

namespace {

using nlohmann::json;
using orvik::testing::CupsRig;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kThumbprint = "6E4D8A2B1C9F00112233445566778899AABBCCDD";
const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kCabinet = 101;  // one of the caller's cabinets
constexpr std::string_view kQueue = CupsRig::kZebra203;

class LabelRig {
 public:
  LabelRig() {
    (void)CupsRig::shared();  // sets CUPS_SERVER for this process before the spooler is made
    rig_ = std::make_unique<orvik::testing::GateRig>(orvik::testing::GateRigOptions{
        .session =
            [](const orvik::backend::BackendClient&, auto) {
              return std::make_unique<orvik::testing::SignedInSession>(std::string(kThumbprint),
                                                                       "prod");
            },
        .make_printer = [] {
          return orvik::printer::spooler_label_printer(orvik::platform::LabelSpooler::system());
        }});
    (void)rig_->standin->set_scanning_session(
        {{"cabinet_id", kCabinet},
         {"session_id", kSession},
         {"boxes", json::array({{{"id", 12},
                                 {"state", "done"},
                                 {"print_state", "spooled"},
                                 {"label_thumbprint", kThumbprint},
                                 {"label_contour", "prod"},
                                 {"label_printer", kQueue}}})}});
  }

  [[nodiscard]] orvik::testing::GateRig& gate() { return *rig_; }

  // The label PNG the stand-in makes for the box (the same renderer, the same content), as a
  // file for lp.
  [[nodiscard]] const std::filesystem::path& label_file() {
    if (label_file_.empty()) {
      const auto png = orvik::standin::render_label_png(
          {.sscc = orvik::standin::sscc_for_box("12"),
           .lines = {"BOX 12", fmt::format("CABINET {}", kCabinet), "SESSION " + kSession}});
      label_file_ = folder_.path() / "label.png";
      if (png) (void)orvik::write_file(label_file_, *png);
    }
    return label_file_;
  }

 private:
  std::unique_ptr<orvik::testing::GateRig> rig_;
  orvik::testing::TempDir folder_;
  std::filesystem::path label_file_;
};

LabelRig& rig() {
  static LabelRig instance;
  return instance;
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Times `print` until it returns and until the queue's printer has the job, per label.
template <typename Print>
void per_label(benchmark::State& state, Print print) {
  double returned = 0;
  for (auto _ : state) {
    const std::size_t before = CupsRig::shared().received(kQueue).size();
    const auto began = Clock::now();
    if (!print()) {
      state.SkipWithError("the label was not printed");
      break;
    }
    returned += seconds_since(began);
    if (!CupsRig::shared().wait_for_jobs(kQueue, before + 1, std::chrono::seconds(60))) {
      state.SkipWithError("the printer received no job");
      break;
    }
  }
  state.counters["returned_ms"] =
      benchmark::Counter(returned * 1000, benchmark::Counter::kAvgIterations);
}

void program(benchmark::State& state) {
  static int request = 0;
  per_label(state, [] {
    const std::string id = fmt::format("be9c0000-0000-4000-8000-{:012}", ++request);
    const auto reply = rig().gate().window(
        "POST", "/local/scanner/reprint",
        json{{"request_id", id},
             {"cabinet_id", kCabinet},
             {"session_id", kSession},
             {"box_id", 12}}
            .dump());
    if (reply.status != 200) std::cerr << reply.status << " " << reply.body << "\n";
    return reply.status == 200;
  });
}

void lp(benchmark::State& state) {
  const std::string command =
      fmt::format("lp -d {} '{}' >/dev/null", kQueue, rig().label_file().string());
  per_label(state, [&command] { return std::system(command.c_str()) == 0; });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const auto reason = CupsRig::skip_reason()) {
    std::cerr << "label bench: " << *reason << "\n";
    return 1;
  }
  // Interleaved repetitions of the two cases.
  for (int repeat = 0; repeat < 5; ++repeat) {
    benchmark::RegisterBenchmark("label/program", program)->Iterations(10)->UseRealTime();
    benchmark::RegisterBenchmark("label/lp", lp)->Iterations(10)->UseRealTime();
  }
  orvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
