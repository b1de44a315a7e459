#pragma once

// The workstation diagnostics' exchanges, for a caller that names its workstation (X-Machine):
//   POST /api/desktop/heartbeat {"version", "browser_ready", "e2e_enabled", "certificates":
//        [{"thumbprint", "organization", "inn", "valid_to", "subject"}], "diagnostic_kinds"}
//        -> {"ok": true}; any other member, a missing one or a wrong type is refused with 400
//   GET  /api/desktop/jobs/next held until a job is queued or the hold time (30 s) passes, then
//        {"type": "none"}
//   POST /api/desktop/jobs/result {"id": 32 lower-case hex digits, "checks": [{"name", "status":
//        "passed", "failed" or "blocked", "detail"}], ...} -> {"ok": true}; else 400
// and their control API (loopback only, never logged, JSON whatever the Content-Type):
//   POST   /__standin/desktop/jobs {any JSON} -> {"queued": position among the jobs not yet
//          handed out, 1 for the next}; the body is the answer of a later poll exactly as sent
//   GET    /__standin/desktop/heartbeats -> every heartbeat body, oldest first
//   GET    /__standin/desktop/results    -> every result body, oldest first
//   POST   /__standin/desktop/mode {"hold_ms": 1..30000} -> the state
//   GET    /__standin/desktop/state      -> see DesktopDesk::state_json
//   DELETE /__standin/desktop            forgets heartbeats, jobs, results, counts and the mode
// Thread contract: the routes may run on any number of threads at once.

namespace orvik::standin {

class Dispatcher;
class DesktopDesk;

// Adds both the exchanges and their control API; the desk must outlive the routes.
void add_desktop_routes(Dispatcher& dispatcher, DesktopDesk& desk);

}  // namespace orvik::standin
