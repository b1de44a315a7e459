// The rules of serial ports that need no device: display names, the two forms of a port name, and
// the devices view's entries in the order of the system's list.

#include "platform/serial_ports.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvik::platform {
namespace {

// Each case pairs a description with the name serial_port_display_name must give. Product text
// counts only for usb, so the bluetooth and unknown cases carry "ignored" to show it is dropped.
TEST(SerialPortNamesTest, DisplayNameByTransport) {
  const struct {
    SerialPortDescription port;
    std::string display;
  } cases[] = {
      {{"COM4", SerialPortType::usb, "Scanner X"}, "Scanner X (COM4)"},
      {{"COM4", SerialPortType::usb, ""}, "USB (COM4)"},
      {{"COM7", SerialPortType::bluetooth, "ignored"}, "Bluetooth (COM7)"},
      {{"COM1", SerialPortType::pci, ""}, "Последовательный порт (COM1)"},
      {{"/dev/ttyS1", SerialPortType::unknown, "ignored"}, "Последовательный порт (/dev/ttyS1)"},
      {{"/dev/ttyUSB0", SerialPortType::usb, "Сканер"}, "Сканер (/dev/ttyUSB0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serial_port_display_name(c.port), c.display) << c.port.name << " " << c.port.product;
  }
}

// Cases pin the COM rule's edges: one to four digits with no leading zero, an exact upper-case
// "COM", no spaces, and an embedded NUL that makes the name five bytes long.
TEST(SerialPortNamesTest, ComForm) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"COM1", true},    {"COM3", true},         {"COM10", true},
      {"COM9999", true}, {"COM0", false},        {"COM10000", false},
      {"com3", false},   {"Com3", false},        {"COM", false},
      {"COM03", false},  {"COM3 ", false},       {" COM3", false},
      {"COM3a", false},  {"COM-1", false},       {"", false},
      {"LPT1", false},   {"\\\\.\\COM3", false}, {std::string("COM3\0", 5), false},
  };
  for (const auto& c : cases) {
    const auto checked = check_com_port_name(c.name);
    EXPECT_EQ(checked.has_value(), c.accepted) << '"' << c.name << '"';
    // A refusal must carry the shared message, not a text of its own.
    if (!checked) {
      EXPECT_EQ(checked.error(), kBadSerialPortNameMessage) << c.name;
    }
  }
}

// Cases cover a relative path, "." and ".." parts, doubled, leading-double and final slashes,
// control bytes (NUL, newline, DEL) and the length bound. "/" plus 4095 letters is 4096 bytes and
// passes; "/" plus 4096 letters is one over.
TEST(SerialPortNamesTest, DevicePathForm) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"/dev/ttyUSB0", true},
      {"/dev/ttyACM0", true},
      {"/tmp/orvik test/port", true},
      {"/dev/serial/by-id/usb-Vendor_Scanner-if00", true},
      {"", false},
      {"/", false},
      {"ttyUSB0", false},
      {"dev/ttyUSB0", false},
      {"./ttyUSB0", false},
      {"COM3", false},
      {"/dev/./ttyUSB0", false},
      {"/dev/../dev/ttyUSB0", false},
      {"/dev/ttyUSB0/..", false},
      {"/dev//ttyUSB0", false},
      {"//dev/ttyUSB0", false},
      {"/dev/ttyUSB0/", false},
      {std::string("/dev/ttyUSB0\0x", 14), false},
      {"/dev/tty\nUSB0", false},
      {"/dev/tty\x7fUSB0", false},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) {
    const auto checked = check_device_path_form(c.name);
    // Only the first 40 characters are printed, so the long cases keep a failure message short.
    EXPECT_EQ(checked.has_value(), c.accepted) << '"' << c.name.substr(0, 40) << '"';
    if (!checked) {
      EXPECT_EQ(checked.error(), kBadSerialPortNameMessage);
    }
  }
}

// A name that begins with a backslash passes as it is, even when it is no COM name. Any other name
// must pass check_com_port_name to get the "\\.\" prefix, so "COM3:" and lower-case names give
// none.
TEST(SerialPortNamesTest, WindowsDevicePath) {
  const struct {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM12", "\\\\.\\COM12"},
      {"COM9999", "\\\\.\\COM9999"},
      {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"\\Device\\Serial0", "\\Device\\Serial0"},
      {"com3", std::nullopt},
      {"COM0", std::nullopt},
      {"COM3:", std::nullopt},
      {"/dev/ttyUSB0", std::nullopt},
      {"", std::nullopt},
  };
  // The result is an optional, so a case expecting none checks that no path is produced at all.
  for (const auto& c : cases) {
    EXPECT_EQ(windows_port_device_path(c.name), c.path) << c.name;
  }
}

