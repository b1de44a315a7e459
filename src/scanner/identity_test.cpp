/*
 * Checks the exact identity text for a connected status, including an escaped quote and a
 * non-string machine_id. It also checks that every failed login condition gives the same request
 * error.
 */
#include "scanner/identity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvik::scanner {
namespace {

using nlohmann::json;

TEST(WorkstationIdentityTest, OnlyAConnectedCertificateLoginWithAContourHasOne) {
  const json connected{{"connected", true},
                       {"thumbprint", "AB12"},
                       {"contour", "prod"},
                       {"machine_id", "m\"1"}};
  EXPECT_EQ(compute_identity(connected),
            std::string(R"({"contour":"prod","machine_id":"m\"1","thumbprint":"AB12"})"));
  json no_machine = connected;
  // A number is not refused; it only turns machine_id into "" in the text.
  no_machine["machine_id"] = 5;
  EXPECT_EQ(compute_identity(no_machine),
            std::string(R"({"contour":"prod","machine_id":"","thumbprint":"AB12"})"));

  // Copies the connected status with one member replaced, so each refused case differs from a
  // valid status in a single field.
  const auto refused = [&connected](const char* name, json value) {
    json status = connected;
    status[name] = std::move(value);
    return status;
  };
  // The string "true" is refused like false, because connected must be the JSON boolean; an array
  // fails the object check before any member is read.
  for (const json& status : {refused("connected", false), refused("connected", "true"),
                             refused("thumbprint", ""), refused("contour", ""),
                             refused("contour", nullptr), json::array()}) {
    const auto identity = compute_identity(status);
    // ASSERT ends the test before error() could be called on an identity that holds a value.
    ASSERT_FALSE(identity.has_value()) << status.dump();
    EXPECT_EQ(identity.error(), (ScannerError{ScannerError::Kind::kRequest,
                                              std::string(kConnectWithCertificate)}));
  }
}

}  // namespace
}  // namespace orvik::scanner
