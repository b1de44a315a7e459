// A label is never printed twice by accident, whenever the program dies. The real program, signed
// in with a test certificate in front of the stand-in backend, sweeps its scanning session and
// prints the label of a finished box; it is made to die at one step of the label's lifecycle (a
// named fault point), then started again. Its prints are counted where they land: the test
// printer's file, or the jobs a CUPS queue's printer received. After the restart the box is
// printed once in all, or reported to the backend and in the status view as uncertain.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/background_program.hpp"
#include "support/cups_rig.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "support/window_program.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::CupsRig;
using testing::eventually;

constexpr std::int64_t kCabinet = 103;  // one of the caller's cabinets
const std::string kSession = "1abe100000000000000000000000c0de";
const std::string kBox = "7";
constexpr int kFaultExit = 86;

enum class Printer { kTestPrinter, kCups };

struct Case {
  std::string_view fault;  // where the first run dies
  int prints;              // labels out in all, after the restart
  std::string_view ack;    // the acknowledgement the restart sends
  std::string_view shown;  // the job's state in the status view's "print_uncertain", if listed
  bool failing_printer = false;
};

const Case kCases[] = {
    {"print:claimed", 1, "spooled", ""},
    {"print:printing", 0, "uncertain", "printing"},
    {"print:printed", 1, "uncertain", "printing"},
    {"print:spooled", 1, "spooled", ""},
    {"print:uncertain", 0, "uncertain", "uncertain", true},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.fault; }
void PrintTo(Printer printer, std::ostream* out) {
  *out << (printer == Printer::kCups ? "CUPS" : "test printer");
}

class LabelCrashTest : public ::testing::TestWithParam<std::tuple<Printer, Case>> {};

// What the printer of the run has put out for the box: the count of prints seen so far.
class PrintCounter {
 public:
  PrintCounter(Printer printer, fs::path labels) : printer_(printer), labels_(std::move(labels)) {}

  [[nodiscard]] int prints() {
    if (printer_ == Printer::kCups) {
      return static_cast<int>(CupsRig::shared().received(CupsRig::kZebra203).size()) - cups_before_;
    }
    // The test printer replaces the file of a document: a print is a new write of it.
    std::error_code error;
    const auto time = fs::last_write_time(labels_ / ("orvik-" + kBox + ".png"), error);
    if (!error && time != last_) {
      last_ = time;
      ++file_writes_;
    }
    return file_writes_;
  }
  void start() {
    if (printer_ == Printer::kCups) {
      cups_before_ = static_cast<int>(CupsRig::shared().received(CupsRig::kZebra203).size());
    }
  }

 private:
  Printer printer_;
  fs::path labels_;
  int cups_before_ = 0;
  int file_writes_ = 0;
  fs::file_time_type last_{};
};

TEST_P(LabelCrashTest, TheProgramDiesAtAStepAndTheLabelIsNeverPrintedTwice) {
  const auto& [printer, c] = GetParam();
  if (printer == Printer::kCups) {
    if (const auto reason = CupsRig::skip_reason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(CupsRig::shared().started()) << CupsRig::shared().log_tail();
  }
  auto standin = testing::start_standin({.signing_ca = testing::test_certs().signing_ca()});
  ASSERT_TRUE(standin);
  const std::string good_printer = printer == Printer::kCups
                                       ? std::string(CupsRig::kZebra203)
                                       : std::string("Тестовый вывод PNG (эмуляция)");
  const std::string failing_printer =
      printer == Printer::kCups ? std::string(CupsRig::kOffice) : std::string("Офисный принтер");
  (void)standin->set_scanning_session(
      {{"cabinet_id", kCabinet},
       {"session_id", kSession},
       {"boxes", json::array({{{"id", std::stoi(kBox)},
                               {"state", "done"},
                               {"label_printer", c.failing_printer ? failing_printer
                                                                   : good_printer}}})}});

  testing::WindowProgram program(
      *standin, {.certificate = "rsa-valid", .cabinet = kCabinet, .session = kSession});
  if (printer == Printer::kTestPrinter) program.environment()["ASSISTANT_SCANNER_EMULATE"] = "1";
  program.environment()["ORVIK_FAULT_POINT"] = std::string(c.fault);
  PrintCounter counter(printer, program.profile() / "scanner-test-labels");
  counter.start();

  ASSERT_TRUE(program.start());
  ASSERT_EQ(program.program().wait_for_exit(60s), kFaultExit)
      << "the first run did not die at " << c.fault << "\n"
      << program.output_text();
  if (printer == Printer::kCups && c.prints == 1 && c.fault != "print:claimed") {
    ASSERT_TRUE(CupsRig::shared().wait_for_jobs(CupsRig::kZebra203, 1, 30s))
        << CupsRig::shared().log_tail();
  }
  const int before_restart = counter.prints();
  EXPECT_EQ(standin->scanning_acks(), json::array()) << "the run died before acknowledging";

  program.environment().erase("ORVIK_FAULT_POINT");
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(eventually([&] { return !standin->scanning_acks().empty(); }, 30s))
      << program.client().call_json("GET", "/local/scanner/state").dump();
  const json ack = standin->scanning_acks().front();
  EXPECT_EQ(ack["box"], kBox);
  EXPECT_EQ(ack["kind"], "print");
  EXPECT_EQ(ack["body"]["status"], c.ack);
  if (c.ack == "spooled") {
    EXPECT_GE(ack["body"]["spool_id"].get<std::int64_t>(), 1);
  }

  // Later sweeps print nothing more: two more rounds of the session's status.
  const std::string status_path = "/api/scanning/sessions/" + kSession;
  const std::size_t asked = standin->bearer_tokens("GET", status_path).size();
  ASSERT_TRUE(eventually(
      [&] { return standin->bearer_tokens("GET", status_path).size() >= asked + 2; }, 30s));
  if (printer == Printer::kCups && c.prints == 1) {
    ASSERT_TRUE(CupsRig::shared().wait_for_jobs(CupsRig::kZebra203, 1, 30s));
  }
  const int prints = counter.prints();
  EXPECT_EQ(prints, c.prints) << before_restart << " before the restart";
  for (const json& later : standin->scanning_acks()) {
    EXPECT_EQ(later["body"]["status"], c.ack) << later.dump();
  }
  const json shown = program.client().call_json("GET", "/local/scanner/state")["print_uncertain"];
  const json expected = c.shown.empty() ? json::array()
                                        : json::array({{{"box", kBox}, {"state", c.shown}}});
  EXPECT_EQ(shown, expected);

  program.program().terminate();
  EXPECT_EQ(program.program().wait_for_exit(30s), 0);
}

std::string case_name(const ::testing::TestParamInfo<LabelCrashTest::ParamType>& info) {
  const auto& [printer, c] = info.param;
  std::string fault(c.fault.substr(c.fault.find(':') + 1));
  fault[0] = static_cast<char>(std::toupper(fault[0]));
  return fmt::format("{}DiesAt{}", printer == Printer::kCups ? "Cups" : "TestPrinter", fault);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, LabelCrashTest,
                         ::testing::Combine(::testing::Values(Printer::kTestPrinter,
                                                              Printer::kCups),
                                            ::testing::ValuesIn(kCases)),
                         case_name);

}  // namespace
}  // namespace orvik