// Every case describes a port named COM4, so only a trailing " (COM4)" is cut from the friendly
// name. Types other than usb keep an empty product whatever the friendly name says.
TEST(SerialPortNamesTest, WindowsDescriptionFromTheDeviceTree) {
  const struct {
    std::vector<std::string> chain;
    std::string friendly;
    SerialPortType type;
    std::string product;
  } cases[] = {
      // A USB adapter's port: its own id names the bus; the product is the friendly name without
      // the port in brackets.
      {{"USB\\VID_067B&PID_2303\\5&2A3F", "USB\\ROOT_HUB30\\4&1", "PCI\\VEN_8086&DEV_A36D\\3"},
       "Prolific USB-to-Serial Comm Port (COM4)",
       SerialPortType::usb,
       "Prolific USB-to-Serial Comm Port"},
      // A port of the adapter's own bus driver: the nearest bus decides, before the USB host's PCI.
      {{"FTDIBUS\\VID_0403+PID_6001+A1\\0000", "USB\\VID_0403&PID_6001\\A1", "PCI\\VEN_1"},
       "USB Serial Port (COM4)",
       SerialPortType::usb,
       "USB Serial Port"},
      {{"usb\\vid_1eab&pid_0d06\\7", "PCI\\VEN_1"}, "", SerialPortType::usb, ""},
      {{"USB\\VID_1\\2"}, "Сканер штрихкода", SerialPortType::usb, "Сканер штрихкода"},
      // The port named in brackets is another one: nothing is cut.
      {{"USB\\VID_1\\2"}, "Scanner (COM5)", SerialPortType::usb, "Scanner (COM5)"},
      {{"BTHENUM\\{00001101-0000}_LOCALMFG&0002\\7", "BTH\\MS_BTHPAN\\6", "USB\\VID_8087\\5"},
       "Standard Serial over Bluetooth link (COM4)",
       SerialPortType::bluetooth,
       ""},
      {{"PCI\\VEN_1415&DEV_C158\\4&1", "PCI\\VEN_8086\\3"},
       "PCI Serial Port (COM4)",
       SerialPortType::pci,
       ""},
      {{"ACPI\\PNP0501\\1", "ACPI_HAL\\PNP0C08\\0", "HTREE\\ROOT\\0"},
       "Communications Port (COM4)",
       SerialPortType::unknown,
       ""},
      {{}, "", SerialPortType::unknown, ""},
  };
  for (const auto& c : cases) {
    const auto port = windows_port_description("COM4", c.chain, c.friendly);
    // The chain's first id labels a failing case; the empty-chain case gets an empty label.
    const std::string first = c.chain.empty() ? "" : c.chain.front();
    EXPECT_EQ(port.name, "COM4") << first;
    EXPECT_EQ(port.type, c.type) << first;
    EXPECT_EQ(port.product, c.product) << first;
  }
}

// A fake SerialPorts whose list is the given vector, so list_serial_ports can be checked against a
// fixed order. Its name check accepts everything and open always fails.
class ListedPorts final : public SerialPorts {
 public:
  explicit ListedPorts(std::vector<SerialPortDescription> ports) : ports_(std::move(ports)) {}
  std::vector<SerialPortDescription> list() const override { return ports_; }
  std::expected<void, std::string> check_port_name(std::string_view) const override { return {}; }
  std::expected<std::unique_ptr<SerialPort>, std::string> open(std::string_view,
                                                               int) const override {
    return std::unexpected(std::string("no port"));
  }

 private:
  std::vector<SerialPortDescription> ports_;
};

// The input order COM9, COM2, COM5 is not sorted, so matching entries show the system's order is
// kept rather than sorted by name.
TEST(SerialPortNamesTest, EntriesKeepTheSystemsOrder) {
  const ListedPorts ports({{"COM9", SerialPortType::usb, "P"},
                           {"COM2", SerialPortType::unknown, ""},
                           {"COM5", SerialPortType::bluetooth, ""}});
  const auto entries = list_serial_ports(ports);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].port, "COM9");
  EXPECT_EQ(entries[0].name, "P (COM9)");
  EXPECT_EQ(entries[1].port, "COM2");
  EXPECT_EQ(entries[1].name, "Последовательный порт (COM2)");
  EXPECT_EQ(entries[2].port, "COM5");
  EXPECT_EQ(entries[2].name, "Bluetooth (COM5)");
  // A fake built with no ports must give no entries.
  EXPECT_TRUE(list_serial_ports(ListedPorts({})).empty());
}

}  // namespace
}  // namespace orvik::platform
