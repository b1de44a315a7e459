// Readings an earlier run left pending go out at the next start on their own: the real start-up
// sequence on a fake machine whose window never asks the scanner anything, in front of the
// stand-in backend with the test certificate store, its login resumed from the remembered
// certificate.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/machine_identity.hpp"
#include "app/startup.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "config/directories.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/fake_user_data_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "scanner/fernet.hpp"
#include "scanner/identity.hpp"
#include "scanner/outbox.hpp"
#include "scanner/store.hpp"
#include "session/session_state.hpp"
#include "support/background_program.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_certs;

constexpr std::int64_t kCabinet = 101;  // one of the certificate login's cabinets
const std::string kSession = "4e57a470000000000000000000000001";

TEST(ScannerRestartTest, ReadingsLeftPendingGoOutAtTheNextStartWithoutTheWindow) {
  auto standin = testing::Standin::start({.signing_ca = test_certs().signing_ca()});
  ASSERT_TRUE(standin.has_value()) << standin.error();
  (void)(*standin)->set_scanning_session({{"cabinet_id", kCabinet}, {"session_id", kSession}});
  // The certificate store is the test certificates' folder; the remembered login below names the
  // "ec-valid" certificate by its thumbprint, so the program can resume that login at start.
  const auto certificates = platform::make_folder_certificate_store(test_certs().store());
  const std::string thumbprint = test_certs().get("ec-valid").thumbprint;

  testing::TempDir home;
  testing::FakeEnvironment environment;
  // LOCALAPPDATA points at the temporary home, so the profile directory the program derives, and
  // the one computed below from the same environment and paths, lie inside it.
  environment.set("LOCALAPPDATA", home.path().string());
  testing::FakePaths paths;
  paths.executable = home / "bin" / "orvik-assistant";
  testing::FakeMachineSource machine;
  machine.installation = "machine-guid";
  testing::FakeBrowserDiscovery browsers;
  browsers.browsers = {"/usr/bin/chromium"};
  // The window opens and stays open until the test ends the program; it asks nothing.
  browsers.script_probes({std::vector<int>{}, std::vector<int>{4242}}, std::vector<int>{4242});
  testing::FakeUserOutput output;
  testing::FakeProcesses processes;
  testing::FakeUserDataProtection protection("operator");

  // What the last run left: its login remembered, and two scans of that login in the store.
  const auto profile = config::profile_directory(environment, paths);
  std::filesystem::create_directories(profile);
  // The remembered file holds the thumbprint and contour, and the identity below is computed from
  // the same thumbprint, the same contour and the machine id derived from the same fake machine
  // and environment.
  ASSERT_TRUE(
      write_file(profile / session::kRememberedFileName, thumbprint + " sandbox").has_value());
  const auto machine_id = app::machine_identity(machine, environment);
  ASSERT_TRUE(machine_id.has_value());
  const auto identity = scanner::compute_identity({{"connected", true},
                                                   {"contour", "sandbox"},
                                                   {"machine_id", *machine_id},
                                                   {"thumbprint", thumbprint}});
  ASSERT_TRUE(identity.has_value());
  {
    // The store is made and filled inside this block, so the key and the block's values are gone
    // before the program starts on the same folder.
    auto key = scanner::init_store(profile / "scanner", protection);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    const scanner::ScanSession session{.id = kSession, .identity = *identity, .cabinet = kCabinet};
    // The two codes differ only in their last character, which also ends each reading id:
    // "00000000000" plus "1" gives the 12-digit last group "000000000001".
    for (const std::string code : {"0104600000000017215LEFT1", "0104600000000017215LEFT2"}) {
      const std::string hash = sha256_hex(code);
      const std::string token = scanner::fernet_encrypt(*key, code, 1'750'000'000);
      const std::string id = "4e57a470-0000-4000-8000-00000000000" + code.substr(code.size() - 1);
      ASSERT_TRUE(scanner::insert_scan(profile / "scanner" / scanner::kDatabaseFileName, session,
                                       {.reading_id = id, .content_hash = hash, .token = token})
                      .has_value());
    }
  }

  const app::StartupPlatform platform{.environment = environment,
                                      .paths = paths,
                                      .machine = machine,
                                      .browsers = browsers,
                                      .output = output,
                                      .processes = processes,
                                      .file_locks = platform::FileLocks::system(),
                                      .window_watch_interval = 50ms,
                                      .certificate_store = certificates.get(),
                                      .protection = &protection};
  std::stop_source stop;
  int exit_code = -1;
  // app::run runs on its own thread until the stop source fires; exit_code is read only after
  // join, so the thread's write is seen.
  std::jthread program([&] {
    const std::vector<std::string> arguments = {(*standin)->origin()};
    exit_code = app::run(arguments, platform, stop.get_token());
  });

  json scans;
  const bool delivered = testing::eventually(
      [&] {
        scans = (*standin)->scanning_scans();
        return scans.size() >= 2;
      },
      60s);
  // The program is stopped and joined before any ASSERT can return early. The jthread's own
  // destructor would request a stop on a different token than the one app::run watches, so its
  // join could wait forever.
  stop.request_stop();
  program.join();
  EXPECT_EQ(exit_code, app::kExitSuccess);
  ASSERT_TRUE(delivered) << scans.dump();
  // Exactly two means neither pending scan was delivered twice.
  ASSERT_EQ(scans.size(), 2U) << scans.dump();
  for (const json& scan : scans) {
    EXPECT_EQ(scan["answer"], "accepted") << scan.dump();
    EXPECT_EQ(scan["session_id"], kSession);
    EXPECT_EQ(scan["credential"].value("thumbprint", ""), thumbprint) << scan.dump();
  }
  EXPECT_EQ(scans[0]["code"], "0104600000000017215LEFT1") << "in the order they were taken";
}

}  // namespace
}  // namespace orvik
