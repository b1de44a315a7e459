// What the allowed-organisations list is on POSIX file systems only: a symbolic link or a FIFO in
// its place is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "config/settings.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/processes.hpp"

namespace orvik::config {
namespace {

using orvik::testing::TempDir;

TEST(SettingsPosixTest, AllowedOrganisationsRefusesALink) {
  TempDir program;
  const auto target = program.write("real.json", "[\"7701234567\"]");
  std::filesystem::create_symlink(target, program / "allowed-inns.json");
  const auto linked = allowed_organisations(program.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), kAllowedListDamaged);
}

// A FIFO would block the reader until some writer opened it: the list is refused unread. Should
// the read block after all, the test opens the FIFO for writing itself, so the reader ends and the
// test fails instead of hanging.
TEST(SettingsPosixTest, AllowedOrganisationsRefusesAFifoWithoutWaiting) {
  TempDir program;
  const std::filesystem::path fifo = program / "allowed-inns.json";
  const auto made =
      platform::Processes::system().run({.program = "mkfifo", .arguments = {fifo.string()}});
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->exit_code, 0) << made->standard_error;
  auto list = std::async(std::launch::async, [&] { return allowed_organisations(program.path()); });
  if (list.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::ofstream release(fifo);
    FAIL() << "allowed_organisations waited on the FIFO";
  }
  const auto result = list.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kAllowedListDamaged);
}

}  // namespace
}  // namespace orvik::config
