// The diagnostic-job check on any answer of the diagnostics poll: the answer's bytes are read as
// the backend client reads them (JSON, no exceptions). A job that passes is exactly an object of
// "type" "diagnostic", a 32-digit lower-case hexadecimal "id" and a known "kind", and nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.hpp"
#include "support/check.hpp"

using namespace orvik;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json answer = json::parse(fuzz::text_of(data, size), nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;
  const auto job = diagnostics::check_job(answer);
  if (!job) return 0;
  fuzz::check(answer.is_object() && answer.size() == 3, "a job is an object of three members");
  fuzz::check(answer.at("type") == "diagnostic", "a job's type is diagnostic");
  fuzz::check(answer.at("id") == job->id && job->id.size() == 32 &&
                  std::ranges::all_of(job->id,
                                      [](char c) {
                                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                                      }),
              "a job's id is its 32 lower-case hexadecimal digits");
  fuzz::check(answer.at("kind") == job->kind &&
                  std::ranges::find(diagnostics::kDiagnosticKinds, job->kind) !=
                      diagnostics::kDiagnosticKinds.end(),
              "a job's kind is one of the known kinds");
  return 0;
}
