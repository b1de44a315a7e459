/*
 * Picks the fiscal-equipment components out of the installed services and programs and builds the
 * inventory diagnostic's result. query_components matches each listed item against one of two
 * case-insensitive ICU patterns, compiled on first use, and renders the matches as JSON text.
 * inventory_result starts from default_inventory and lets take_query_output copy the four query
 * members from that text only when the text passes the size and shape checks. The check passes
 * only when both queries report "ok".
 */
#include "diagnostics/inventory.hpp"

#include <fmt/format.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

#include "diagnostics/diagnostics.hpp"
#include "platform/installed_software.hpp"

namespace orvik::diagnostics {
namespace {

using nlohmann::json;

constexpr std::string_view kServicePattern =
    R"(^(ESM([: _.-]|$)|ATOL[: _-].*(grpc|uem)|АТОЛ[: _-].*(grpc|uem)))";
constexpr std::string_view kProgramPattern =
    R"((\bATOL\b|АТОЛ|Единый сервисный модуль|^ЕСМ\b|^ESM\b))";

constexpr std::array<const char*, 4> kQueryMembers = {"services_query", "programs_query",
                                                      "services", "programs"};

// A pattern compiled once; patterns are safe to share between threads, matchers are not.
std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
  // A pattern that fails to compile yields null. found_in treats null as never matching, so no
  // item is picked.
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, parse_error, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

// Whether `pattern` matches somewhere in `text` (UTF-8; invalid sequences stand for U+FFFD).
bool found_in(const icu::RegexPattern* pattern, std::string_view text) {
  if (pattern == nullptr) return false;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

const icu::RegexPattern* service_pattern() {
  // Function-local static: compiled on the first call, with initialisation the language serialises
  // between threads, and kept for the program's life.
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(kServicePattern);
  return pattern.get();
}

const icu::RegexPattern* program_pattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(kProgramPattern);
  return pattern.get();
}

}  // namespace

bool is_component_service(const platform::InstalledService& service) {
  return found_in(service_pattern(), service.name) ||
         found_in(service_pattern(), service.display_name);
}

bool is_component_program(const platform::InstalledProgram& program) {
  return found_in(program_pattern(), program.name) || found_in(program_pattern(), program.summary);
}

std::string query_components(const platform::InstalledSoftware& software) {
  json output = {{"services_query", "error"},
                 {"programs_query", "error"},
                 {"services", json::array()},
                 {"programs", json::array()}};
  // When the services cannot be listed, "services_query" stays "error" and the list stays empty,
  // while the programs are still read.
  if (const auto services = software.services()) {
    output["services_query"] = "ok";
    for (const platform::InstalledService& service : *services) {
      // The limit is checked before matching, so the loop stops on the item after the fortieth
      // match. For example, 45 matching services give the first 40 in the order listed.
      if (output["services"].size() == kInventoryItemLimit) break;
      if (!is_component_service(service)) continue;
      output["services"].push_back({{"name", service.name},
                                    {"display_name", service.display_name},
                                    {"state", service.state},
                                    {"start_mode", service.start_mode}});
    }
  }
  // A place of programs that cannot be read marks the query "error" and keeps what the others
  // hold.
  const platform::ProgramList programs = software.programs();
  output["programs_query"] = programs.error.empty() ? "ok" : "error";
  for (const platform::InstalledProgram& program : programs.programs) {
    if (output["programs"].size() == kInventoryItemLimit) break;
    if (!is_component_program(program)) continue;
    output["programs"].push_back(
        {{"name", program.name}, {"version", program.version}, {"publisher", program.publisher}});
  }
  // Compact text. The replace handler turns invalid UTF-8 in a name into U+FFFD instead of
  // throwing.
  return output.dump(-1, ' ', false, json::error_handler_t::replace);
}

json default_inventory(std::chrono::system_clock::time_point collected_at,
                       std::string_view platform) {
  return {{"schema_version", 1},       {"collected_at", rfc3339_utc(collected_at)},
          {"platform", platform},      {"services_query", "error"},
          {"programs_query", "error"}, {"services", json::array()},
          {"programs", json::array()}};
}

void take_query_output(json& inventory, std::string_view output) {
  // Rejected by size before parsing, so an output of 64,001 bytes leaves the defaults untouched.
  if (output.size() > kInventoryOutputLimit) return;
  // Parsed without exceptions: malformed text gives a discarded value, which the next line
  // rejects.
  json parsed = json::parse(output, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != kQueryMembers.size()) return;
  for (const char* name : kQueryMembers) {
    // Exactly four members, all with these names. Their types are not checked, so an output whose
    // "programs" is 7 is still taken.
    if (!parsed.contains(name)) return;
  }
  // Moved only after every check passes, so these four members are either all replaced or all left
  // as they were.
  for (const char* name : kQueryMembers) inventory[name] = std::move(parsed[name]);
}

json inventory_result(const platform::InstalledSoftware& software, std::string_view version,
                      std::chrono::system_clock::time_point now) {
  json inventory = default_inventory(now, software.platform_name());
  // The query output goes through its text form, so the size and shape checks apply to it as to
  // any output.
  take_query_output(inventory, query_components(software));
  const bool complete = inventory["services_query"] == "ok" && inventory["programs_query"] == "ok";
  return {
      {"version", version},
      {"checks",
       json::array({check(kInventoryCheck, complete ? "passed" : "blocked", kInventoryDetail)})},
      {"piot", std::move(inventory)}};
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring to whole days keeps the time of day non-negative for instants before 1970 too. One
  // nanosecond before 1999-01-01 gives 1998-12-31 and 23:59:59.999999999.
  const auto instant = time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{instant - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  // Uses the fewest exact digits. 125 ms is 125,000,000 ns, divisible by 1,000,000, so it gives
  // ".125". 125,001 µs is 125,001,000 ns, so it gives ".125001". 100 ms keeps ".100".
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      text += fmt::format(".{:06}", fraction / 1'000);
    } else {
      text += fmt::format(".{:09}", fraction);
    }
  }
  return text + "+00:00";
}

}  // namespace orvik::diagnostics
