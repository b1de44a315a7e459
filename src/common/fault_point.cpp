/*
 * Keeps the armed name in a function-local static and compares it at each named point; the
 * throwing form also keeps an atomic flag, so it throws once per arming.
 */
#include "common/fault_point.hpp"

#include <atomic>
#include <cstdlib>

namespace orvik {
namespace {

std::string& armed() {
  static std::string name;
  return name;
}

std::atomic<bool>& thrown() {
  static std::atomic<bool> once{false};
  return once;
}

}  // namespace

void fault_point(std::string_view name) {
  if (!armed().empty() && armed() == name) std::_Exit(kFaultPointExit);
}

void throwing_fault_point(std::string_view name) {
  if (armed().empty() || armed() != name) return;
  // exchange sets the flag and reports whether it was already set.
  if (thrown().exchange(true)) return;
  throw FaultPointError("fault point " + std::string(name));
}

void arm_fault_point(std::string name) {
  armed() = std::move(name);
  thrown().store(false);
}

}  // namespace orvik
