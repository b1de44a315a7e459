#pragma once

// Scripted answers set by tests through the control API. A script answers requests with its method
// and path (the target without its query) ahead of every built-in handler; when several match, the
// oldest answers; a script with a count of answers is removed after its last one.
// Thread contract: all members may be called from any thread at once.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"
#include "http_message.hpp"

namespace orvik::standin {

class ScriptBook {
 public:
  ScriptBook() = default;
  ScriptBook(const ScriptBook&) = delete;
  ScriptBook& operator=(const ScriptBook&) = delete;

  // Adds a script given as {"method", "path", "status", "headers": [[name, value], ...], "body" or
  // "body_base64", "delay_ms", "drop", "times"}; only "method" and "path" are required. The error
  // says which member is wrong.
  [[nodiscard]] std::expected<void, std::string> add(const nlohmann::json& script);
  void clear();

  // The answer of the oldest script for this request, counting it down.
  [[nodiscard]] std::optional<Answer> take(std::string_view method, std::string_view path);

 private:
  struct Script {
    std::string method;
    std::string path;
    Answer answer;
    std::optional<std::uint64_t> remaining;  // nullopt: every request
  };
  [[nodiscard]] static std::expected<Script, std::string> parse(const nlohmann::json& script);

  Mutex mutex_;
  std::vector<Script> scripts_ GUARDED_BY(mutex_);
};

}  // namespace orvik::standin
