/*
 * compute_identity accepts only an object whose connected is the boolean true and whose thumbprint
 * and contour are non-empty strings. It then writes those with machine_id as compact JSON, so
 * equal inputs give byte-equal texts.
 */
#include "scanner/identity.hpp"

#include <nlohmann/json.hpp>

namespace orvik::scanner {
namespace {

// True only for a member that exists, is a string and is not empty.
bool non_empty_string(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::expected<std::string, ScannerError> compute_identity(const nlohmann::json& status) {
  if (!status.is_object() || status.value("connected", nlohmann::json()) != true ||
      !non_empty_string(status, "thumbprint") || !non_empty_string(status, "contour")) {
    return std::unexpected(
        ScannerError{ScannerError::Kind::kRequest, std::string(kConnectWithCertificate)});
  }
  // A machine_id that is missing or not a string becomes "" instead of causing a refusal.
  const auto machine = status.find("machine_id");
  // nlohmann's object keeps its members in alphabetical order: contour, machine_id, thumbprint.
  const nlohmann::json identity{
      {"contour", status["contour"]},
      {"machine_id", machine != status.end() && machine->is_string() ? *machine : nlohmann::json("")},
      {"thumbprint", status["thumbprint"]},
  };
  // Indent -1 gives no spaces; false keeps non-ASCII as UTF-8, and replace substitutes invalid
  // UTF-8 rather than throwing.
  return identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvik::scanner
