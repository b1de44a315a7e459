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
  if (name.size() < 4 || name.size() > 7 || !name.starts_with("COM")) return bad_name();
  if (name[3] < '1' || name[3] > '9') return bad_name();
  for (const char c : name.substr(4)) {
    if (!is_digit(c)) return bad_name();
  }
  return {};
}

std::expected<void, std::string> check_device_path_form(std::string_view name) {
  if (name.size() < 2 || name.size() > kMaxDevicePathBytes || name.front() != '/') {
    return bad_name();
  }
  for (const char c : name) {
    if (is_control(c)) return bad_name();
  }
  // Every part between slashes is a real name: no empty part (a doubled or final slash), no "."
  // or "..".
  std::string_view rest = name.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return bad_name();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

std::vector<SerialPortEntry> list_serial_ports(const SerialPorts& ports) {
  std::vector<SerialPortEntry> entries;
  for (const auto& port : ports.list()) {
    entries.push_back({.port = port.name, .name = serial_port_display_name(port)});
  }
  return entries;
}

}  // namespace orvik::platform
