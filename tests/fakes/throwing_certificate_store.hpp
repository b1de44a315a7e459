#pragma once

// A certificate store that answers as another one does, except that its next listings throw: a
// fault that no real store produces on demand, for the background threads that must outlive what
// a call throws. Thread contract: every member is safe from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/certificate_store.hpp"

namespace orvik::testing {

class ThrowingCertificateStore final : public platform::CertificateStore {
 public:
  using Listing = std::expected<std::vector<platform::CertificateListing>, platform::ComError>;
  using Inventory = std::expected<std::vector<platform::InventoryEntry>, platform::ComError>;
  using Signature = std::expected<std::string, platform::ComError>;

  explicit ThrowingCertificateStore(std::unique_ptr<platform::CertificateStore> store)
      : store_(std::move(store)) {}

  // The next `count` calls of list_certificates throw std::runtime_error.
  void throw_from_next_listings(int count) { throwing_ = count; }
  [[nodiscard]] int thrown() const { return thrown_; }

  Listing list_certificates() const override {
    int left = throwing_.load();
    while (left > 0 && !throwing_.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      ++thrown_;
      throw std::runtime_error("a listing that throws, in a test");
    }
    return store_->list_certificates();
  }
  Inventory inventory() const override { return store_->inventory(); }
  Signature sign_binary(std::span<const std::uint8_t> data, std::string_view thumbprint,
                        bool detached) const override {
    return store_->sign_binary(data, thumbprint, detached);
  }
  Signature sign_text(std::string_view text, std::string_view thumbprint,
                      bool detached) const override {
    return store_->sign_text(text, thumbprint, detached);
  }

 private:
  const std::unique_ptr<platform::CertificateStore> store_;
  mutable std::atomic<int> throwing_{0};
  mutable std::atomic<int> thrown_{0};
};

}  // namespace orvik::testing
