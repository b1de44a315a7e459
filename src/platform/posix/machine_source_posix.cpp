#include "platform/machine_source.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"

namespace orvik::platform {
namespace {

constexpr std::array<const char*, 2> kMachineIdFiles = {"/etc/machine-id",
                                                        "/var/lib/dbus/machine-id"};

class PosixMachineSource final : public MachineSource {
 public:
  std::optional<std::string> installation_id() const override {
    for (const char* file : kMachineIdFiles) {
      auto content = read_file(file);
      if (!content || !is_valid_utf8(*content)) continue;
      const std::string_view value = trim(*content);
      if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
  }

  std::optional<std::string> computer_name(const Environment& environment) const override {
    if (auto name = environment.variable("COMPUTERNAME"); name && !name->empty()) return name;
    std::array<char, HOST_NAME_MAX + 1> host{};
    if (gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return std::nullopt;
    std::string name(host.data());
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
  }
};

}  // namespace

const MachineSource& MachineSource::system() {
  static const PosixMachineSource source;
  return source;
}

}  // namespace orvik::platform
