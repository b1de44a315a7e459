/*
 * Runs a private CUPS scheduler inside a temporary folder. The constructor writes cupsd's two
 * configuration files, starts cupsd in the foreground, and waits for its unix socket. It then
 * makes the queues with lpadmin, and the queues' socket devices point at TCP sinks held in State.
 * started() is true only when cupsd came up and every queue was made. The query methods read the
 * sinks or the log files under the folder, and the destructor stops cupsd.
 */
#include "support/cups_rig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "common/files.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/processes.hpp"
#include "support/background_program.hpp"
#include "support/posix/tcp_sink.hpp"

namespace orvik::testing {
namespace fs = std::filesystem;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
}

}  // namespace

// root is declared first, so it is destroyed after the sinks and cupsd's handle. The transparent
// std::less<> lets sinks be found by string_view without building a string.
struct CupsRig::State {
  TempDir root;
  fs::path socket;
  std::unique_ptr<BackgroundProgram> cupsd;
  std::map<std::string, std::unique_ptr<TcpSink>, std::less<>> sinks;
  bool started = false;

  std::string server_root() const { return root.path().string(); }

  // Runs lpadmin against this scheduler; a test failure when it fails.
  bool lpadmin(const std::vector<std::string>& arguments) const {
    const auto result = platform::Processes::system().run(
        {.program = kLpadmin,
         .arguments = arguments,
         .environment_overrides = {{"CUPS_SERVER", socket.string()}}});
    if (!result || result->exit_code != 0) {
      // The failing queue is named by the first two arguments ("-p" and the queue name); at()
      // throws when fewer than two are given.
      ADD_FAILURE() << "lpadmin " << arguments.front() << " " << arguments.at(1) << ": "
                    << (result ? result->standard_error : result.error());
      return false;
    }
    return true;
  }
};

std::optional<std::string> CupsRig::skip_reason() {
  if (running_as_root()) return std::nullopt;
  return "the CUPS tests start a scheduler of their own (cupsd), which runs as root only; run them "
         "as root";
}

CupsRig& CupsRig::shared() {
  // A function-local static is built on the first call, with thread-safe initialization, and
  // destroyed at process exit, which is when its destructor stops cupsd.
  static CupsRig rig;  // lives to the end of the process, cupsd with it
  return rig;
}

