// The trace log as a real process writes it.

#include <gtest/gtest.h>

#include <regex>

#include "common/files.hpp"
#include "support/programs.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik {
namespace {

using testing::run_program;
using testing::TempDir;

// Runs a trace probe program with ORVIK_TRACE_FILE set and checks what it leaves on disk. The
// tests cover the line format and its thread name, re-creating a file that is deleted between
// lines, and writing nothing for a relative, unreachable or empty path. The probe's path comes
// from a build macro.
const std::filesystem::path kProbe = ORVIK_HELPER_ORVIK_TRACE_PROBE;

TEST(TraceFileTest, LinesNameTheirThreads) {
  TempDir dir;
  const auto file = dir / "trace.log";
  const auto result =
      run_program(kProbe, {"first", "@orvik-gate-request:gate GET /api/cabinets", "@:resume"},
                  {{"ORVIK_TRACE_FILE", file.string()}});
  ASSERT_EQ(result.exit_code, 0);
  const std::string text = read_file(file).value_or("");
  // Each line is the seconds right-aligned with three decimals, the thread in brackets, and then
  // the message. The first line is traced almost at once, so it reads "0.00" followed by one more
  // digit.
  const std::regex expected(
      "    0\\.00\\d \\[main\\] first\n"
      " {3,4}\\d+\\.\\d{3} \\[orvik-gate-request\\] gate GET /api/cabinets\n"
      " {3,4}\\d+\\.\\d{3} \\[-\\] resume\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(TraceFileTest, DeletedFileIsCreatedAgain) {
  TempDir dir;
  const auto file = dir / "trace.log";
  const auto result =
      run_program(kProbe, {"one", "!remove", "two"}, {{"ORVIK_TRACE_FILE", file.string()}});
  ASSERT_EQ(result.exit_code, 0);
  const std::string text = read_file(file).value_or("");
  EXPECT_EQ(text.find("one"), std::string::npos) << text;
  EXPECT_NE(text.find("[main] two\n"), std::string::npos) << text;
}

TEST(TraceFileTest, NoTraceForARelativeOrUnreachablePath) {
  TempDir dir;
  const struct {
    std::string_view name;
    std::string value;
  } cases[] = {
      {"relative name", "trace.log"},
      {"missing folder", (dir / "missing" / "trace.log").string()},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // The working directory is dir, so a relative name would land there. An empty dir afterwards
    // shows that no file was created.
    const auto result = run_program(kProbe, {"line"}, {{"ORVIK_TRACE_FILE", c.value}}, {},
                                    /*working_directory=*/dir.path());
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
  }
}

}  // namespace
}  // namespace orvik
