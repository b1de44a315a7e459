#pragma once

// The demo workspace's data of one cabinet: GET /api/watch, /api/notifications, /api/artifacts,
// /api/operations and /api/preferences with "?cabinet_id=N" answer only a caller who works for
// cabinet N (see callers.hpp and account_routes.hpp), as a backend keeps one organisation's data
// from another's. Without a cabinet_id they answer the workspace's own view, as the demo page polls
// them. Thread contract: a plain function over a TokenBook shared by any number of threads.

#include <optional>

#include "http_message.hpp"

namespace orvik::standin {

class TokenBook;

// The refusal of a request whose query names a cabinet: 400 {"code": "cabinet_id_invalid"} for
// a cabinet_id that is not one signed 64-bit decimal number, 401 for a caller without credentials,
// 404 {"code": "cabinet_not_found"} for a cabinet the caller does not work for. Nullopt when the
// request may be answered (no cabinet_id, or the caller's own cabinet).
[[nodiscard]] std::optional<Answer> refuse_foreign_cabinet(const Request& request,
                                                           const TokenBook& tokens);

}  // namespace orvik::standin
