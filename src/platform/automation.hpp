#pragma once

// Late-bound automation objects, as a component registered by ProgID offers them: members reached
// by name (get a property, put it, put it by reference, call a method) with values of a few kinds.
// On Windows the runtime is COM's IDispatch; a replacement that answers the same calls may stand in
// where there is none (tests script one).
// Thread contract: a runtime may be used from any thread; an object lives and dies on the thread
// that created it and is never handed to another.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/certificate_store.hpp"

namespace orvik::platform {

class AutomationObject;

// An automation date: days since 1899-12-30 00:00, the fraction the time of day, in the local time
// of the machine (it carries no time zone).
struct AutomationDate {
  double days = 0;
  friend bool operator==(const AutomationDate&, const AutomationDate&) = default;
};

// Empty (also what a value of a kind not listed here arrives as), a boolean, an integer, a floating
// number, a date, text (UTF-8) or an object.
using AutomationValue = std::variant<std::monostate, bool, std::int64_t, double, AutomationDate,
                                     std::string, std::shared_ptr<AutomationObject>>;

class AutomationObject {
 public:
  AutomationObject() = default;
  virtual ~AutomationObject() = default;
  AutomationObject(const AutomationObject&) = delete;
  AutomationObject& operator=(const AutomationObject&) = delete;

  // Failures take the COM error shape: "{member}: {text}" when the name is unknown, "{member}:
  // {text} (0x{HRESULT})" when the call failed, with the HRESULT.
  [[nodiscard]] virtual std::expected<AutomationValue, ComError> get(std::string_view member) = 0;
  [[nodiscard]] virtual std::expected<void, ComError> put(std::string_view member,
                                                          const AutomationValue& value) = 0;
  [[nodiscard]] virtual std::expected<void, ComError> put_reference(
      std::string_view member, const AutomationValue& value) = 0;
  [[nodiscard]] virtual std::expected<AutomationValue, ComError> call(
      std::string_view member, std::span<const AutomationValue> arguments) = 0;
};

class AutomationRuntime {
 public:
  AutomationRuntime() = default;
  virtual ~AutomationRuntime() = default;
  AutomationRuntime(const AutomationRuntime&) = delete;
  AutomationRuntime& operator=(const AutomationRuntime&) = delete;

  // A new object of the component registered as `prog_id`, on the calling thread. A component that
  // is not registered gives `missing_message` with no HRESULT; one that fails to start gives
  // "{prog_id}: {text}" with its HRESULT.
  [[nodiscard]] virtual std::expected<std::shared_ptr<AutomationObject>, ComError> create(
      std::string_view prog_id, std::string_view missing_message) const = 0;
};

}  // namespace orvik::platform
