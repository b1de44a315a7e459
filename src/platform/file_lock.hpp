#pragma once

// An exclusive lock on a whole file, held until its owner is destroyed or the process ends (the
// operating system drops it then, even after a crash).
// Thread contract: calls are independent and safe from any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace orvik::platform {

// Holds the lock (and the open file) while it lives.
class HeldFileLock {
 public:
  HeldFileLock() = default;
  virtual ~HeldFileLock() = default;
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
};

struct FileLockAttempt {
  std::unique_ptr<HeldFileLock> lock;  // empty when another process holds the lock
};

class FileLocks {
 public:
  FileLocks() = default;
  virtual ~FileLocks() = default;
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

  // Opens the file for reading and writing (created when missing, never truncated) and tries to
  // take the exclusive lock without waiting. The error is the system's error text when the file
  // cannot be opened or locking fails for a reason other than a lock held elsewhere.
  [[nodiscard]] virtual std::expected<FileLockAttempt, std::string> try_lock_exclusively(
      const std::filesystem::path& path) const = 0;

  [[nodiscard]] static const FileLocks& system();
};

}  // namespace orvik::platform
