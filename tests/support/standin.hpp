#pragma once

// The stand-in backend as the tests use it: the built standin-backend program on 127.0.0.1 with a
// free port (HTTPS with a fresh test CA on request), its control API, and a small HTTP client for
// talking to it.
// Thread contract: a Standin is used by one test thread; http_request() may run on any thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvik::testing {

inline const std::filesystem::path kStandinPath = ORVIK_STANDIN_PATH;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // sent in this order, after the client's own Host line
  std::optional<std::string> body;  // none: no body
  std::filesystem::path ca_file;    // trusted CA for https; empty: the system's store
  std::chrono::milliseconds timeout{30'000};
  std::string resolve;  // a curl "HOST:PORT:ADDRESS" entry, to reach a name without DNS
};

struct HttpReply {
  long status = 0;
  HeaderList headers;  // as received, in order
  std::string body;
};

// One exchange on a fresh connection (no proxy). The error is the client's error text.
[[nodiscard]] std::expected<HttpReply, std::string> http_request(const HttpRequest& request);

struct StandinOptions {
  bool tls = false;
  std::string listen = "127.0.0.1:0";
  // The state folder; empty: a fresh one that goes with the Standin.
  std::filesystem::path state_dir;
  std::vector<std::string> extra_arguments;
};

class Standin {
 public:
  // Starts the program and waits (at most 30 s) for its origin line. The program's standard error
  // goes to the test's.
  [[nodiscard]] static std::expected<std::unique_ptr<Standin>, std::string> start(
      StandinOptions options = {});
  // Stops it like stop() unless that was done.
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // As printed by the program, for example "https://127.0.0.1:40123".
  [[nodiscard]] const std::string& origin() const { return origin_; }
  // The test CA to trust for an HTTPS stand-in (ca.pem in its state folder).
  [[nodiscard]] std::filesystem::path ca_file() const { return state_dir_ / "ca.pem"; }
  [[nodiscard]] const std::filesystem::path& state_dir() const { return state_dir_; }

  // `request` with origin() put before its url (a target such as "/api/health"), trusting
  // ca_file() over HTTPS unless the request names a CA file itself.
  [[nodiscard]] std::expected<HttpReply, std::string> send(HttpRequest request) const;

  // Control API. On failure each adds a test failure that says why.
  [[nodiscard]] nlohmann::json requests() const;  // the request log, oldest first
  void clear_requests() const;
  void script(const nlohmann::json& script) const;
  void clear_scripts() const;

  // Sends SIGTERM and waits (at most 30 s, then SIGKILL) for the program to end. Returns its exit
  // code, or 128 + the signal number when a signal ended it.
  int stop();

 private:
  Standin() = default;
  void control(const std::string& method, const std::string& path, const std::string& body) const;

  std::optional<TempDir> own_state_;
  std::filesystem::path state_dir_;
  std::string origin_;
  pid_t pid_ = -1;
  int output_fd_ = -1;  // the read end of the program's standard output
  std::optional<int> exit_code_;
};

}  // namespace orvik::testing
