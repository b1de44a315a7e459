/*
 * Reads the process's environment variables through getenv and hands out one shared, stateless
 * instance.
 */
#include "platform/environment.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace orvik::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  // An unset variable and a variable that is not valid UTF-8 both give nullopt, so callers cannot
  // tell them apart.
  std::optional<std::string> variable(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace orvik::platform