CupsRig::CupsRig() : state_(std::make_unique<State>()) {
  State& s = *state_;
  const fs::path root = s.root.path();
  // Filters and back-ends run as the lp user and must reach the spool below this folder.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* folder : {"spool", "cache", "state", "temp", "log"}) {
    // Every folder named in cups-files.conf must exist before cupsd reads it.
    fs::create_directories(root / folder);
  }
  s.socket = root / "cups.sock";
  // Every CUPS client of this process, the program's spooler among them, finds this scheduler the
  // ordinary way. The CUPS client library reads the variable at a thread's first call, so it is
  // set before any.
  ::setenv("CUPS_SERVER", s.socket.c_str(), 1);
  write_text(root / "cupsd.conf",
             "LogLevel info\n"
             "AccessLogLevel all\n"
             "Listen " + s.socket.string() + "\n"
             "Browsing No\n"
             "WebInterface No\n"
             "DefaultAuthType None\n"
             "Printcap " + (root / "printcap").string() + "\n"
             "<Policy default>\n"
             "  <Limit All>\n"
             "    Order deny,allow\n"
             "  </Limit>\n"
             "</Policy>\n");
  // ServerRoot is the temporary folder, so the PPDs that lpadmin creates land in root/ppd.
  // FileDevice Yes permits the file: device of the zebra-file queue.
  write_text(root / "cups-files.conf",
             "ServerRoot " + s.server_root() + "\n"
             "RequestRoot " + (root / "spool").string() + "\n"
             "CacheDir " + (root / "cache").string() + "\n"
             "StateDir " + (root / "state").string() + "\n"
             "TempDir " + (root / "temp").string() + "\n"
             "ErrorLog " + (root / "log" / "error_log").string() + "\n"
             "AccessLog " + (root / "log" / "access_log").string() + "\n"
             "PageLog " + (root / "log" / "page_log").string() + "\n"
             "FileDevice Yes\n");
  // -f keeps cupsd in the foreground, so the handle tracks cupsd itself; -c and -s name the two
  // files written above.
  s.cupsd = std::make_unique<BackgroundProgram>(
      kCupsd,
      std::vector<std::string>{"-f", "-c", (root / "cupsd.conf").string(), "-s",
                               (root / "cups-files.conf").string()},
      std::map<std::string, std::string>{}, std::vector<std::string>{}, root / "log" / "cupsd.out");
  // cupsd creates the socket file once it listens; it is polled every 20 ms for up to 30 s. On
  // timeout no sinks or queues exist and started stays false, so received() is empty and
  // wait_for_jobs() is false.
  if (!eventually([&] { return fs::exists(s.socket); }, kStartLimit)) {
    ADD_FAILURE() << "cupsd did not start:\n" << log_tail();
    return;
  }

  // Each queue that prints over the network gets one sink; zebra-file writes to a file and has
  // none.
  for (const auto queue : {kZebra203, kZebra300, kZebra600, kOffice}) {
    s.sinks.emplace(std::string(queue), std::make_unique<TcpSink>());
  }
  const auto device = [&](std::string_view queue) {
    return "socket://127.0.0.1:" + std::to_string(s.sinks.find(queue)->second->port());
  };
  // Making a queue from a driver file takes the scheduler a second or two, so the office queue is
  // made beside the first Zebra queue. The other Zebra queues copy the first one's driver
  // description and change its default resolution only, as lpadmin -o does.
  auto office = platform::Processes::system().start(
      {.process = {.program = kLpadmin,
                   .arguments = {"-p", std::string(kOffice), "-E", "-v", device(kOffice), "-m",
                                 "drv:///sample.drv/generpcl.ppd"},
                   .environment_overrides = {{"CUPS_SERVER", s.socket.string()}}},
       .output = platform::ChildOutput::file,
       .output_file = root / "log" / "lpadmin-office.out"});
  const std::string zebra(kZebra203);
  // This file exists only after the first lpadmin call below has made zebra-203, which is why the
  // queues are made in that order.
  const fs::path zebra_ppd = root / "ppd" / (zebra + ".ppd");
  // && short-circuits, so the first failed lpadmin skips the rest and started records whether all
  // four succeeded.
  s.started =
      s.lpadmin({"-p", zebra, "-E", "-v", device(kZebra203), "-m", "drv:///sample.drv/zebra.ppd"}) &&
      s.lpadmin({"-p", std::string(kZebra300), "-E", "-v", device(kZebra300), "-P",
                 zebra_ppd.string(), "-o", "Resolution=300dpi"}) &&
      s.lpadmin({"-p", std::string(kZebra600), "-E", "-v", device(kZebra600), "-P",
                 zebra_ppd.string(), "-o", "Resolution=600dpi"}) &&
      s.lpadmin({"-p", std::string(kZebraToFile), "-E", "-v",
                 "file://" + (root / "virtual-output.zpl").string(), "-P", zebra_ppd.string()});
  // A failed start or a run past 30 s yields nullopt, which compares unequal to 0, so both count
  // as a failure just as a nonzero exit does.
  const auto office_end = office ? (*office)->wait_for(kStartLimit) : std::nullopt;
  if (office_end != 0) {
    ADD_FAILURE() << "lpadmin " << kOffice << ": "
                  << (office ? read_file(root / "log" / "lpadmin-office.out").value_or("")
                             : office.error());
    s.started = false;
  }
}

CupsRig::~CupsRig() {
  if (state_->cupsd) {
    // SIGTERM lets cupsd shut down in order. If it still runs after 10 s, the handle's destructor
    // kills it.
    state_->cupsd->terminate();
    (void)state_->cupsd->wait_for_exit(std::chrono::seconds(10));
  }
}

const fs::path& CupsRig::socket() const { return state_->socket; }

bool CupsRig::started() const { return state_->started; }

std::vector<std::string> CupsRig::received(std::string_view queue) const {
  const auto sink = state_->sinks.find(queue);
  // An unknown queue, zebra-file among them, yields no jobs.
  return sink == state_->sinks.end() ? std::vector<std::string>{} : sink->second->received();
}

bool CupsRig::wait_for_jobs(std::string_view queue, std::size_t count,
                            std::chrono::milliseconds limit) const {
  const auto sink = state_->sinks.find(queue);
  // For an unknown queue this returns false at once, without waiting.
  return sink != state_->sinks.end() && sink->second->wait_for(count, limit);
}

std::size_t CupsRig::logged_requests(std::string_view text) const {
  const std::string log = read_file(state_->root.path() / "log" / "access_log").value_or("");
  std::size_t count = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" in "aaa"
  // counts 2. A missing log counts 0.
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

std::string CupsRig::log_tail() const {
  constexpr std::size_t kTail = 4000;
  const std::string log =
      read_file(state_->root.path() / "log" / "error_log").value_or("(no scheduler log)");
  // A 10000-byte log yields bytes 6000 onward, which may begin mid-line.
  return log.size() > kTail ? log.substr(log.size() - kTail) : log;
}

}  // namespace orvik::testing
