// One running instance per profile: a second start hands over to the first, which opens one more
// window; a lock holder that does not answer, or a missing port file, is reported; the lock dies
// with its process.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/files.hpp"
#include "instance_win/instance.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/file_lock.hpp"
#include "support/background_program.hpp"
#include "support/installation.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::ip::tcp;
using testing::BackgroundProgram;
using testing::eventually;
using testing::Installation;
using namespace std::chrono_literals;

// The exact standard error expected when a second start finds the lock held but gets no answer:
// the instance constant plus one line feed, compared whole.
const std::string kUnresponsive = std::string(instance::kInstanceUnresponsive) + "\n";

// A first instance whose fake window is open.
struct RunningInstance {
  // Declared before `first`, so it is built before the program that uses its paths and is
  // destroyed after that program.
  Installation installation;
  std::unique_ptr<BackgroundProgram> first;

  RunningInstance() {
    // The backend is served before the first instance starts; every test in this file passes the
    // same 40-character argument.
    installation.serve_backend(std::string(40, 'k'));
    // Starts the first instance with no arguments, the installation's environment and "DISPLAY" as
    // the extra name list, and sends its output to "first-output" so a failure can be read
    // afterwards.
    first = std::make_unique<BackgroundProgram>(
        installation.program, std::vector<std::string>{}, installation.environment,
        std::vector<std::string>{"DISPLAY"}, installation.dir / "first-output");
    // EXPECT rather than ASSERT, because ASSERT cannot return from a constructor. If no window
    // appears within 10 s, the failure is recorded and each test then fails on its own checks.
    EXPECT_TRUE(eventually([&] { return installation.windows().size() == 1; }, 10s));
  }
  // Splits instance.port at the first space: the digits before it become the port and the rest
  // becomes the token. For example, "40123 " followed by 32 characters yields 40123 and that
  // 32-character token. A missing file reads as "", and std::stoi then throws
  // std::invalid_argument.
  [[nodiscard]] std::pair<std::uint16_t, std::string> port_and_token() const {
    const std::string text = read_file(installation.profile() / "instance.port").value_or("");
    const std::size_t blank = text.find(' ');
    return {static_cast<std::uint16_t>(std::stoi(text.substr(0, blank))), text.substr(blank + 1)};
  }
};

// Sends `request` to the listener and returns everything it answers before closing.
std::string ask_listener(std::uint16_t port, const std::string& request) {
  // Each call gets a fresh io_context. Only blocking operations are used, so the context is never
  // run.
  net::io_context context;
  tcp::socket socket(context);
  // This connect overload has no error_code, so a refused connection throws and the test fails
  // there.
  socket.connect({net::ip::address_v4::loopback(), port});
  net::write(socket, net::buffer(request));
  std::string answer;
  boost::system::error_code error;
  // Reads until the peer closes. The error is captured, so the end-of-file that ends every
  // exchange does not throw, and everything received before the close is returned.
  net::read(socket, net::dynamic_buffer(answer), error);
  return answer;
}

TEST(InstanceGuardTest, SecondStartOpensAnotherWindowInTheFirst) {
  RunningInstance running;
  // Only the token's length is checked here; the port is not used.
  const auto [port, token] = running.port_and_token();
  EXPECT_EQ(token.size(), 32u);

  const auto second = running.installation.run({});
  EXPECT_EQ(second.exit_code, 0) << second.standard_error;
  EXPECT_EQ(second.standard_error, "");
  // ASSERT so that the indexing below never runs on fewer than two window records.
  ASSERT_TRUE(eventually([&] { return running.installation.windows().size() == 2; }, 10s));
  const auto windows = running.installation.windows();
  // Each record's first entry must differ between the two windows, while every later entry must
  // match.
  EXPECT_NE(windows[0][0], windows[1][0]) << "each window gets its own launch ticket";
  EXPECT_EQ(std::vector(windows[0].begin() + 1, windows[0].end()),
            std::vector(windows[1].begin() + 1, windows[1].end()));

  // Both windows close: the first instance ends normally.
  running.installation.close_windows();
  // The first instance must exit with code 0 within 30 s once both windows are closed.
  EXPECT_EQ(running.first->wait_for_exit(30s), 0);
}

TEST(InstanceGuardTest, ListenerAnswersOnlyTheExactRequest) {
  RunningInstance running;
  const auto [port, token] = running.port_and_token();
  // Each refused request differs from the accepted "open <token>\n" in one respect. Each must get
  // no bytes back and open no window.
  const struct {
    std::string_view name;
    std::string request;
  } refused[] = {
      {"wrong token of the right length", "open " + std::string(token.size(), '0') + "\n"},
      {"token without line feed", "open " + token},
      {"token with extra byte", "open " + token + "x\n"},
      {"other verb", "OPEN " + token + "\n"},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    // Connects and reads without writing anything. The listener's own time limit, not a malformed
    // request, is then what ends the connection.
    if (c.request.empty()) {
      // Nothing sent: the listener gives up after its read limit and closes.
      net::io_context context;
      tcp::socket socket(context);
      socket.connect({net::ip::address_v4::loopback(), port});
      std::string answer;
      boost::system::error_code error;
      net::read(socket, net::dynamic_buffer(answer), error);
      EXPECT_EQ(answer, "") << c.name;
      continue;
    }
    EXPECT_EQ(ask_listener(port, c.request), "") << c.name;
  }
  // Checked after every refused request, so none of them opened a window.
  EXPECT_EQ(running.installation.windows().size(), 1u);
  // Only the exact form gets "ok\n", and the window count then rises to two.
  EXPECT_EQ(ask_listener(port, "open " + token + "\n"), "ok\n");
  EXPECT_TRUE(eventually([&] { return running.installation.windows().size() == 2; }, 10s));
}

