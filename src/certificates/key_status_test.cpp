/*
 * Table test of key_status in which each row gives an inventory, a chosen thumbprint and the
 * expected state and message. The rows are arranged to show which rule wins when several could
 * apply.
 */
#include "certificates/key_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::certificates {
namespace {

using platform::InventoryEntry;

constexpr const char* kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr const char* kC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// thumbprint, has_private_key, valid_now
InventoryEntry entry(const char* thumbprint, bool key, bool valid) {
  return InventoryEntry{thumbprint, key, valid};
}

// Sums up a row as, for example, "chosen '', inventory: A-key+valid B+key-valid", so that a
// failing row can be told apart; only the first character of each thumbprint is shown.
std::string describe(const std::vector<InventoryEntry>& inventory, const std::string& chosen) {
  std::string text = "chosen '" + chosen + "', inventory:";
  for (const auto& e : inventory) {
    text += " " + e.thumbprint.substr(0, 1) + (e.has_private_key ? "+key" : "-key") +
            (e.valid_now ? "+valid" : "-valid");
  }
  return text;
}

// The rows pair up the rules. The empty store beats a chosen thumbprint, and a lower-case chosen
// thumbprint with spaces still matches kA. An expired chosen certificate without a key reports
// expiry. With nothing chosen, one valid certificate with a key is enough even beside a keyless
// one.
TEST(KeyStatusTest, RulesInOrder) {
  const struct {
    std::vector<InventoryEntry> inventory;
    std::string chosen;
    std::string_view state;
    std::string_view message;
  } cases[] = {
      {{}, "", kStateCertificateMissing, kMessageStoreEmpty},
      {{}, kA, kStateCertificateMissing, kMessageStoreEmpty},
      {{entry(kA, true, true)}, "", kStateReady, ""},
      {{entry(kA, true, true)}, kA, kStateReady, ""},
      {{entry(kA, true, true)},
       "aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa aaaa",
       kStateReady,
       ""},
      {{entry(kA, true, true), entry(kB, true, true)},
       kC,
       kStateKeyMissing,
       kMessageChosenNotFound},
      {{entry(kA, true, false), entry(kB, true, true)},
       kA,
       kStateCertificateExpired,
       kMessageChosenNotValid},
      {{entry(kA, false, false), entry(kB, true, true)},
       kA,
       kStateCertificateExpired,
       kMessageChosenNotValid},
      {{entry(kA, false, true), entry(kB, true, true)},
       kA,
       kStateKeyMissing,
       kMessageChosenWithoutKey},
      {{entry(kA, false, true), entry(kB, true, false)},
       "",
       kStateKeyMissing,
       kMessageNoValidWithKey},
      {{entry(kA, true, false), entry(kB, true, false)},
       "",
       kStateCertificateExpired,
       kMessageNoneValid},
      {{entry(kA, false, false)}, "", kStateCertificateExpired, kMessageNoneValid},
      {{entry(kA, false, true), entry(kB, true, true)}, "", kStateReady, ""},
      {{entry(kA, true, true), entry(kB, false, true)}, kA, kStateReady, ""},
  };
  // Both fields are compared, so a row with the right state but the wrong message still fails.
  for (const auto& c : cases) {
    const KeyStatus status = key_status(c.inventory, c.chosen);
    EXPECT_EQ(status.key_state, c.state) << describe(c.inventory, c.chosen);
    EXPECT_EQ(status.key_message, c.message) << describe(c.inventory, c.chosen);
  }
}

}  // namespace
}  // namespace orvik::certificates
