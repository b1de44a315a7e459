#pragma once

// Scanning for the demo workspace, which cannot reach the control API through the workstation's
// gate:
//   POST /api/demo/scanning/session {"cabinet_id": integer} (application/json) -> {"session_id",
//        "cabinet_id"}: a fresh session of that cabinet (a random id of 32 lower-case hexadecimal
//        digits, not paused, {"mode": "set_head_first"}, no boxes; with a print queue given, the
//        settings name it as "printer" with "label_size" "100x70" and "dpi" 203); 404 {"error"}
//        for a cabinet the caller does not work for, 400 for another body
//   GET  /api/demo/scanning/sessions/{id}/scans?cabinet_id=N -> {"session_id", "cabinet_id",
//        "counted": codes the session counted, "readings": reading ids it answered}; 404 {"error"}
//        for a session unknown in that cabinet or a cabinet not the caller's, 400 without a
//        decimal cabinet_id
//   POST /api/demo/scanning/sessions/{id}/boxes {"cabinet_id": integer} (application/json) ->
//        {"session_id", "cabinet_id", "box": {"id", "state": "done", "label_printer"?}}: the
//        session closes one more box (its id an integer no other box has), whose label the
//        workstation then prints; with a print queue given, the box's label names it as its
//        printer. 404 {"error"} for a session unknown in that cabinet or a cabinet not the
//        caller's, 400 for another body
// All need an authorised caller (see callers.hpp). Codes are neither answered nor logged.
// Thread contract: the routes may run on any number of threads at once.

#include <string>

namespace orvik::standin {

class Router;
class ScanningDesk;
class TokenBook;

// Everything given must outlive the routes. `printer_queue` may be empty (no queue).
void add_demo_scanning_routes(Router& routes, ScanningDesk& desk, const TokenBook& tokens,
                              std::string printer_queue);

}  // namespace orvik::standin
