/*
 * Tests which file contents the machine source built from given files accepts as a machine id. A
 * rejected file passes the lookup to the next file, and when every file is rejected there is no id
 * at all. Each case writes real files into a fresh temporary folder and reads them back through
 * make_machine_source.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/temp_dir.hpp"
#include "platform/posix/machine_source_files.hpp"

namespace orvik::platform {
namespace {

using orvik::testing::TempDir;

constexpr std::string_view kFirstId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr std::string_view kSecondId = "8F0C2B7E8D3A4C1F9E6B2A7D4C8E1F03";

// The first file holds `first` (absent when nullopt); the second holds kSecondId.
TEST(PosixMachineSourceTest, OnlyAMachineIdIsTakenElseTheNextFile) {
  // One row per case: `first` is the whole content of the higher-priority file, and `expected` is
  // the id the source must report.
  const struct {
    std::string_view name;
    std::optional<std::string> first;
    std::string_view expected;
  } cases[] = {
      {"a machine id", std::string(kFirstId) + "\n", kFirstId},
      {"blanks around it", "  " + std::string(kFirstId) + " \n", kFirstId},
      {"missing file", std::nullopt, kSecondId},
      {"empty file", "", kSecondId},
      {"only a line feed", "\n", kSecondId},
      {"uninitialized", "uninitialized\n", kSecondId},
      {"all zeros", std::string(32, '0') + "\n", kSecondId},
      {"31 digits", std::string(kFirstId.substr(1)) + "\n", kSecondId},
      {"33 digits", std::string(kFirstId) + "0\n", kSecondId},
      {"not hexadecimal", "3d1219c7c4c5404aaa1f6d2a48adfdzz\n", kSecondId},
      {"a UUID with hyphens", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", kSecondId},
      {"two ids", std::string(kFirstId) + "\n" + std::string(kFirstId) + "\n", kSecondId},
  };
  // Each case gets its own TempDir, so a file written for one case never shows up in the next.
  // This matters for the "missing file" case, which writes no first file at all.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.first) dir.write("machine-id", *c.first);
    dir.write("dbus-machine-id", std::string(kSecondId) + "\n");
    // The order of the list is the order of lookup. "two ids" falls through because its trimmed
    // content is 32 + 1 + 32 = 65 characters, not 32. kSecondId's upper-case digits show that
    // those count as a machine id too.
    const auto source = make_machine_source({dir / "machine-id", dir / "dbus-machine-id"});
    EXPECT_EQ(source->installation_id(), std::string(c.expected)) << c.name;
  }
}

// An all-zero file, an empty file and a missing file are each rejected in turn, leaving no id
// rather than an error.
TEST(PosixMachineSourceTest, NoMachineIdAnywhereIsUnavailable) {
  TempDir dir;
  dir.write("machine-id", std::string(32, '0') + "\n");
  dir.write("dbus-machine-id", "");
  const auto source =
      make_machine_source({dir / "machine-id", dir / "dbus-machine-id", dir / "missing"});
  EXPECT_EQ(source->installation_id(), std::nullopt);
}

}  // namespace
}  // namespace orvik::platform
