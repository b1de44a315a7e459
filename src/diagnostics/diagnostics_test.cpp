/*
 * Checks check_job against a table of poll answers. The table holds a valid job, each of the four
 * kinds, and answers that each differ from the valid job in one way. All but the four valid rows
 * must give no job.
 */
#include "diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

namespace orvik::diagnostics {
namespace {

using nlohmann::json;

TEST(DiagnosticJobTest, OnlyAJobOfExactlyTypeIdAndKnownKindPasses) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const json valid = {{"type", "diagnostic"}, {"id", id}, {"kind", "backend_health"}};
  // Copies the valid answer and sets or adds one member, so each case differs from a passing job
  // in that member only.
  const auto with = [&](const char* name, json value) {
    json job = valid;
    job[name] = std::move(value);
    return job;
  };
  // A fourth member fails even when it is null, since the member count is checked. "id missing"
  // keeps three members to show that the id itself is required.
  const struct {
    std::string_view name;
    json answer;
    std::optional<DiagnosticJob> job;
  } cases[] = {
      {"valid", valid, DiagnosticJob{id, "backend_health"}},
      {"every kind: certificates", with("kind", "certificates"), DiagnosticJob{id, "certificates"}},
      {"every kind: inventory", with("kind", "kkt-piot-v1"), DiagnosticJob{id, "kkt-piot-v1"}},
      {"every kind: browser suite", with("kind", "own-app-e2e-v1"),
       DiagnosticJob{id, "own-app-e2e-v1"}},
      {"no job", {{"type", "none"}}, std::nullopt},
      {"type of another case", with("type", "Diagnostic"), std::nullopt},
      {"a fourth member", with("extra", 1), std::nullopt},
      {"a fourth member that is null", with("note", nullptr), std::nullopt},
      {"id in upper case", with("id", "0123456789ABCDEF0123456789ABCDEF"), std::nullopt},
      {"id of 31 digits", with("id", id.substr(1)), std::nullopt},
      {"id of 33 digits", with("id", id + "0"), std::nullopt},
      {"id with a non-hex letter", with("id", "g" + id.substr(1)), std::nullopt},
      {"id a number", with("id", 7), std::nullopt},
      {"kind unknown", with("kind", "shell"), std::nullopt},
      {"kind in upper case", with("kind", "BACKEND_HEALTH"), std::nullopt},
      {"kind an array", with("kind", json::array({"backend_health"})), std::nullopt},
      {"id missing", json{{"type", "diagnostic"}, {"kind", "backend_health"}, {"x", id}},
       std::nullopt},
      {"an array", json::array({valid}), std::nullopt},
      {"a string", "diagnostic", std::nullopt},
  };
  // The case name goes into the failure message, telling which row failed.
  for (const auto& c : cases) EXPECT_EQ(check_job(c.answer), c.job) << c.name;
}

}  // namespace
}  // namespace orvik::diagnostics
