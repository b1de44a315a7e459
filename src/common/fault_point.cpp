#include "common/fault_point.hpp"

#include <cstdlib>

namespace orvik {
namespace {

std::string& armed() {
  static std::string name;
  return name;
}

}  // namespace

void fault_point(std::string_view name) {
  if (!armed().empty() && armed() == name) std::_Exit(kFaultPointExit);
}

void arm_fault_point(std::string name) { armed() = std::move(name); }

}  // namespace orvik
