// What every SerialPorts promises, whatever the system: the suite is typed over this platform's
// ports and runs on a machine with or without serial ports (a test machine, wine). Every listed
// port passes the platform's name rule, names that no rule takes are refused with the settings'
// message and are never opened, a rate outside the supported ones is refused before the device is
// touched, and a well-formed name of a port that is not there fails with the name in its error.
// Reading a real port is each platform's own test (posix/serial_ports_posix_test.cpp).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/serial_ports.hpp"

namespace orvik::platform {
namespace {

struct SystemSerialPorts {
  static const SerialPorts& make() { return SerialPorts::system(); }
#if defined(_WIN32)
  static constexpr const char* kMissingPort = "COM9876";
  static constexpr const char* kOtherFormName = "/dev/ttyUSB0";
#else
  static constexpr const char* kMissingPort = "/dev/orvik-no-such-serial-port";
  static constexpr const char* kOtherFormName = "COM3";
#endif
};

template <typename Maker>
class SerialPortsContract : public ::testing::Test {};
using SerialPortsImplementations = ::testing::Types<SystemSerialPorts>;
TYPED_TEST_SUITE(SerialPortsContract, SerialPortsImplementations);

TYPED_TEST(SerialPortsContract, ListedPortsPassTheNameRule) {
  const SerialPorts& ports = TypeParam::make();
  const auto listed = ports.list();
  for (const auto& port : listed) {
    EXPECT_TRUE(ports.check_port_name(port.name).has_value()) << port.name;
    if (port.type != SerialPortType::usb) {
      EXPECT_TRUE(port.product.empty()) << port.name << ": " << port.product;
    }
  }
  EXPECT_EQ(list_serial_ports(ports).size(), listed.size());
}

TYPED_TEST(SerialPortsContract, NamesOfNoFormAreRefused) {
  const SerialPorts& ports = TypeParam::make();
  const std::vector<std::string> names = {"", "   ", TypeParam::kOtherFormName, "LPT1",
                                          std::string("COM3\0", 5)};
  for (const auto& name : names) {
    const auto checked = ports.check_port_name(name);
    ASSERT_FALSE(checked.has_value()) << '"' << name << '"';
    EXPECT_EQ(checked.error(), kBadSerialPortNameMessage) << name;
    const auto opened = ports.open(name, 9600);
    ASSERT_FALSE(opened.has_value()) << '"' << name << '"';
    EXPECT_EQ(opened.error(), "not a port name: " + name);
  }
}

TYPED_TEST(SerialPortsContract, AnUnsupportedRateIsRefusedBeforeTheDevice) {
  const SerialPorts& ports = TypeParam::make();
  for (const int rate : {0, -9600, 9601, 110, 1000000}) {
    const auto opened = ports.open(TypeParam::kMissingPort, rate);
    ASSERT_FALSE(opened.has_value()) << rate;
    EXPECT_EQ(opened.error(), "unsupported baud rate " + std::to_string(rate));
  }
}

TYPED_TEST(SerialPortsContract, APortThatIsNotThereFailsNamingIt) {
  const SerialPorts& ports = TypeParam::make();
  const std::string name = TypeParam::kMissingPort;
  for (const int rate : {9600, 115200}) {
    const auto opened = ports.open(name, rate);
    ASSERT_FALSE(opened.has_value()) << rate;
    EXPECT_TRUE(opened.error().starts_with(name + ": ")) << opened.error();
    EXPECT_GT(opened.error().size(), name.size() + 2) << opened.error();
  }
}

}  // namespace
}  // namespace orvik::platform
