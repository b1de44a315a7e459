#pragma once

namespace orvik::standin {

class Dispatcher;

// The control API under /__standin/: GET and DELETE requests (the request log), POST and DELETE
// script (scripted answers), GET connections ({"accepted": N}, the TCP connections accepted since
// the start) and POST connections ({"close_idle_after_ms": N}: a kept connection whose answer goes
// out from then on is closed when it waits N ms for its next request, after a TLS close_notify over
// TLS; 0 or null: never).
// Later areas add their own control routes beside these.
void add_control_routes(Dispatcher& dispatcher);

}  // namespace orvik::standin
