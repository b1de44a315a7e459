#pragma once

// Every request the stand-in received (control calls excepted), oldest first.
// Thread contract: all members may be called from any thread at once.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "common/mutex.hpp"
#include "http_message.hpp"

namespace orvik::standin {

class RequestLog {
 public:
  RequestLog() = default;
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void record(const Request& request);
  void clear();

  // An array of {"method", "target", "headers": [[name, value], ...], "body_base64", "connection",
  // "time"}, with the serial number of the connection the request came on and the time in RFC 3339
  // UTC to the millisecond.
  [[nodiscard]] nlohmann::json to_json() const;

 private:
  struct Record {
    Request request;
    std::chrono::system_clock::time_point time;
  };

  mutable Mutex mutex_;
  std::vector<Record> records_ GUARDED_BY(mutex_);
};

// RFC 3339 in UTC with milliseconds, as "2024-05-01T09:30:00.125Z".
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace orvik::standin
