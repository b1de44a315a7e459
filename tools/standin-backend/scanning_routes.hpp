#pragma once

// The workstation's scanning exchanges, for an authorised caller (see callers.hpp) in a cabinet it
// works for (account_routes.hpp's works_for; another cabinet is 404 {"code": "cabinet_not_found"},
// as the workspace's routes answer it):
//   GET  /api/scanning/sessions/{id}?cabinet_id=N ({id} with its percent escapes decoded) ->
//        {"paused", "settings", "boxes": [{"id", "state", "print_state" when set}]}; 404 {"error"}
//        for a session unknown in that cabinet, 400 without a decimal cabinet_id
//   POST /api/scanning/sessions/{id}/scan {"cabinet_id": integer, "code": string, "reading_id":
//        string} (application/json, nothing else) -> {"duplicate": false, "counted": codes counted
//        in the session} for a new code, {"duplicate": true, "counted"} for one counted already;
//        a reading id the session has answered is answered as then; 404 {"error"} for a session
//        unknown in that cabinet, 400 for another body
// and their control API (loopback only, never logged, JSON whatever the Content-Type):
//   POST   /__standin/scanning/sessions {"cabinet_id", "session_id", "paused"?, "settings"?,
//          "boxes"?: [{"id", "state", ...}]} (members as parse_scanning_session checks them)
//          creates a session or replaces a known one's (its counted codes and reading ids stay)
//          -> its status
//   GET    /__standin/scanning/scans -> [{"session_id", "cabinet_id", "code", "reading_id",
//          "answer": "accepted", "duplicate" or the status of a refusal, "credential": who posted
//          it as callers.hpp's credential_of tells it (null when the caller is not known),
//          "repeat"?: true}], every scan POST received in order, scripted answers
//          (/__standin/script) included with their status; members the body did not carry well
//          are null
//   DELETE /__standin/scanning/scans    forgets the scans
//   DELETE /__standin/scanning          forgets the sessions and the scans
// Scanned codes never reach standard error.
// Thread contract: the routes may run on any number of threads at once.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http_message.hpp"

namespace orvik::standin {

class Dispatcher;
class Router;
class ScanningDesk;
class TokenBook;

// Everything given must outlive the routes.
void add_scanning_routes(Router& routes, ScanningDesk& desk, const TokenBook& tokens);
// Also has scripted answers to scans recorded.
void add_scanning_control_routes(Dispatcher& dispatcher, ScanningDesk& desk,
                                 const TokenBook& tokens);

// The one decimal "cabinet_id" of the request's query; nullopt when there is none, more than one,
// or one that is not a signed 64-bit decimal number.
[[nodiscard]] std::optional<std::int64_t> query_cabinet(const Request& request);

// The query parameter `name` of the request as one decimal number: an empty optional when the
// query does not name it, nullopt when the query is malformed, names it more than once or names
// something that is not such a number. For std::int64_t and std::size_t.
template <class Number>
[[nodiscard]] std::optional<std::optional<Number>> query_number(const Request& request,
                                                                std::string_view name);

}  // namespace orvik::standin
