/*
 * Keeps the process's pool of idle libcurl easy handles. `take` returns the handle under the same
 * key that finished most recently and is young enough for the method, and `keep` puts a finished,
 * reset handle back. Both attach one share of TLS sessions and resolved names per key. One mutex
 * guards the idle deque and the share map; take and keep gather dropped handles in a local vector
 * and destroy them only after the lock is released.
 */
#include "http/kept_connections.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/sockets.hpp"

namespace orvik::http {
namespace {

using Clock = std::chrono::steady_clock;

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

// libcurl's share object for TLS sessions and resolved names, with a lock for each kind of data.
struct KeptConnections::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // libcurl names the kind of data it is about to touch; each kind has its own mutex, and shared
  // and exclusive access both take it exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // If curl_share_init fails, the handle stays null and share_with leaves handles unshared instead
  // of failing.
  Share() : handle(curl_share_init()) {
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // The callbacks find this object through userdata, so a Share must stay at one address: it is
    // held by unique_ptr and cannot be copied.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
};

KeptConnections& KeptConnections::process() {
  // A function-local static, built on first call with thread-safe initialisation and destroyed at
  // process exit.
  static KeptConnections pool;
  return pool;
}

KeptConnections::KeptConnections() = default;

KeptConnections::~KeptConnections() {
  // The handles go before the shares they use.
  MutexLock lock(mutex_);
  idle_.clear();
}

void KeptConnections::share_with(CURL* handle, const std::string& key) {
  CURLSH* share = nullptr;
  {
    MutexLock lock(mutex_);
    // operator[] makes an empty entry for a new key, filled at once; no entry is ever removed, so
    // the share pointer read here stays valid after the lock is released.
    auto& made = shares_[key];
    if (!made) made = std::make_unique<Share>();
    share = made->handle;
  }
  if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
}

EasyHandle KeptConnections::fresh(const std::string& key) {
  EasyHandle handle(curl_easy_init());
  if (handle) share_with(handle.get(), key);
  return handle;
}

EasyHandle KeptConnections::take(const std::string& key, std::string_view method) {
  const Clock::time_point now = Clock::now();
  const bool safe = is_safe_method(method);
  std::vector<Idle> closed;  // closed outside the lock, after the choice
  EasyHandle chosen;
  // Loops because a candidate may turn out to have input waiting; it is then closed and the next
  // best is sought.
  while (!chosen) {
    Idle candidate;
    {
      MutexLock lock(mutex_);
      // Connections too old for any exchange go first.
      for (auto it = idle_.begin(); it != idle_.end();) {
        // This first pass uses each handle's own limit whatever the method, so only connections
        // too old even for GET are dropped.
        if (now - it->finished >= it->idle_limit) {
          closed.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      // The connection that finished last serves best.
      auto found = idle_.end();
      // The deque is in finishing order, so the last match finished most recently. For example, a
      // connection idle 30 s with a 50 s limit serves GET but not POST, whose limit is min(50 s, 1
      // s).
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        const auto limit = safe ? it->idle_limit : std::min(it->idle_limit, kOtherMethodIdle);
        if (it->key == key && now - it->finished < limit) found = it;
      }
      if (found == idle_.end()) break;
      candidate = std::move(*found);
      idle_.erase(found);
    }
    // Checked without the lock; the candidate is already out of idle_, so no other thread can take
    // it meanwhile.
    if (platform::idle_socket_has_input(candidate.socket)) {
      closed.push_back(std::move(candidate));
    } else {
      chosen = std::move(candidate.handle);
    }
  }
  closed.clear();
  return chosen ? std::move(chosen) : fresh(key);
}

void KeptConnections::keep(EasyHandle handle, std::string key,
                           std::chrono::seconds answer_keep_alive) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return;  // libcurl closed the connection (the backend asked it to)
  }
  std::chrono::milliseconds idle_limit = kSafeMethodIdle;
  // For example, an announced 5 s gives min(50 s, 4 s) = 4 s; an announced 1 s gives 0, so the
  // handle is not kept and its connection closes when it is destroyed.
  if (answer_keep_alive > std::chrono::seconds::zero()) {
    idle_limit = std::min<std::chrono::milliseconds>(idle_limit,
                                                     answer_keep_alive - std::chrono::seconds(1));
  }
  if (idle_limit <= std::chrono::milliseconds::zero()) return;
  // The reset also forgets the share, which is why it is attached again.
  curl_easy_reset(handle.get());
  share_with(handle.get(), key);
  std::vector<Idle> closed;
  {
    MutexLock lock(mutex_);
    idle_.push_back(Idle{.handle = std::move(handle),
                         .key = std::move(key),
                         .socket = static_cast<std::uint64_t>(socket),
                         .finished = Clock::now(),
                         .idle_limit = idle_limit});
    // Evictions come from the front, the handle kept longest; they are destroyed when `closed`
    // goes out of scope, after the lock is released.
    while (idle_.size() > kMostIdle) {
      closed.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
}

}  // namespace orvik::http
