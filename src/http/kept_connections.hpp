#pragma once

// The backend's kept connections: idle libcurl easy handles, each holding at most one open
// connection, kept for the next exchange with the same origin. libcurl 7.88's connection cache is
// not safe to share between threads, so a connection never moves between handles; the handles
// share only TLS sessions and resolved names (libcurl's share interface, which locks). A handle
// goes to one exchange at a time and is reset (every option forgotten) before it is kept; nothing
// of one exchange's request (headers, credentials, body) is left in it.
//
// Connections and TLS sessions are kept apart by a key: the origin, and the trust store a
// connection was checked with (its file, folder and the file's version). A TLS session is resumed
// without a look at the peer's certificate, so a session of one trust store never serves another.
//
// When a kept connection may serve an exchange:
// - GET, HEAD and OPTIONS: it finished its last exchange under 50 s ago, or under the backend's
//   announced keep-alive time less 1 s when that is shorter;
// - any other method: it finished its last exchange under 1 s ago (a backend that closes a
//   connection it thinks idle cannot have closed this one yet);
// - and it has nothing to read: bytes, a TLS close_notify or the end of the stream arriving on an
//   idle connection mean the backend has closed it or will; such a connection is closed, never
//   used.
// At most 8 idle handles are kept (the oldest goes); a connection too old for any exchange is
// closed the next time the pool is used.
// Thread contract: every member may be called from any thread at once; no lock is held while a
// connection is looked at or closed.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"

namespace orvik::http {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

class KeptConnections {
 public:
  static constexpr std::chrono::milliseconds kSafeMethodIdle{50'000};
  static constexpr std::chrono::milliseconds kOtherMethodIdle{1'000};
  static constexpr std::size_t kMostIdle = 8;

  // The process's pool.
  [[nodiscard]] static KeptConnections& process();

  KeptConnections();
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // A handle whose kept connection may serve `method` under `key`, or, when none may, a new handle
  // (which connects anew). Null only when libcurl has no memory.
  [[nodiscard]] EasyHandle take(const std::string& key, std::string_view method);
  // A new handle for a new connection under `key` that may be kept afterwards. Null when libcurl
  // has no memory.
  [[nodiscard]] EasyHandle fresh(const std::string& key);

  // Keeps the handle of an exchange under `key` that ended with a complete answer, with its
  // connection when libcurl left it open; `answer_keep_alive` is the backend's announced keep-alive
  // time (zero when it announced none). The handle is reset first.
  void keep(EasyHandle handle, std::string key, std::chrono::seconds answer_keep_alive);

 private:
  struct Idle {
    EasyHandle handle;
    std::string key;
    std::uint64_t socket = 0;
    std::chrono::steady_clock::time_point finished;
    std::chrono::milliseconds idle_limit{0};  // no use once idle this long
  };

  struct Share;
  // Attaches the TLS sessions and names of `key` to a handle (again after a reset).
  void share_with(CURL* handle, const std::string& key) LOCKS_EXCLUDED(mutex_);

  Mutex mutex_;
  // One share per key, made at the key's first use and kept for the process's life: handles point
  // at it. Declared before the idle handles, which go first.
  std::map<std::string, std::unique_ptr<Share>> shares_ GUARDED_BY(mutex_);
  std::deque<Idle> idle_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace orvik::http
