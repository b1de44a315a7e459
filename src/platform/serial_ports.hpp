#pragma once

// The workstation's serial ports: the list an operator chooses a scanner's port from, the rule a
// port name passes, and the port opened with fixed line settings (8 data bits, no parity, 1 stop
// bit, no flow control, reads that wait 100 ms at most).
// Thread contract: the calls of SerialPorts are independent and safe from any thread; an open
// SerialPort is used by one thread at a time.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

enum class SerialPortType { usb, bluetooth, pci, unknown };

// One port as the system lists it.
struct SerialPortDescription {
  std::string name;  // what open() takes: the device path on Linux, COM3 on Windows
  SerialPortType type = SerialPortType::unknown;
  std::string product;  // a USB device's product text; may be empty
};

// One port as the devices view shows it.
struct SerialPortEntry {
  std::string port;  // the port name
  std::string name;  // the display name
};

// The name an operator recognises: "P (COM4)" for a USB device with product text P, "USB (COM4)"
// without one, "Bluetooth (COM4)", else "Последовательный порт (COM4)".
[[nodiscard]] std::string serial_port_display_name(const SerialPortDescription& port);

// The error text every rule below gives for a name it refuses.
inline constexpr std::string_view kBadSerialPortNameMessage = "Выберите последовательный порт COM.";

// The Windows form of a port name: COM1 to COM9999, upper case, no leading zero.
[[nodiscard]] std::expected<void, std::string> check_com_port_name(std::string_view name);

// The Linux form of a port name, by its text alone: an absolute, normalised path (no "." or ".."
// part, no doubled or final slash) without control characters, 4096 bytes at most. Whether it
// names a character device is SerialPorts::check_port_name's part.
[[nodiscard]] std::expected<void, std::string> check_device_path_form(std::string_view name);

// The device path Windows opens for a port name: "\\.\COM12" for COM12 (the form every COM number
// needs), a name that begins with a backslash as it is; none for any other name.
[[nodiscard]] std::optional<std::string> windows_port_device_path(std::string_view name);

// A Windows port as the system describes it: its device instance id and those of its parents,
// nearest first (FTDIBUS\..., USB\VID_..., BTHENUM\..., PCI\...), and its friendly name
// ("Prolific USB-to-Serial Comm Port (COM4)"). The first id that names a bus decides the type; a
// USB port's product text is its friendly name without the port name in brackets at its end.
[[nodiscard]] SerialPortDescription windows_port_description(std::string name,
                                                             const std::vector<std::string>& chain,
                                                             std::string_view friendly_name);

class SerialPort {
 public:
  SerialPort() = default;
  virtual ~SerialPort() = default;  // closes the port
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The number of bytes waiting in the driver's input buffer; 0 when the query fails.
  [[nodiscard]] virtual std::size_t available() = 0;

  // Reads up to buffer.size() bytes: what has arrived, else what arrives within about 100 ms.
  // Returns the count read, 0 on a quiet line (or for an empty buffer). The error is the system's
  // text (a pty whose other end closed gives one, as does an unplugged USB adapter).
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(
      std::span<std::byte> buffer) = 0;
};

class SerialPorts {
 public:
  SerialPorts() = default;
  virtual ~SerialPorts() = default;
  SerialPorts(const SerialPorts&) = delete;
  SerialPorts& operator=(const SerialPorts&) = delete;

  // The ports the system reports, in its order; empty when the enumeration fails.
  [[nodiscard]] virtual std::vector<SerialPortDescription> list() const = 0;

  // This platform's rule for a port name the settings accept: the COM form on Windows; on Linux
  // the path form above, naming a character device that exists now. Refusals carry
  // kBadSerialPortNameMessage.
  [[nodiscard]] virtual std::expected<void, std::string> check_port_name(
      std::string_view name) const = 0;

  // Opens the port for reading and writing, held by this process alone (a second open, here or
  // by another program, fails while this one lives), at `baud_rate` (1200 to 115200 and the
  // common higher rates), 8N1 without flow control; input that arrived before the open is
  // dropped. The error says why: a bad name, no such device, not a serial port, the port in use,
  // an unsupported rate, or the system's text.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SerialPort>, std::string> open(
      std::string_view name, int baud_rate) const = 0;

  [[nodiscard]] static const SerialPorts& system();
};

// The devices view's entries: every port of `ports.list()` with its display name.
[[nodiscard]] std::vector<SerialPortEntry> list_serial_ports(const SerialPorts& ports);

}  // namespace orvik::platform
