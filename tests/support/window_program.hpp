#pragma once

// The real program over one installation as the window drives it: started, entered through its
// window's launch ticket, signed in with a test certificate, its scanning session started; then
// killed or ended and started again over the same installation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/background_program.hpp"
#include "support/installation.hpp"
#include "support/raw_http.hpp"

namespace orvik::testing {

class Standin;

// The window as a test plays it: it enters with a launch ticket and sends the gate's Host and its
// cookie.
class WindowClient {
 public:
  // Enters with `entry_url` (http://127.0.0.1:PORT/__orvik/enter?k=...); false when no cookie came.
  bool enter(const std::string& entry_url);

  [[nodiscard]] RawReply call(const std::string& method, const std::string& target,
                              const std::string& body = {}) const;
  [[nodiscard]] nlohmann::json call_json(const std::string& method, const std::string& target,
                                         const std::string& body = {}) const;
  // The gate's cookie as the window sends it ("name=value"); empty before a successful entry.
  [[nodiscard]] const std::string& cookie() const { return cookie_; }
  // The gate's Host value and port, for a connection of the window's own.
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::string host_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

struct WindowProgramOptions {
  std::string certificate;  // the test certificate signed in with on the first run
  std::int64_t cabinet = 0;
  std::string session;  // the scanning session started after each start
};

class WindowProgram {
 public:
  WindowProgram(const Standin& standin, WindowProgramOptions options);
  ~WindowProgram();
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  // The environment of the next start (the trace file is set per run).
  [[nodiscard]] std::map<std::string, std::string>& environment() {
    return installation_.environment;
  }
  [[nodiscard]] const WindowClient& client() const { return client_; }
  [[nodiscard]] int pid() const { return program_ ? program_->pid() : -1; }
  [[nodiscard]] const std::filesystem::path& folder() const { return installation_.dir.path(); }
  [[nodiscard]] std::filesystem::path profile() const { return installation_.profile(); }
  [[nodiscard]] std::filesystem::path database() const {
    return installation_.profile() / "scanner" / "scanner.sqlite";
  }
  [[nodiscard]] BackgroundProgram& program() { return *program_; }
  [[nodiscard]] int runs() const { return runs_; }
  // What the last run wrote to its standard output and error.
  [[nodiscard]] std::string output_text() const;

  // Starts the program, enters through its new window, signs in (the first time) or waits for the
  // remembered certificate's session, and starts the scanning session. False on a test failure.
  bool start();

 private:
  [[nodiscard]] std::filesystem::path output() const;

  const Standin& standin_;
  const WindowProgramOptions options_;
  Installation installation_;
  std::unique_ptr<BackgroundProgram> program_;
  WindowClient client_;
  int runs_ = 0;
};

}  // namespace orvik::testing
