/*
 * Maps requests to handlers, trying exact (path, method) pairs before path prefixes, and turns a
 * path that is routed only for other methods into a 405 that lists them. add and add_prefix fill
 * the two tables during set-up; route only reads them.
 */
#include "router.hpp"

#include <algorithm>

#include "answers.hpp"

namespace orvik::standin {

void Router::add(std::string method, std::string path, Handler handler) {
  // A second add for the same path and method replaces the earlier handler.
  exact_[{std::move(path), std::move(method)}] = std::move(handler);
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::pair(std::move(method), std::move(handler)));
  // Re-sorting by length after each addition keeps longer prefixes first; the stable sort keeps
  // prefixes of equal length in the order they were added.
  std::ranges::stable_sort(
      prefixes_, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::optional<Answer> Router::route(const Request& request) const {
  if (auto it = exact_.find({request.path, request.method}); it != exact_.end()) {
    return it->second(request);
  }
  std::string allowed;
  // The map orders keys by path, then method, and "" sorts before every method, so lower_bound
  // finds this path's first entry and the loop collects each of its methods, e.g. "GET, POST".
  for (auto it = exact_.lower_bound({request.path, ""});
       it != exact_.end() && it->first.first == request.path; ++it) {
    allowed += (allowed.empty() ? "" : ", ") + it->first.second;
  }
  // Prefixes are consulted only when the path has no exact route for any method, so such a path
  // gets 405 even when a prefix route has the requested method.
  if (allowed.empty()) {
    for (const auto& [prefix, route] : prefixes_) {
      if (!request.path.starts_with(prefix)) continue;
      // The first matching prefix with this method answers; the methods of the other matching
      // prefixes go into Allow and are used only when none matches.
      if (route.first == request.method) return route.second(request);
      allowed += (allowed.empty() ? "" : ", ") + route.first;
    }
  }
  if (allowed.empty()) return std::nullopt;
  Answer answer =
      error_answer(405, "Метод не поддерживается для этого адреса.", "method_not_allowed");
  answer.headers.emplace_back("Allow", allowed);
  return answer;
}

}  // namespace orvik::standin
