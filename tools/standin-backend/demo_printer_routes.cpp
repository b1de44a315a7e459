/*
 * Exposes the demo printer's jobs in two ways. GET /api/demo/printer/jobs serves an identified
 * caller, with each job's PNG in base64 and an optional after filter. GET /__standin/printer on
 * the control router lists the port, the given queue name and the jobs without images. Both routes
 * take a printer pointer that is null when the printer is not running.
 */
#include "demo_printer_routes.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "answers.hpp"
#include "callers.hpp"
#include "common/base64.hpp"
#include "demo_label_printer.hpp"
#include "dispatcher.hpp"
#include "router.hpp"
#include "scanning_routes.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// The "after" of the request's query: 0 when there is none, nullopt when there is more than one
// or one that is not a decimal number.
std::optional<std::size_t> query_after(const Request& request) {
  // A failure here means a repeated or non-decimal after. An absent after becomes 0, which lists
  // every job because indices start at 1.
  const auto after = query_number<std::size_t>(request, "after");
  if (!after) return std::nullopt;
  return after->value_or(0);
}

json job_json(const PrintedJob& job, bool with_image) {
  json entry = {
      {"index", job.index}, {"bytes", job.bytes}, {"width", job.width}, {"height", job.height}};
  // The image is added only when asked for; the control listing leaves it out and keeps only the
  // job's size and dimensions.
  if (with_image) {
    entry["png_base64"] = base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(job.png.data()), job.png.size()));
  }
  // The "problem" key appears only for jobs that did not decode.
  if (!job.problem.empty()) entry["problem"] = job.problem;
  return entry;
}

Answer handle_jobs(const DemoLabelPrinter* printer, const TokenBook& tokens,
                   const Request& request) {
  // The caller is identified before the printer is checked, so a request without valid credentials
  // gets 401 even when the printer is off.
  auto caller = identify(request, tokens);
  if (!caller) return caller.error();
  if (printer == nullptr) {
    return error_answer(404, "Демо-принтер этикеток не запущен.", "demo_printer_off");
  }
  const auto after = query_after(request);
  if (!after) return error_answer(400, "Укажите номер задания числом в after.", "after_invalid");
  json jobs = json::array();
  for (const PrintedJob& job : printer->jobs(*after)) jobs.push_back(job_json(job, true));
  return json_answer(200, jobs);
}

}  // namespace

void add_demo_printer_routes(Router& routes, const DemoLabelPrinter* printer,
                             const TokenBook& tokens) {
  // The printer pointer is copied and the token book is captured by reference, so both must
  // outlive the router.
  routes.add("GET", "/api/demo/printer/jobs", [printer, &tokens](const Request& request) {
    return handle_jobs(printer, tokens, request);
  });
}

void add_demo_printer_control_routes(Dispatcher& dispatcher, const DemoLabelPrinter* printer,
                                     std::string queue) {
  dispatcher.control_routes().add(
      "GET", "/__standin/printer", [printer, queue = std::move(queue)](const Request&) {
        json jobs = json::array();
        if (printer != nullptr) {
          for (const PrintedJob& job : printer->jobs()) jobs.push_back(job_json(job, false));
        }
        // With no printer the answer still has the queue name, but with port 0 and an empty job
        // list.
        return json_answer(200, {{"port", printer != nullptr ? printer->port() : 0},
                                 {"queue", queue},
                                 {"jobs", jobs}});
      });
}

}  // namespace orvik::standin
