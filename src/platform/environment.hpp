#pragma once

// The process environment, behind an interface so that the rules that read it can be tested with a
// fake. Thread contract: implementations are safe to read from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform {

class Environment {
 public:
  Environment() = default;
  virtual ~Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The variable's value as UTF-8; nullopt when it is unset or is not valid text.
  [[nodiscard]] virtual std::optional<std::string> variable(std::string_view name) const = 0;

  // The environment of this process.
  [[nodiscard]] static const Environment& process();
};

}  // namespace orvik::platform
