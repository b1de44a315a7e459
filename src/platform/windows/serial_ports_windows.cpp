#include "platform/serial_ports.hpp"

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

// The COM port device interface (ntddser.h) and the Ports setup class (devguid.h), written out:
// those headers need the driver kit's types or a GUID-defining include order.
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

constexpr DWORD kReadWaitMilliseconds = 100;
constexpr DWORD kWriteWaitMilliseconds = 1000;
constexpr int kMostAncestors = 16;

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class DeviceList {
 public:
  explicit DeviceList(HDEVINFO list) : list_(list) {}
  ~DeviceList() {
    if (valid()) ::SetupDiDestroyDeviceInfoList(list_);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  [[nodiscard]] bool valid() const { return list_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HDEVINFO get() const { return list_; }

 private:
  HDEVINFO list_;
};

class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() {
    if (valid()) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  [[nodiscard]] bool valid() const { return key_ != nullptr && key_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_;
};

std::string last_error_text() { return windows::error_text(::GetLastError()); }

// A string value of the device's hardware key, such as PortName.
std::optional<std::wstring> device_key_text(HDEVINFO list, SP_DEVINFO_DATA& device,
                                            const wchar_t* value) {
  const RegistryKey key(
      ::SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE));
  if (!key.valid()) return std::nullopt;
  wchar_t text[256] = {};
  DWORD type = 0;
  DWORD size = sizeof(text) - sizeof(wchar_t);  // room for the terminator the value may lack
  if (::RegQueryValueExW(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  std::wstring result(text, size / sizeof(wchar_t));
  while (!result.empty() && result.back() == L'\0') result.pop_back();
  return result;
}

std::optional<std::wstring> friendly_name(HDEVINFO list, SP_DEVINFO_DATA& device) {
  wchar_t text[512] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_FRIENDLYNAME, &type,
                                           reinterpret_cast<BYTE*>(text), sizeof(text) - 2,
                                           nullptr) ||
      type != REG_SZ) {
    return std::nullopt;
  }
  return std::wstring(text);
}

// The device instance ids from the device up its parents (USB\VID_..., BTHENUM\..., PCI\...).
std::vector<std::string> instance_chain(DEVINST device) {
  std::vector<std::string> chain;
  for (int depth = 0; depth < kMostAncestors; ++depth) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(device, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
    chain.push_back(windows::to_utf8_replacing(id));
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, device, 0) != CR_SUCCESS) break;
    device = parent;
  }
  return chain;
}

// Adds the present devices of one SetupAPI list that have a COM port name, skipping names seen.
void add_ports(HDEVINFO list, std::vector<SerialPortDescription>& ports) {
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD index = 0; ::SetupDiEnumDeviceInfo(list, index, &device); ++index) {
    const auto port_name = device_key_text(list, device, L"PortName");
    if (!port_name) continue;
    std::string name = windows::to_utf8_replacing(*port_name);
    if (!check_com_port_name(name)) continue;  // LPT1 and the like share the Ports class
    if (std::ranges::find(ports, name, &SerialPortDescription::name) != ports.end()) continue;
    const auto friendly = friendly_name(list, device);
    ports.push_back(
        windows_port_description(std::move(name), instance_chain(device.DevInst),
                                 friendly ? windows::to_utf8_replacing(*friendly) : ""));
  }
}

std::optional<DWORD> supported_rate(int baud_rate) {
  switch (baud_rate) {
    case 1200:
    case 2400:
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
    case 230400:
    case 460800:
    case 921600:
      return static_cast<DWORD>(baud_rate);
    default:
      return std::nullopt;
  }
}

class WindowsSerialPort final : public SerialPort {
 public:
  explicit WindowsSerialPort(HANDLE handle) : handle_(handle) {}

  std::size_t available() override {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_.get(), &errors, &status)) return 0;
    return status.cbInQue;
  }

  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
    DWORD count = 0;
    // The port's time-outs make this return what has arrived, else wait up to 100 ms for a byte;
    // a time-out succeeds with no bytes.
    if (!::ReadFile(handle_.get(), buffer.data(), wanted, &count, nullptr)) {
      const DWORD error = ::GetLastError();
      DWORD line_errors = 0;
      ::ClearCommError(handle_.get(), &line_errors, nullptr);  // lets later reads go on
      return std::unexpected(windows::error_text(error));
    }
    return static_cast<std::size_t>(count);
  }

 private:
  ScopedHandle handle_;
};

class WindowsSerialPorts final : public SerialPorts {
 public:
  std::vector<SerialPortDescription> list() const override {
    std::vector<SerialPortDescription> ports;
    // Devices that offer the COM port interface, then the rest of the Ports class (some virtual
    // and Bluetooth ports register only the class).
    const DeviceList interfaces(::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (interfaces.valid()) add_ports(interfaces.get(), ports);
    const DeviceList ports_class(
        ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
    if (ports_class.valid()) add_ports(ports_class.get(), ports);
    return ports;
  }

  std::expected<void, std::string> check_port_name(std::string_view name) const override {
    return check_com_port_name(name);
  }

  std::expected<std::unique_ptr<SerialPort>, std::string> open(std::string_view name,
                                                               int baud_rate) const override {
    const std::string shown(name);
    const auto path = windows_port_device_path(name);
    if (!path) return std::unexpected("not a port name: " + shown);
    const auto rate = supported_rate(baud_rate);
    if (!rate) return std::unexpected("unsupported baud rate " + std::to_string(baud_rate));

    // No sharing: a second open, here or by another program, fails while this one lives.
    HANDLE opened =
        ::CreateFileW(windows::to_wide_replacing(*path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        return std::unexpected(shown + ": in use by another program");
      }
      return std::unexpected(shown + ": " + windows::error_text(error));
    }
    auto port = std::make_unique<WindowsSerialPort>(opened);
    if (::GetFileType(opened) != FILE_TYPE_CHAR) {
      return std::unexpected(shown + ": not a serial port");
    }

    DCB line{};
    line.DCBlength = sizeof(line);
    if (!::GetCommState(opened, &line)) return std::unexpected(shown + ": not a serial port");
    line.BaudRate = *rate;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = TRUE;
    line.fParity = FALSE;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDsrSensitivity = FALSE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fAbortOnError = FALSE;
    // The modem lines are raised and left alone (no hardware flow control); many USB scanners
    // send only while DTR is up.
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    if (!::SetCommState(opened, &line)) return std::unexpected(shown + ": " + last_error_text());

    // A read returns at once with what is waiting, else with the first byte to arrive, else
    // with nothing after 100 ms.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kReadWaitMilliseconds;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteWaitMilliseconds;
    if (!::SetCommTimeouts(opened, &timeouts)) {
      return std::unexpected(shown + ": " + last_error_text());
    }
    // Input that arrived before the port was ours belongs to no scan of this session.
    if (!::PurgeComm(opened, PURGE_RXABORT | PURGE_RXCLEAR)) {
      return std::unexpected(shown + ": " + last_error_text());
    }
    return port;
  }
};

}  // namespace

const SerialPorts& SerialPorts::system() {
  static const WindowsSerialPorts ports;
  return ports;
}

}  // namespace orvik::platform
