#pragma once

namespace orvik::standin {

class Dispatcher;

// The control API under /__standin/: GET and DELETE requests (the request log), POST and DELETE
// script (scripted answers). Later areas add their own control routes beside these.
void add_control_routes(Dispatcher& dispatcher);

}  // namespace orvik::standin
