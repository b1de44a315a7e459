#pragma once

// User data protection for one named user, with no key and no cipher, for tests of what keeps
// protected data. It is honest about what it refuses: a blob made for another fake user, a changed
// byte or a cut blob gives an error, as the real protection does. The data inside a blob is in the
// clear, so it proves nothing about secrecy. It counts protect calls, and `fail_protect` makes
// protect fail. Thread contract: every member is safe from any thread.
//
// A blob is "FAKEUDP1", the user's length (16 bits, big-endian) and name, the description's length
// and bytes, the data, and an FNV-1a 64-bit checksum (big-endian) of everything before it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"
#include "platform/user_data_protection.hpp"

namespace orvik::testing {

class FakeUserDataProtection final : public platform::UserDataProtection {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit FakeUserDataProtection(std::string user) : user_(std::move(user)) {}

  // While set, protect fails with `message`.
  void fail_protect(bool failing, std::string message = "the protection is not available") {
    MutexLock lock(mutex_);
    failing_ = failing;
    failure_ = std::move(message);
  }
  [[nodiscard]] std::size_t protect_calls() const {
    MutexLock lock(mutex_);
    return protect_calls_;
  }

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> data,
                                            std::string_view description) const override {
    {
      MutexLock lock(mutex_);
      ++protect_calls_;
      if (failing_) return std::unexpected(failure_);
    }
    if (description.size() > 0xFFFF) {
      return std::unexpected("the description of protected data is too long");
    }
    Bytes blob(kMagic.begin(), kMagic.end());
    append_text(blob, user_);
    append_text(blob, description);
    blob.insert(blob.end(), data.begin(), data.end());
    append_checksum(blob);
    return blob;
  }

  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) const override {
    if (blob.size() < kMagic.size() + 2 + 2 + kChecksumSize ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
      return std::unexpected("the data is not protected user data");
    }
    const std::span<const std::uint8_t> body = blob.first(blob.size() - kChecksumSize);
    if (checksum_bytes(body) != Bytes(blob.end() - kChecksumSize, blob.end())) {
      return std::unexpected("the protected data was changed");
    }
    std::size_t at = kMagic.size();
    const auto user = read_text(body, at);
    const auto description = read_text(body, at);
    if (!user || !description) return std::unexpected("the protected data was changed");
    if (*user != user_) {
      return std::unexpected("the protected data was not made for this user on this machine");
    }
    return Bytes(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  }

 private:
  static constexpr std::string_view kMagic = "FAKEUDP1";
  static constexpr std::size_t kChecksumSize = 8;

  static void append_text(Bytes& blob, std::string_view text) {
    blob.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    blob.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    blob.insert(blob.end(), text.begin(), text.end());
  }
  static std::optional<std::string> read_text(std::span<const std::uint8_t> body, std::size_t& at) {
    if (body.size() - at < 2) return std::nullopt;
    const std::size_t size = (std::size_t{body[at]} << 8) | body[at + 1];
    at += 2;
    if (body.size() - at < size) return std::nullopt;
    std::string text(body.begin() + static_cast<std::ptrdiff_t>(at),
                     body.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    return text;
  }
  static Bytes checksum_bytes(std::span<const std::uint8_t> body) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint8_t byte : body) hash = (hash ^ byte) * 0x100000001b3ULL;
    Bytes bytes(kChecksumSize);
    for (std::size_t i = 0; i < kChecksumSize; ++i) {
      bytes[i] = static_cast<std::uint8_t>(hash >> (8 * (kChecksumSize - 1 - i)));
    }
    return bytes;
  }
  static void append_checksum(Bytes& blob) {
    const Bytes checksum = checksum_bytes(blob);
    blob.insert(blob.end(), checksum.begin(), checksum.end());
  }

  const std::string user_;  // constant after construction
  mutable Mutex mutex_;
  bool failing_ GUARDED_BY(mutex_) = false;
  std::string failure_ GUARDED_BY(mutex_);
  mutable std::size_t protect_calls_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orvik::testing
