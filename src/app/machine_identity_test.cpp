/*
 * Checks the identity derivation against a hash computed outside the program. It also checks
 * repeatability, distinct values for distinct sources, the 64-character lower-case hexadecimal
 * form, and the fallback order that ends in an error.
 */
#include "app/machine_identity.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_platform.hpp"

namespace orvik::app {
namespace {

using orvik::testing::FakeEnvironment;
using orvik::testing::FakeMachineSource;

TEST(MachineIdentityTest, DerivedFromTheFirstAvailableSource) {
  FakeEnvironment environment;
  FakeMachineSource source;
  // With both sources set, only the installation id is hashed and the computer name plays no part.
  source.installation = "5f0c2b7e8d3a4c1f9e6b2a7d4c8e1f03";
  source.computer = "WS-01";
  // echo -n 'orvik-device-v1:5f0c2b7e8d3a4c1f9e6b2a7d4c8e1f03' | sha256sum
  EXPECT_EQ(machine_identity(source, environment).value(),
            "f8e88bd1d26578ead5cde08e43b2f9028b4181a25c1ad79a50638e4caf84b572");
}

TEST(MachineIdentityTest, StableAndDistinct) {
  FakeEnvironment environment;
  FakeMachineSource first, second, same_name_only;
  first.installation = "guid-one";
  second.installation = "guid-two";
  // Both share a computer name, yet their identities differ because their installation ids differ.
  first.computer = second.computer = "WS-01";
  same_name_only.computer = "WS-01";

  const auto a = machine_identity(first, environment).value();
  EXPECT_EQ(a, machine_identity(first, environment).value());
  EXPECT_NE(a, machine_identity(second, environment).value());
  // same_name_only hashes the computer name, so it differs from first, whose installation id takes
  // precedence over the same name.
  EXPECT_NE(a, machine_identity(same_name_only, environment).value());
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MachineIdentityTest, FallsBackToTheComputerNameThenFails) {
  FakeEnvironment environment;
  FakeMachineSource source;
  // An empty installation id falls back to the computer name, so the result equals that of a
  // source holding only the name.
  source.installation = "";
  source.computer = "WS-01";
  FakeMachineSource named;
  named.computer = "WS-01";
  EXPECT_EQ(machine_identity(source, environment).value(),
            machine_identity(named, environment).value());

  // With no computer name either, no source is left and the call fails with
  // kMachineIdentityUnavailable.
  source.computer = std::nullopt;
  const auto missing = machine_identity(source, environment);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kMachineIdentityUnavailable);
}

}  // namespace
}  // namespace orvik::app
