/*
 * Serial ports for tests that only list them: the listing is whatever the test puts in `ports`,
 * every port name passes the check, and opening any port always fails.
 */
#pragma once

// Serial ports a test lists; none of them opens.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_ports.hpp"

namespace orvik::testing {

class ListedSerialPorts final : public platform::SerialPorts {
 public:
  std::vector<platform::SerialPortDescription> ports;

  std::vector<platform::SerialPortDescription> list() const override { return ports; }
  // Any name is accepted, including an empty one.
  std::expected<void, std::string> check_port_name(std::string_view) const override { return {}; }
  std::expected<std::unique_ptr<platform::SerialPort>, std::string> open(std::string_view,
                                                                         int) const override {
    return std::unexpected(std::string("not available in this test"));
  }
};

}  // namespace orvik::testing
