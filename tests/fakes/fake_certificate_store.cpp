/*
 * Stands in for the certificate store: a test sets the listing, inventory and signature it
 * returns, and every call is recorded under one mutex. Each of list_certificates, inventory and
 * the two sign methods counts as one store open. inventory() also records the calling thread's
 * name, signals `changed_`, and then blocks for as long as the inventory is held. A test can
 * therefore call hold_inventory, start the code under test, wait_for_inventory_calls(n), inspect
 * the calls, and finally call release_inventory.
 */
#include "fakes/fake_certificate_store.hpp"

#include "common/thread_name.hpp"

namespace orvik::testing {

void FakeCertificateStore::set_inventory(Inventory inventory) {
  MutexLock lock(mutex_);
  inventory_ = std::move(inventory);
}

void FakeCertificateStore::set_listing(Listing listing) {
  MutexLock lock(mutex_);
  listing_ = std::move(listing);
}

void FakeCertificateStore::set_signature(Signature signature) {
  MutexLock lock(mutex_);
  signature_ = std::move(signature);
}

void FakeCertificateStore::hold_inventory() {
  MutexLock lock(mutex_);
  held_ = true;
}

void FakeCertificateStore::release_inventory() {
  MutexLock lock(mutex_);
  held_ = false;
  // Wakes every inventory() call blocked on `held_`, and each of them then returns `inventory_` as
  // it stands at that moment.
  changed_.signal_all();
}

void FakeCertificateStore::wait_for_inventory_calls(std::size_t count) const {
  // inventory() signals `changed_` after recording its thread, so the count is reached as soon as
  // calls begin, even while they are still held; a count of zero returns at once.
  MutexLock lock(mutex_);
  while (inventory_threads_.size() < count) changed_.wait();
}

std::size_t FakeCertificateStore::inventory_calls() const {
  MutexLock lock(mutex_);
  return inventory_threads_.size();
}

std::vector<std::string> FakeCertificateStore::inventory_threads() const {
  MutexLock lock(mutex_);
  return inventory_threads_;
}

std::size_t FakeCertificateStore::store_opens() const {
  MutexLock lock(mutex_);
  return store_opens_;
}

std::vector<FakeCertificateStore::SignCall> FakeCertificateStore::sign_calls() const {
  MutexLock lock(mutex_);
  return sign_calls_;
}

FakeCertificateStore::Listing FakeCertificateStore::list_certificates() const {
  MutexLock lock(mutex_);
  ++store_opens_;
  return listing_;
}

FakeCertificateStore::Inventory FakeCertificateStore::inventory() const {
  MutexLock lock(mutex_);
  ++store_opens_;
  inventory_threads_.push_back(current_thread_name());
  // The call is recorded and announced before the wait, so that wait_for_inventory_calls can see a
  // call that is held.
  changed_.signal_all();
  while (held_) changed_.wait();
  // This returns the inventory set by the time of release, not the one set when the call began.
  return inventory_;
}

FakeCertificateStore::Signature FakeCertificateStore::sign_binary(
    std::span<const std::uint8_t> data, std::string_view thumbprint, bool detached) const {
  // Only the size of the data is kept, not its bytes.
  return record_sign({"binary", data.size(), std::string(thumbprint), detached});
}

FakeCertificateStore::Signature FakeCertificateStore::sign_text(std::string_view text,
                                                                std::string_view thumbprint,
                                                                bool detached) const {
  return record_sign({"text", text.size(), std::string(thumbprint), detached});
}

// Both sign kinds go through here, so each counts one store open and every call gets the same
// `signature_`.
FakeCertificateStore::Signature FakeCertificateStore::record_sign(SignCall call) const {
  MutexLock lock(mutex_);
  ++store_opens_;
  sign_calls_.push_back(std::move(call));
  return signature_;
}

}  // namespace orvik::testing
