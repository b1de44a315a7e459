#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/unique_fd.hpp"

namespace orvik::platform {
namespace {

// flock locks belong to the open file description: they survive fork only in descriptors that
// are inherited, and O_CLOEXEC keeps them out of every program this process starts.
class PosixHeldFileLock final : public HeldFileLock {
 public:
  explicit PosixHeldFileLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

class PosixFileLocks final : public FileLocks {
 public:
  std::expected<FileLockAttempt, std::string> try_lock_exclusively(
      const std::filesystem::path& path) const override {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(std::generic_category().message(errno));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return FileLockAttempt{};
      return std::unexpected(std::generic_category().message(errno));
    }
    return FileLockAttempt{.lock = std::make_unique<PosixHeldFileLock>(std::move(fd))};
  }
};

}  // namespace

const FileLocks& FileLocks::system() {
  static const PosixFileLocks locks;
  return locks;
}

}  // namespace orvik::platform
