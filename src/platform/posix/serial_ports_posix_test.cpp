// The Linux serial port against a real pseudo-terminal pair: socat's two linked ptys when socat is
// there (one end is the port, the other the scanner's side), else a pty made here. What the
// scanner's side writes is read back raw; input from before the open is dropped; a second open
// fails while the first lives; a closed other end is an error; names that are no serial port are
// refused.

#include "platform/serial_ports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fakes/posix/pty_pair.hpp"
#include "fakes/temp_dir.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::PtyPair;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 10s;  // what a healthy pty needs is far less

std::unique_ptr<SerialPort> open_port(const std::string& name, int baud_rate = 9600) {
  auto port = SerialPorts::system().open(name, baud_rate);
  EXPECT_TRUE(port.has_value()) << name << ": " << (port ? "" : port.error());
  return port ? std::move(*port) : nullptr;
}

// Reads until `count` bytes came or the deadline passed; an error ends the reading.
std::string read_bytes(SerialPort& port, std::size_t count) {
  std::string got;
  std::byte buffer[64];
  const auto deadline = Clock::now() + kLimit;
  while (got.size() < count && Clock::now() < deadline) {
    const auto read = port.read(buffer);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    if (!read) break;
    got.append(reinterpret_cast<const char*>(buffer), *read);
  }
  return got;
}

// Polls `condition` until it holds or the limit passes; returns its last value.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = Clock::now() + kLimit;
  while (!condition()) {
    if (Clock::now() > deadline) return condition();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SerialPortsPosixTest, ReadsWhatTheOtherEndWritesUnchanged) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  auto port = open_port(pair.port());
  ASSERT_TRUE(port);
  // Carriage returns, control and 8-bit bytes arrive as sent: the line is raw.
  const std::string sent("ABC\r\nDEF\x1d\xff\x11\x13\x03\x04\r", 14);
  pair.write(sent);
  EXPECT_EQ(read_bytes(*port, sent.size()), sent);

  // What is waiting is counted before it is read, and one read takes all of it.
  pair.write("GH\n");
  EXPECT_TRUE(eventually([&] { return port->available() == 3; })) << port->available();
  std::byte buffer[16];
  const auto read = port->read(buffer);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *read), "GH\n");
  EXPECT_EQ(port->available(), 0u);
}

TEST(SerialPortsPosixTest, AQuietLineReadsNothingAfterWaiting) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  auto port = open_port(pair.port());
  ASSERT_TRUE(port);
  std::byte buffer[16];
  const auto start = Clock::now();
  const auto read = port->read(buffer);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, 0u);
  // It waited for a byte rather than returning at once (a reader would spin otherwise).
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(port->read(std::span<std::byte>()).value_or(99), 0u);
}

TEST(SerialPortsPosixTest, InputFromBeforeTheOpenIsDropped) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  pair.write("stale\r");
  ASSERT_TRUE(eventually([&] { return pair.waiting_at_port() == 6; })) << pair.waiting_at_port();
  auto port = open_port(pair.port());
  ASSERT_TRUE(port);
  EXPECT_EQ(port->available(), 0u);
  pair.write("fresh\r");
  EXPECT_EQ(read_bytes(*port, 6), "fresh\r");
}

TEST(SerialPortsPosixTest, ASecondOpenFailsWhileTheFirstLives) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  auto first = open_port(pair.port());
  ASSERT_TRUE(first);
  const auto second = SerialPorts::system().open(pair.port(), 9600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), pair.port() + ": in use by another program");
  first.reset();
  EXPECT_TRUE(open_port(pair.port()));
}

TEST(SerialPortsPosixTest, AClosedOtherEndIsAnError) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  auto port = open_port(pair.port());
  ASSERT_TRUE(port);
  pair.close_other_end();
  std::byte buffer[16];
  std::expected<std::size_t, std::string> read;
  EXPECT_TRUE(eventually([&] {
    read = port->read(buffer);
    return !read.has_value();
  }));
  if (!read) {
    EXPECT_FALSE(read.error().empty());
  }
}

TEST(SerialPortsPosixTest, LineSettingsAndBaudRates) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  const struct {
    int rate;
    speed_t speed;
  } rates[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
               {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
               {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& r : rates) {
    auto port = open_port(pair.port(), r.rate);
    ASSERT_TRUE(port) << r.rate;
    const termios settings = pair.port_settings();
    EXPECT_EQ(::cfgetispeed(&settings), r.speed) << r.rate;
    EXPECT_EQ(::cfgetospeed(&settings), r.speed) << r.rate;
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0u);
    EXPECT_NE(settings.c_cflag & CREAD, 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 1);
  }
  for (const int rate : {0, -9600, 9601, 110, 1000000, 2000000}) {
    const auto port = SerialPorts::system().open(pair.port(), rate);
    ASSERT_FALSE(port.has_value()) << rate;
    EXPECT_EQ(port.error(), "unsupported baud rate " + std::to_string(rate));
  }
}

TEST(SerialPortsPosixTest, NamesThatAreNoSerialPort) {
  PtyPair pair;
  ASSERT_TRUE(pair.ready());
  orvik::testing::TempDir dir;
  const auto file = dir.write("file", "not a port").string();
  const auto folder = (dir / "folder").string();
  fs::create_directory(folder);
  const auto missing = (dir / "missing").string();
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string name;
    bool name_accepted;
    std::string open_error;  // empty: the open succeeds
  } cases[] = {
      {pair.port(), true, ""},
      // A character device, but no terminal: the name passes, the open does not.
      {"/dev/null", true, "/dev/null: not a serial port"},
      {file, false, file + ": not a serial port"},
      {folder, false, folder + ": not a serial port"},
      {fifo, false, fifo + ": not a serial port"},
      {missing, false, missing + ": No such file or directory"},
      {"", false, "not a port name: "},
      {"dev/null", false, "not a port name: dev/null"},
      {"/dev/../dev/null", false, "not a port name: /dev/../dev/null"},
      {"/dev//null", false, "not a port name: /dev//null"},
      {"COM3", false, "not a port name: COM3"},
      {std::string("/dev/null\0/x", 12), false,
       "not a port name: " + std::string("/dev/null\0/x", 12)},
  };
  for (const auto& c : cases) {
    const auto checked = SerialPorts::system().check_port_name(c.name);
    EXPECT_EQ(checked.has_value(), c.name_accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), kBadSerialPortNameMessage) << c.name;
    }
    const auto port = SerialPorts::system().open(c.name, 9600);
    EXPECT_EQ(port.has_value(), c.open_error.empty()) << c.name;
    if (!port) {
      EXPECT_EQ(port.error(), c.open_error) << c.name;
    }
  }
}

TEST(SerialPortsPosixTest, TheSystemsListHasNames) {
  const auto ports = SerialPorts::system().list();
  const auto entries = list_serial_ports(SerialPorts::system());
  ASSERT_EQ(entries.size(), ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_FALSE(ports[i].name.empty());
    EXPECT_EQ(entries[i].port, ports[i].name);
    EXPECT_NE(entries[i].name.find("(" + ports[i].name + ")"), std::string::npos)
        << entries[i].name;
  }
}

}  // namespace
}  // namespace orvik::platform
