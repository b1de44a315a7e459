/*
 * Holds the platform-independent rules for serial port names and descriptions: checks of the
 * Windows COM form and the Linux path form, the Windows device path, and a Windows port's bus type
 * and product text taken from its device instance chain. It also builds the display names the
 * devices view lists. Every refusal returns the same kBadSerialPortNameMessage text, built by
 * bad_name.
 */
#include "platform/serial_ports.hpp"

namespace orvik::platform {
namespace {

constexpr std::size_t kMaxDevicePathBytes = 4096;

std::unexpected<std::string> bad_name() {
  return std::unexpected(std::string(kBadSerialPortNameMessage));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Only text is upper-cased, so prefix must already be in upper case; "usb\vid_1" thus matches
// "USB\".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The bus a device instance id names, by its enumerator; none for one that names no bus of
// interest (ACPI, ROOT, a port driver's own enumerator).
std::optional<SerialPortType> bus_of(std::string_view instance_id) {
  static constexpr struct {
    std::string_view enumerator;
    SerialPortType type;
  } kBuses[] = {
      {"USB\\", SerialPortType::usb},           {"FTDIBUS\\", SerialPortType::usb},
      {"BTHENUM\\", SerialPortType::bluetooth}, {"BTHLEDEVICE\\", SerialPortType::bluetooth},
      {"PCI\\", SerialPortType::pci},
  };
  for (const auto& bus : kBuses) {
    if (starts_with_ignoring_case(instance_id, bus.enumerator)) return bus.type;
  }
  return std::nullopt;
}

}  // namespace

std::string serial_port_display_name(const SerialPortDescription& port) {
  switch (port.type) {
    case SerialPortType::usb:
      if (!port.product.empty()) return port.product + " (" + port.name + ")";
      return "USB (" + port.name + ")";
    case SerialPortType::bluetooth:
      return "Bluetooth (" + port.name + ")";
    case SerialPortType::pci:
    case SerialPortType::unknown:
      break;
  }
  return "Последовательный порт (" + port.name + ")";
}

std::expected<void, std::string> check_com_port_name(std::string_view name) {
  // A size of 4 to 7 with the "COM" prefix allows one to four digits, so "COM10000" (8 bytes)
  // fails here. The prefix check is case-sensitive, so "com3" fails too.
  if (name.size() < 4 || name.size() > 7 || !name.starts_with("COM")) return bad_name();
  // A leading zero is refused: "COM03" and "COM0" both stop on the first digit.
  if (name[3] < '1' || name[3] > '9') return bad_name();
  for (const char c : name.substr(4)) {
    if (!is_digit(c)) return bad_name();
  }
  return {};
}

std::expected<void, std::string> check_device_path_form(std::string_view name) {
  // 4096 bytes in all, slash included, is the most, so "/" plus 4095 letters passes.
  if (name.size() < 2 || name.size() > kMaxDevicePathBytes || name.front() != '/') {
    return bad_name();
  }
  for (const char c : name) {
    if (is_control(c)) return bad_name();
  }
  // Every part between slashes is a real name: no empty part (a doubled or final slash), no "."
  // or "..".
  std::string_view rest = name.substr(1);
  // Walks the parts after the first slash. On the last part find gives npos and substr yields the
  // whole rest, so a final slash leaves an empty last part, which is refused.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return bad_name();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

std::optional<std::string> windows_port_device_path(std::string_view name) {
  if (name.starts_with('\\')) return std::string(name);
  if (!check_com_port_name(name)) return std::nullopt;
  return "\\\\.\\" + std::string(name);
}

SerialPortDescription windows_port_description(std::string name,
                                               const std::vector<std::string>& chain,
                                               std::string_view friendly_name) {
  SerialPortDescription port{.name = std::move(name)};
  // The chain is searched nearest first and the first id naming a bus wins, so FTDIBUS ahead of a
  // PCI host gives usb.
  for (const auto& instance_id : chain) {
    if (const auto bus = bus_of(instance_id)) {
      port.type = *bus;
      break;
    }
  }
  if (port.type != SerialPortType::usb) return port;
  std::string_view product = friendly_name;
  // For name COM4 the suffix is " (COM4)": "Scanner (COM4)" becomes "Scanner", while "Scanner
  // (COM5)" keeps its brackets.
  const std::string suffix = " (" + port.name + ")";
  if (product.ends_with(suffix)) product.remove_suffix(suffix.size());
  while (!product.empty() && product.back() == ' ') product.remove_suffix(1);
  port.product = std::string(product);
  return port;
}

std::vector<SerialPortEntry> list_serial_ports(const SerialPorts& ports) {
  std::vector<SerialPortEntry> entries;
  for (const auto& port : ports.list()) {
    entries.push_back({.port = port.name, .name = serial_port_display_name(port)});
  }
  return entries;
}

}  // namespace orvik::platform
