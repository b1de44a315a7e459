// The program's `--self-test` as a user starts it: the report in the folder it was started from,
// the console lines, the exit code, and nothing else started: not even a thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "support/installation.hpp"
#include "support/programs.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using testing::Installation;
using testing::TempDir;
using testing::test_certs;
namespace fs = std::filesystem;

TEST(AssistantSelfTestTest, ReportsInTheStartingFolderAndStartsNothing) {
  // Every certificate of the store counts, usable or not.
  const std::size_t in_store =
      platform::make_folder_certificate_store(test_certs().store())->inventory().value().size();
  ASSERT_GT(in_store, 2u);
  const struct {
    std::string_view name;
    std::string store;  // ASSISTANT_CERT_STORE; a file stands for a store that cannot be read
    int exit_code;
    std::string certificate_line;
  } cases[] = {
      {"the test store", test_certs().store().string(), 0,
       "сертификатов " + std::to_string(in_store)},
      {"a store that cannot be read", "(a file)", 1,
       "сертификаты: Open: Not a directory (0x80004005)"},
  };
  // Where the machine lets no process trace another (a container without ptrace), strace cannot
  // watch the program and that part of the test is left out, said so.
  const bool can_trace =
      testing::run_program("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).exit_code ==
      0;
  if (!can_trace) std::cout << "strace cannot trace here: the thread count is not checked\n";
  for (const auto& c : cases) {
    Installation installation;
    installation.dir.write("bin/backend.url", "https://backend.example/\n");
    TempDir started_in;
    auto environment = installation.environment;
    environment["ASSISTANT_CERT_STORE"] =
        c.store == "(a file)" ? installation.dir.write("store-file", "").string() : c.store;
    environment["ORVIK_TRACE_FILE"] = (installation.dir / "trace.log").string();
    const std::vector<std::string> removals = {"ASSISTANT_DESKTOP_PROFILE", "ASSISTANT_API_TOKEN"};
    const auto result = testing::run_program(installation.program, {"--self-test"}, environment,
                                             removals, started_in.path());

    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.standard_error;
    EXPECT_EQ(result.standard_output, "https://backend.example\n" + c.certificate_line + "\n")
        << c.name;
    EXPECT_EQ(result.standard_error, "") << c.name;
    const std::string report = read_file(started_in / "remote-self-test.txt").value_or("");
    const std::string head = "https://backend.example\n" + installation.browser.string() + "\n" +
                             c.certificate_line + "\n";
    EXPECT_TRUE(report.starts_with(head)) << c.name << ": " << report;
    EXPECT_TRUE(std::regex_match(
        report.substr(std::min(head.size(), report.size())),
        std::regex("сканирование: модуль готов; принтеров \\d+, последовательных портов \\d+\n")))
        << c.name << ": " << report;

    // No window, no profile (no instance lock, no handover port), no gate.
    EXPECT_TRUE(installation.windows().empty()) << c.name;
    EXPECT_FALSE(fs::exists(installation.profile())) << c.name;
    const std::string trace = read_file(installation.dir / "trace.log").value_or("");
    EXPECT_EQ(trace.find("gate"), std::string::npos) << c.name << ": " << trace;
    EXPECT_EQ(trace.find("orvik-"), std::string::npos) << c.name << ": " << trace;

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer's runtime starts a thread in every program
    // No thread and no process either: strace writes down each one the program makes. (The leak
    // checker of a sanitizer build, which would trace the program itself at its end, stays off.)
    if (!can_trace) continue;
    const fs::path calls = installation.dir / "process-calls.txt";
    auto traced = environment;
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      traced["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    }
    const auto under_strace =
        testing::run_program("/usr/bin/strace",
                             {"-f", "-qq", "-e", "trace=clone,clone3,fork,vfork", "-o",
                              calls.string(), installation.program.string(), "--self-test"},
                             traced, removals, started_in.path());
    EXPECT_EQ(under_strace.exit_code, c.exit_code) << c.name << ": " << under_strace.standard_error;
    EXPECT_EQ(read_file(calls).value_or("(strace wrote nothing)"), "") << c.name;
#endif
  }
}

}  // namespace
}  // namespace orvik
