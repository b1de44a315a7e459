#pragma once

// The backend proxy: forwards an admitted request to the backend origin with the workstation's
// credentials and relays the answer. Runs on the request's thread; nothing is shared between
// requests.

#include <string_view>

#include "gate/http_server.hpp"

namespace orvik::gate {

class Gate;
struct GateServices;

inline constexpr std::size_t kProxyRequestBodyLimit = 20'000'000;
inline constexpr std::size_t kProxyAnswerBodyLimit = 200'000'000;

// `method` is upper case and one the gate serves; the target has passed the admission checks. The
// time limits count on the gate's clock.
void forward_to_backend(const Gate& gate, GateServices& services, const GateRequest& request,
                        std::string_view method, RequestChannel& channel);

}  // namespace orvik::gate
