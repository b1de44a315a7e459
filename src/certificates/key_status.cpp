/*
 * Classifies an inventory against the chosen certificate by checking rules in a fixed order and
 * returning at the first one that matches, each with its state code and user message.
 */
#include "certificates/key_status.hpp"

#include <algorithm>

namespace orvik::certificates {
namespace {

KeyStatus status(std::string_view state, std::string_view message) {
  return KeyStatus{std::string(state), std::string(message)};
}

}  // namespace

KeyStatus key_status(std::span<const platform::InventoryEntry> inventory,
                     std::string_view chosen_thumbprint) {
  // An empty store wins even when a thumbprint is chosen.
  if (inventory.empty()) return status(kStateCertificateMissing, kMessageStoreEmpty);
  const std::string chosen_normal = platform::normalize_thumbprint(chosen_thumbprint);
  // A chosen thumbprint that is empty, or that normalises to empty, skips the checks on the chosen
  // certificate.
  if (!chosen_normal.empty()) {
    const auto chosen =
        std::ranges::find(inventory, chosen_normal, &platform::InventoryEntry::thumbprint);
    if (chosen == inventory.end()) return status(kStateKeyMissing, kMessageChosenNotFound);
    // Validity is checked before the key, so an expired certificate that also has no key is
    // reported as expired.
    if (!chosen->valid_now) return status(kStateCertificateExpired, kMessageChosenNotValid);
    if (!chosen->has_private_key) return status(kStateKeyMissing, kMessageChosenWithoutKey);
  }
  // This point is reached with no choice or with a usable chosen certificate. In the second case
  // some entry is both valid and keyed, so the result is ready.
  const bool any_valid = std::ranges::any_of(inventory, &platform::InventoryEntry::valid_now);
  if (!any_valid) return status(kStateCertificateExpired, kMessageNoneValid);
  const bool any_usable = std::ranges::any_of(
      inventory, [](const auto& entry) { return entry.valid_now && entry.has_private_key; });
  if (any_usable) return status(kStateReady, "");
  return status(kStateKeyMissing, kMessageNoValidWithKey);
}

}  // namespace orvik::certificates
