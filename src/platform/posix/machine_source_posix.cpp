#include "platform/machine_source.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/posix/machine_source_files.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMachineIdDigits = 32;

// systemd writes "uninitialized" (and an image may ship an empty or zeroed file) until the machine
// has an id of its own; such a value is shared by many machines and identifies none of them.
bool is_machine_id(std::string_view value) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  return value.size() == kMachineIdDigits && std::ranges::all_of(value, is_hex) &&
         !std::ranges::all_of(value, [](char c) { return c == '0'; });
}

class PosixMachineSource final : public MachineSource {
 public:
  explicit PosixMachineSource(std::vector<fs::path> id_files) : id_files_(std::move(id_files)) {}

  std::optional<std::string> installation_id() const override {
    for (const fs::path& file : id_files_) {
      auto content = read_file(file);
      if (!content || !is_valid_utf8(*content)) continue;
      const std::string_view value = trim(*content);
      if (is_machine_id(value)) return std::string(value);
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

 private:
  const std::vector<fs::path> id_files_;  // constant after construction
};

}  // namespace

const MachineSource& MachineSource::system() {
  static const PosixMachineSource source({"/etc/machine-id", "/var/lib/dbus/machine-id"});
  return source;
}

std::unique_ptr<MachineSource> make_machine_source(std::vector<fs::path> id_files) {
  return std::make_unique<PosixMachineSource>(std::move(id_files));
}

}  // namespace orvik::platform
