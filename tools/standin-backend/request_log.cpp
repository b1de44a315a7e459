/*
 * Keeps the received requests with their arrival times behind a mutex and renders them as JSON.
 * record appends a copy of each request, clear empties the list, and to_json copies the list under
 * the lock and builds the JSON after releasing it.
 */
#include "request_log.hpp"

#include <cstdint>
#include <span>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace orvik::standin {
namespace {

std::span<const std::uint8_t> body_bytes(const std::string& body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

}  // namespace

void RequestLog::record(const Request& request) {
  // The time is taken before the lock is acquired, so entries from racing threads may sit slightly
  // out of time order.
  Record record{.request = request, .time = std::chrono::system_clock::now()};
  record.request.client_left = nullptr;  // bound to the connection, which ends before the log
  MutexLock lock(mutex_);
  records_.push_back(std::move(record));
}

void RequestLog::clear() {
  MutexLock lock(mutex_);
  records_.clear();
}

nlohmann::json RequestLog::to_json() const {
  std::vector<Record> records;
  {
    MutexLock lock(mutex_);
    // Only the copy happens under the lock, so record calls are not held up while headers are
    // converted and bodies base64-encoded.
    records = records_;
  }
  auto array = nlohmann::json::array();
  for (const auto& [request, time] : records) {
    auto headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    // The body goes out as base64 so bytes that are not valid text survive the JSON; headers keep
    // their order and duplicates as [name, value] pairs.
    array.push_back({{"method", request.method},
                     {"target", request.target},
                     {"headers", std::move(headers)},
                     {"body_base64", base64_encode(body_bytes(request.body))},
                     {"connection", request.connection},
                     {"time", rfc3339_utc(time)}});
  }
  return array;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Truncating to milliseconds, then flooring to days, gives the UTC day and the time into it;
  // floor rather than truncation keeps times before 1970 correct, and 125 ms prints as ".125".
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss clock(millis - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

}  // namespace orvik::standin
