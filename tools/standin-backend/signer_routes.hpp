#pragma once

// The workstation signer's exchanges, for an authorised caller (see callers.hpp):
//   POST /api/signer/hello {"certificates", "error", "session", "signing_encodings"} -> {"session"}
//   GET  /api/signer/wait  with X-Orvik-Signer-Session: ID, or ?session=ID (form-encoded); held
//        until a job is queued or the hold time (30 s) passes, then {"type": "none"}; 400 without
//        a session, 409 for an unknown one, 422 for the header form when it is refused
//   POST /api/signer/result {...} -> {"ok": true}
// and their control API (loopback only, never logged, JSON whatever the Content-Type):
//   POST   /__standin/signer/jobs {any JSON} -> {"queued": position among the jobs not yet handed
//          out, 1 for the next}; the body is the answer of a later wait exactly as sent
//   GET    /__standin/signer/results  -> [{"body", "verified", ...}], see SignerDesk::results_json
//   POST   /__standin/signer/mode {"header_form"?: "accept" or "refuse422", "hold_ms"?: 1..30000}
//          -> the state
//   GET    /__standin/signer/state    -> see SignerDesk::state_json
//   DELETE /__standin/signer          forgets sessions, jobs, results, counts and the mode
// Thread contract: the routes may run on any number of threads at once.

namespace orvik::standin {

class Dispatcher;
class Router;
class SignerDesk;
class TokenBook;

// Everything given must outlive the routes.
void add_signer_routes(Router& routes, SignerDesk& desk, const TokenBook& tokens);
void add_signer_control_routes(Dispatcher& dispatcher, SignerDesk& desk);

}  // namespace orvik::standin
