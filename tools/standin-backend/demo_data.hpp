#pragma once

// The demo workspace's content: a marking operator's cabinets, orders under watch, notifications,
// documents and operations, in Russian. Fixed data with times relative to now.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace orvik::standin {

[[nodiscard]] nlohmann::json demo_cabinets();
[[nodiscard]] nlohmann::json demo_watch();
[[nodiscard]] nlohmann::json demo_notifications();
[[nodiscard]] nlohmann::json demo_artifacts();
[[nodiscard]] nlohmann::json demo_operations();
[[nodiscard]] nlohmann::json demo_suggestions();
[[nodiscard]] nlohmann::json default_preferences();

// The assistant's answer to a chat message.
[[nodiscard]] std::string demo_reply(std::string_view message);

}  // namespace orvik::standin
