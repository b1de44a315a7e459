#pragma once

// What a fuzz target asserts: a broken rule is a finding, reported as a crash with its reason.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace orvik::fuzz {

[[noreturn]] inline void fail(std::string_view rule) {
  std::fprintf(stderr, "fuzz: broken rule: %.*s\n", static_cast<int>(rule.size()), rule.data());
  std::abort();
}

inline void check(bool holds, std::string_view rule) {
  if (!holds) fail(rule);
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvik::fuzz
