#pragma once

// A certificate store whose answers a test sets, for faults the real store cannot produce on demand
// (a store that cannot be read, an inventory that takes long). It records every call.
// Thread contract: every member is safe from any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/mutex.hpp"
#include "platform/certificate_store.hpp"

namespace orvik::testing {

class FakeCertificateStore final : public platform::CertificateStore {
 public:
  using Inventory = std::expected<std::vector<platform::InventoryEntry>, platform::ComError>;
  using Listing = std::expected<std::vector<platform::CertificateListing>, platform::ComError>;
  using Signature = std::expected<std::string, platform::ComError>;

  struct SignCall {
    std::string kind;  // "binary" or "text"
    std::size_t size = 0;
    std::string thumbprint;
    bool detached = false;
  };

  void set_inventory(Inventory inventory);
  void set_listing(Listing listing);
  void set_signature(Signature signature);

  // While held, inventory() waits inside the call until the store is released.
  void hold_inventory();
  void release_inventory();
  // Blocks until at least `count` inventory calls have begun.
  void wait_for_inventory_calls(std::size_t count) const;

  [[nodiscard]] std::size_t inventory_calls() const;
  // The thread names the inventory calls ran on, in call order.
  [[nodiscard]] std::vector<std::string> inventory_threads() const;
  [[nodiscard]] std::size_t store_opens() const;
  [[nodiscard]] std::vector<SignCall> sign_calls() const;

  Listing list_certificates() const override;
  Inventory inventory() const override;
  Signature sign_binary(std::span<const std::uint8_t> data, std::string_view thumbprint,
                        bool detached) const override;
  Signature sign_text(std::string_view text, std::string_view thumbprint,
                      bool detached) const override;

 private:
  Signature record_sign(SignCall call) const;

  mutable Mutex mutex_;
  mutable CondVar changed_{mutex_};
  Inventory inventory_ GUARDED_BY(mutex_);
  Listing listing_ GUARDED_BY(mutex_);
  Signature signature_ GUARDED_BY(mutex_) = std::string("c2lnbmF0dXJl");
  bool held_ GUARDED_BY(mutex_) = false;
  mutable std::vector<std::string> inventory_threads_ GUARDED_BY(mutex_);
  mutable std::size_t store_opens_ GUARDED_BY(mutex_) = 0;
  mutable std::vector<SignCall> sign_calls_ GUARDED_BY(mutex_);
};

}  // namespace orvik::testing
