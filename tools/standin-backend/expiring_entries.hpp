#pragma once

// Bounded maps of outstanding sign-in steps (challenges, OAuth states and codes) whose values carry
// `expires_at` in Unix seconds.
// Thread contract: none of its own; the caller holds the lock that guards the map.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

namespace orvik::standin {

// Makes room for one more entry of `map`: drops the entries expired at `now`, then those that
// expire soonest until fewer than `most` (at least 1) remain.
template <class Map>
void make_room(Map& map, std::int64_t now, std::size_t most) {
  std::erase_if(map, [now](const auto& item) { return item.second.expires_at <= now; });
  while (map.size() >= most) {
    map.erase(
        std::ranges::min_element(map, {}, [](const auto& item) { return item.second.expires_at; }));
  }
}

}  // namespace orvik::standin
