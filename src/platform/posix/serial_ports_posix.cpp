/*
 * Opens and lists serial ports on POSIX. Listing goes through libserialport. Opening checks the
 * name form and baud rate, requires a character-device terminal, takes an exclusive flock plus the
 * terminal's exclusive mode, sets raw 8N1 at the chosen speed, returns the descriptor to blocking
 * mode and drops stale input. The PosixSerialPort it returns reads by polling up to 100 ms, so a
 * quiet line yields zero bytes rather than blocking.
 */
#include "platform/serial_ports.hpp"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/posix/unique_fd.hpp"

namespace orvik::platform {
namespace {

// Shared by the poll in read and by VTIME in configure, which counts tenths of a second: 100 / 100
// gives VTIME 1.
constexpr int kReadWaitMilliseconds = 100;

std::string system_text(int error) { return std::generic_category().message(error); }

// Only these exact rates map to termios constants; any other value, such as 0, -9600 or 9601,
// gives nullopt and open refuses it.
std::optional<speed_t> speed_for(int baud_rate) {
  switch (baud_rate) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return std::nullopt;
  }
}

// Raw 8N1 without flow control; a read returns what has arrived, else waits 100 ms for a byte.
std::expected<void, std::string> configure(int fd, speed_t speed) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return std::unexpected(system_text(errno));
  ::cfmakeraw(&settings);
  // Clearing HUPCL keeps the modem lines from dropping on close; CLOCAL makes the line ignore
  // carrier detect.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS | HUPCL);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With VMIN 0 a read may return zero bytes once VTIME expires instead of blocking until a byte
  // arrives.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = kReadWaitMilliseconds / 100;
  // Both directions get the same speed, and errno from whichever call failed becomes the error
  // text.
  if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &settings) != 0) {
    return std::unexpected(system_text(errno));
  }
  return {};
}

class PosixSerialPort final : public SerialPort {
 public:
  explicit PosixSerialPort(UniqueFd fd) : fd_(std::move(fd)) {}

  // Counts queued bytes without consuming them; an ioctl failure or a negative count reports 0,
  // not an error.
  std::size_t available() override {
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
  }

  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return 0;
    pollfd waiting{.fd = fd_.get(), .events = POLLIN};
    int ready = 0;
    // Each signal interruption restarts the full wait, so one call can take longer than 100 ms in
    // total.
    do {
      ready = ::poll(&waiting, 1, kReadWaitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(system_text(errno));
    if (ready == 0) return 0;
    // A descriptor that poll rejects is reported with EBADF's text.
    if ((waiting.revents & POLLNVAL) != 0) return std::unexpected(system_text(EBADF));
    ssize_t count = 0;
    do {
      count = ::read(fd_.get(), buffer.data(), buffer.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
      if (errno == EAGAIN) return 0;
      return std::unexpected(system_text(errno));
    }
    // A terminal that hung up (an unplugged adapter) reads as an end of file at once, not as a
    // quiet line.
    if (count == 0 && (waiting.revents & (POLLHUP | POLLERR)) != 0) {
      return std::unexpected(std::string("the device hung up"));
    }
    return static_cast<std::size_t>(count);
  }

 private:
  UniqueFd fd_;
};

class PosixSerialPorts final : public SerialPorts {
 public:
  std::vector<SerialPortDescription> list() const override {
    sp_port** found = nullptr;
    // A failed enumeration yields an empty list rather than an error.
    if (::sp_list_ports(&found) != SP_OK || found == nullptr) return {};
    // Frees the array and the ports it lists on every return path.
    const std::unique_ptr<sp_port*, decltype(&::sp_free_port_list)> owner(found,
                                                                          &::sp_free_port_list);
    std::vector<SerialPortDescription> ports;
    for (sp_port** port = found; *port != nullptr; ++port) {
      const char* name = ::sp_get_port_name(*port);
      // Nameless ports are skipped, so every listed entry has a non-empty name.
      if (name == nullptr || *name == '\0') continue;
      SerialPortDescription description{.name = name};
      // Only USB ports carry a product string; a transport not named here keeps whatever type the
      // description starts with.
      switch (::sp_get_port_transport(*port)) {
        case SP_TRANSPORT_USB: {
          description.type = SerialPortType::usb;
          const char* product = ::sp_get_port_usb_product(*port);
          if (product != nullptr) description.product = product;
          break;
        }
        case SP_TRANSPORT_BLUETOOTH:
          description.type = SerialPortType::bluetooth;
          break;
        case SP_TRANSPORT_NATIVE:
          description.type = SerialPortType::unknown;
          break;
      }
      ports.push_back(std::move(description));
    }
    return ports;
  }

  std::expected<void, std::string> check_port_name(std::string_view name) const override {
    // Every failure gives the same kBadSerialPortNameMessage, unlike open's specific messages;
    // /dev/null passes here although open refuses it as no terminal.
    if (auto form = check_device_path_form(name); !form) return form;
    struct stat status {};
    if (::stat(std::string(name).c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
      return std::unexpected(std::string(kBadSerialPortNameMessage));
    }
    return {};
  }

  std::expected<std::unique_ptr<SerialPort>, std::string> open(std::string_view name,
                                                               int baud_rate) const override {
    const std::string path(name);
    // The form is checked before the rate, so a bad name and a bad rate together report the name.
    if (!check_device_path_form(name)) return std::unexpected("not a port name: " + path);
    const auto speed = speed_for(baud_rate);
    if (!speed) return std::unexpected("unsupported baud rate " + std::to_string(baud_rate));

    // Nothing but a character device is opened: opening a FIFO or a file has effects of its own.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      return std::unexpected(path + ": " + system_text(errno));
    if (!S_ISCHR(status.st_mode)) return std::unexpected(path + ": not a serial port");

    // Non-blocking, so that the open does not wait for a modem's carrier line.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    // EBUSY comes back when another opener already holds the terminal in exclusive mode.
    if (!fd) {
      if (errno == EBUSY) return std::unexpected(path + ": in use by another program");
      return std::unexpected(path + ": " + system_text(errno));
    }
    // The checks are repeated on the opened descriptor because the path may name something else by
    // now; isatty rejects character devices such as /dev/null.
    if (::fstat(fd.get(), &status) != 0 || !S_ISCHR(status.st_mode) || ::isatty(fd.get()) == 0) {
      return std::unexpected(path + ": not a serial port");
    }
    // The lock keeps out every program that locks the port the same way, root included; the
    // terminal's exclusive mode keeps out later opens by other users' programs that do not lock.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // EWOULDBLOCK means another descriptor holds the lock, and the message matches the EBUSY
      // case.
      if (errno == EWOULDBLOCK) return std::unexpected(path + ": in use by another program");
      return std::unexpected(path + ": " + system_text(errno));
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(path + ": " + system_text(errno));
    if (auto configured = configure(fd.get(), *speed); !configured) {
      return std::unexpected(path + ": " + configured.error());
    }
    // Clearing O_NONBLOCK makes an idle read wait for poll and VTIME instead of failing with
    // EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(path + ": " + system_text(errno));
    }
    // Input that arrived before the port was ours belongs to no scan of this session.
    if (::tcflush(fd.get(), TCIFLUSH) != 0)
      return std::unexpected(path + ": " + system_text(errno));
    return std::make_unique<PosixSerialPort>(std::move(fd));
  }
};

}  // namespace

// Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
const SerialPorts& SerialPorts::system() {
  static const PosixSerialPorts ports;
  return ports;
}

}  // namespace orvik::platform
