/*
 * Tests the Linux installed-software reader against a fake machine built inside a temporary
 * folder. Each test writes unit files, links, control-group folders or a dpkg status file. It then
 * builds a reader over them through make_installed_software and compares the lists that come back.
 * One test reads the real system and checks only that any failure comes with a reason.
 */
#include "platform/posix/installed_software_posix.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using orvik::testing::TempDir;

// A machine's unit folders, control groups and package database under one temporary folder.
struct Machine {
  // Declared before sources because members initialise in declaration order, and sources builds
  // its paths from this folder.
  TempDir root;
  // The order etc, run, lib gives etc the highest precedence, which the shadowed unit relies on.
  SoftwareSources sources{.unit_folders = {root / "etc", root / "run", root / "lib"},
                          .control_group_folders = {root / "cgroup"},
                          .package_status = root / "dpkg" / "status"};

  std::unique_ptr<InstalledSoftware> software() const { return make_installed_software(sources); }
};

TEST(InstalledSoftwarePosixTest, ServicesComeFromUnitFilesWithTheirDescriptionAndStartMode) {
  Machine machine;
  machine.root.write("lib/esm.service",
                     "# comment\n[Unit]\nDescription = ESM agent \n\n[Service]\n"
                     "ExecStart=/opt/esm/agent\n[Install]\nWantedBy=multi-user.target\n");
  machine.root.write(
      "lib/atol-grpc.service",
      "[Unit]\nDescription=АТОЛ: gRPC сервер\n[Install]\nWantedBy=multi-user.target\n");
  machine.root.write("lib/static.service", "[Unit]\nDescription=Static\n[Service]\nType=oneshot\n");
  machine.root.write("lib/masked.service", "[Unit]\nDescription=Masked in lib\n");
  machine.root.write("lib/shadowed.service", "[Unit]\nDescription=Packaged\n");
  machine.root.write("etc/shadowed.service", "[Unit]\nDescription=Local\n");
  machine.root.write("lib/empty.service", "");
  machine.root.write("lib/note.txt", "[Unit]\nDescription=Not a unit\n");
  machine.root.write("lib/sockets.socket", "[Unit]\nDescription=Not a service\n");
  fs::create_directories(machine.root / "etc" / "multi-user.target.wants");
  fs::create_symlink(machine.root / "lib" / "esm.service",
                     machine.root / "etc" / "multi-user.target.wants" / "esm.service");
  // The link in etc to /dev/null outranks lib/masked.service, so that file's description is never
  // read.
  fs::create_symlink("/dev/null", machine.root / "etc" / "masked.service");
  // The only control-group entry, so this one unit is running and every other unit is stopped.
  fs::create_directories(machine.root / "cgroup" / "esm.service");

  const auto services = machine.software()->services();
  ASSERT_TRUE(services.has_value()) << services.error();
  // In name order: the unit with WantedBy but no link is disabled; the empty file and the
  // /dev/null link are masked with no description; the unit linked from etc's
  // multi-user.target.wants with a control group is enabled and running; etc's copy hides lib's
  // shadowed unit and, lacking [Install], is static; the .txt and .socket files are ignored.
  const std::vector<InstalledService> expected = {
      {"atol-grpc", "АТОЛ: gRPC сервер", "stopped", "disabled"},
      {"empty", "", "stopped", "masked"},
      {"esm", "ESM agent", "running", "enabled"},
      {"masked", "", "stopped", "masked"},
      {"shadowed", "Local", "stopped", "static"},
      {"static", "Static", "stopped", "static"},
  };
  EXPECT_EQ(*services, expected);
}

TEST(InstalledSoftwarePosixTest, WithoutControlGroupsTheStateIsUnknownAndMissingFoldersAreNoError) {
  Machine machine;
  // No control-group folder is made, so the state is unknown; the etc and lib folders are missing
  // and are simply skipped.
  machine.root.write("run/esm.service", "[Unit]\nDescription=ESM\n");
  const auto services = machine.software()->services();
  ASSERT_TRUE(services.has_value()) << services.error();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].state, "unknown");

  // A machine with no folders at all gives an empty list, not an error.
  Machine bare;
  const auto none = bare.software()->services();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(InstalledSoftwarePosixTest, AUnitFolderThatCannotBeListedIsAnError) {
  Machine machine;
  // etc exists as a file, so listing it fails and the whole call returns an error.
  machine.root.write("etc", "a file where a folder belongs");
  EXPECT_FALSE(machine.software()->services().has_value());
}

TEST(InstalledSoftwarePosixTest, ProgramsAreTheInstalledPackagesOfTheStatusDatabase) {
  Machine machine;
  // Four paragraphs. The first is installed, and its indented lines, including one that looks like
  // a Package field, are continuations. The second is in config-files state and is left out. The
  // third is only unpacked yet is listed. The fourth ends the file without a newline and has no
  // maintainer or description.
  machine.root.write("dpkg/status",
                     "Package: bash\n"
                     "Status: install ok installed\n"
                     "Maintainer: Matthias Klose <doko@debian.org>\n"
                     "Version: 5.2.15-2+b2\n"
                     "Description: GNU Bourne Again SHell\n"
                     " Bash is an sh-compatible command language interpreter.\n"
                     " Package: not-a-field\n"
                     "\n"
                     "Package: atol-driver\n"
                     "Status: deinstall ok config-files\n"
                     "Version: 10.9\n"
                     "\n"
                     "Package: esm-agent\n"
                     "Status: install ok unpacked\n"
                     "Version: 2.1\n"
                     "Maintainer: Оператор <esm@example.ru>\n"
                     "Description: Единый сервисный модуль\n"
                     "\n\n"
                     "Package: last\n"
                     "Status: install ok installed\n"
                     "Version: 1");
  const ProgramList programs = machine.software()->programs();
  EXPECT_EQ(programs.error, "");
  const std::vector<InstalledProgram> expected = {
      {"bash", "5.2.15-2+b2", "Matthias Klose <doko@debian.org>", "GNU Bourne Again SHell"},
      {"esm-agent", "2.1", "Оператор <esm@example.ru>", "Единый сервисный модуль"},
      {"last", "1", "", ""},
  };
  EXPECT_EQ(programs.programs, expected);
}

TEST(InstalledSoftwarePosixTest, AMissingStatusDatabaseIsAnError) {
  Machine machine;
  const ProgramList programs = machine.software()->programs();
  EXPECT_TRUE(programs.programs.empty());
  // The error names the missing file, whose path ends in "status".
  EXPECT_NE(programs.error.find("status"), std::string::npos) << programs.error;
}

TEST(InstalledSoftwarePosixTest, TheSystemsListsAreLinuxs) {
  const InstalledSoftware& system = InstalledSoftware::system();
  EXPECT_EQ(system.platform_name(), "Linux");
  // Whatever this machine has, the reading succeeds or says why; it never changes anything.
  const auto services = system.services();
  // The real system may lack the folders or forbid reading them, so only a failure that gives no
  // reason fails the test.
  if (!services) {
    EXPECT_FALSE(services.error().empty());
  }
}

}  // namespace
}  // namespace orvik::platform