TEST(InstanceGuardTest, MissingPortFileIsReportedAtOnce) {
  RunningInstance running;
  // The first instance still holds the lock; only the file that tells others how to reach it is
  // gone.
  fs::remove(running.installation.profile() / "instance.port");
  const auto second = running.installation.run({});
  // Exit code 1 with the unresponsive message, and no window opened in the first instance.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error, kUnresponsive);
  EXPECT_EQ(running.installation.windows().size(), 1u);
}

TEST(InstanceGuardTest, LockIsFreeOnceTheFirstInstanceIsKilled) {
  RunningInstance running;
  // Kills the first instance without a normal shutdown. The next start succeeds only if the lock
  // is released when the process ends.
  running.first->kill();
  running.installation.close_windows();
  // The old window has gone before "close" goes, or it would stay open beside the next one.
  ASSERT_TRUE(eventually(
      [&] {
        const auto windows =
            platform::BrowserDiscovery::system().window_processes(running.installation.webview());
        return windows && windows->empty();
      },
      10s));
  // Removes the "close" file left by close_windows, so the next instance's window is not shut as
  // soon as it opens.
  fs::remove(running.installation.browser.parent_path() / "close");
  BackgroundProgram next(running.installation.program, {}, running.installation.environment,
                         {"DISPLAY"}, running.installation.dir / "next-output");
  // Two records: the killed instance's window plus the new one. On failure, the new instance's
  // output is printed.
  EXPECT_TRUE(eventually([&] { return running.installation.windows().size() == 2; }, 10s))
      << read_file(running.installation.dir / "next-output").value_or("");
  running.installation.close_windows();
  EXPECT_EQ(next.wait_for_exit(30s), 0);
}

TEST(InstanceGuardTest, StaleDebuggingPortFileGoesOnlyWhenNoBrowserRuns) {
  Installation installation;
  installation.serve_backend(std::string(40, 'k'));
  const fs::path port_file = installation.webview() / "DevToolsActivePort";
  // Written before any instance or browser runs, so this file is a leftover that the first start
  // must remove.
  installation.dir.write("home/orvik-chat/webview/DevToolsActivePort", "1\n/devtools/browser/x");
  BackgroundProgram first(installation.program, {}, installation.environment, {"DISPLAY"},
                          installation.dir / "first-output");
  ASSERT_TRUE(eventually([&] { return installation.windows().size() == 1; }, 10s));
  EXPECT_FALSE(fs::exists(port_file)) << "left behind by an ended browser: removed";

  // A running browser would not write the file again: a second window leaves it alone.
  installation.dir.write("home/orvik-chat/webview/DevToolsActivePort", "2\n/devtools/browser/y");
  // The second start hands over to the first instance while its browser runs, so the rewritten
  // file must survive.
  EXPECT_EQ(installation.run({}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return installation.windows().size() == 2; }, 10s));
  EXPECT_TRUE(fs::exists(port_file));
  installation.close_windows();
  EXPECT_EQ(first.wait_for_exit(30s), 0);
}

TEST(InstanceGuardTest, LockHolderThatNeverAnswersIsReportedAfterTheReadLimit) {
  Installation installation;
  installation.serve_backend(std::string(40, 'k'));
  fs::create_directories(installation.profile());
  // The test process takes the lock itself, so the program sees another holder. `held` keeps the
  // lock until the test ends.
  auto held =
      platform::FileLocks::system().try_lock_exclusively(installation.profile() / "instance.lock");
  ASSERT_TRUE(held && held->lock);
  // A listener that takes connections into its backlog and never reads or answers.
  net::io_context context;
  // Port 0 lets the system pick a free port. The acceptor listens but accept is never called and
  // the context never runs, so connections wait in the backlog unanswered.
  tcp::acceptor silent(context, {net::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(
      write_file(installation.profile() / "instance.port",
                 std::to_string(silent.local_endpoint().port()) + " " + std::string(32, 'a')));
  const auto started = std::chrono::steady_clock::now();
  const auto second = installation.run({});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error, kUnresponsive);
  // At least 15 s must pass, showing that the program waited out its read limit rather than
  // failing on connect.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  // No window at all, since no instance of the program holds the lock.
  EXPECT_TRUE(installation.windows().empty());
}

}  // namespace
}  // namespace orvik
