#pragma once

// The scanner's local routes, every path under "/local/scanner/": a POST carries a JSON object of
// at most 32,000 bytes; the scanner runtime is made on the first of them; the command is chosen
// by the rest of the path and the method. The scanner's errors answer 400, 429, 503 or 404 with
// {"error": message}.

#include <string_view>

#include "gate/http_server.hpp"

namespace orvik::gate {

struct GateServices;

inline constexpr std::string_view kScannerPrefix = "/local/scanner/";
inline constexpr std::size_t kScannerBodyLimit = 32'000;
inline constexpr std::string_view kBadScannerRequest = "Неверный запрос сканера.";
inline constexpr std::string_view kUnknownScannerCommand = "Команда сканера не найдена.";

// Serves a request whose path begins with kScannerPrefix. `method` is "GET" or "POST".
void serve_scanner(GateServices& services, const GateRequest& request, std::string_view method,
                   std::string_view path, RequestChannel& channel);

// Ends the scanning session, if the scanner runtime exists (a login or logout changes whose scans
// they would be).
void end_scanning_session(GateServices& services);

}  // namespace orvik::gate
