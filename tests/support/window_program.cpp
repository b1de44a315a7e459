/*
 * Drives the program the way its window does. WindowProgram starts the program over one
 * Installation and takes the address the new window was given. WindowClient then enters through
 * that address to get the gate's cookie and sends every later call with that Host and cookie. The
 * first run signs in with a test certificate; every run waits until the program reports it is
 * connected, then starts the scanning session. runs_ numbers each start, and that number names the
 * run's output and trace files.
 */
#include "support/window_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"

namespace orvik::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool WindowClient::enter(const std::string& entry_url) {
  const std::string scheme = "http://";
  const std::size_t path = entry_url.find('/', scheme.size());
  if (!entry_url.starts_with(scheme) || path == std::string::npos) return false;
  host_ = entry_url.substr(scheme.size(), path - scheme.size());
  // The port is the text after the host's colon, 40123 in the example.
  port_ = static_cast<std::uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
  const RawReply reply =
      raw_exchange(port_, raw_request("GET", entry_url.substr(path), {{"Host", host_}}));
  const std::string set_cookie = reply.header("Set-Cookie");
  // Keeps only "name=value", the part before the first ';'; with no Set-Cookie header the cookie
  // is empty and the entry fails.
  cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  return !cookie_.empty();
}

RawReply WindowClient::call(const std::string& method, const std::string& target,
                            const std::string& body) const {
  RawHeaders headers = {{"Host", host_}, {"Cookie", cookie_}};
  // A Content-Type is sent only with a body, so a bodiless GET carries just Host and Cookie.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return raw_exchange(port_, raw_request(method, target, headers, body));
}

json WindowClient::call_json(const std::string& method, const std::string& target,
                             const std::string& body) const {
  // Parses without exceptions: a body that is not JSON yields a discarded value, on which value()
  // lookups return their defaults.
  return json::parse(call(method, target, body).body, nullptr, false);
}

WindowProgram::WindowProgram(const Standin& standin, WindowProgramOptions options)
    : standin_(standin), options_(std::move(options)) {
  // Every run of this installation reads its certificates from the shared test store.
  installation_.environment["ASSISTANT_CERT_STORE"] = test_certs().store().string();
}

WindowProgram::~WindowProgram() {
  // Kills a program that is still running, so no process outlives the test.
  if (program_) program_->kill();
}

fs::path WindowProgram::output() const {
  return installation_.dir / fmt::format("output-{}.txt", runs_);
}

std::string WindowProgram::output_text() const { return read_file(output()).value_or(""); }

bool WindowProgram::start() {
  // Counted first, so output() and the trace file name the run that is starting.
  ++runs_;
  auto environment = installation_.environment;
  environment["ORVIK_TRACE_FILE"] =
      (installation_.dir / fmt::format("trace-{}.log", runs_)).string();
  // Counted before the start so the wait below sees exactly the one window this run adds.
  const std::size_t windows_before = installation_.windows().size();
  program_ = std::make_unique<BackgroundProgram>(
      installation_.program, std::vector<std::string>{standin_.origin()}, environment,
      std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "ASSISTANT_DESKTOP_PROFILE",
                               "ASSISTANT_BROWSER_ARGS"},
      output());
  if (!eventually([&] { return installation_.windows().size() == windows_before + 1; }, 30s)) {
    ADD_FAILURE() << "run " << runs_ << ": no window opened\n" << output_text();
    return false;
  }
  // The newest window's first argument is its address, which may come as a browser "--app="
  // option.
  std::string url = installation_.windows().back().front();
  if (url.starts_with("--app=")) url.erase(0, 6);
  if (!client_.enter(url)) {
    ADD_FAILURE() << "run " << runs_ << ": the launch ticket gave no cookie";
    return false;
  }
  // Only the first run signs in; later runs rely on the session the program remembered and only
  // wait for it below.
  if (runs_ == 1) {
    const RawReply login = client_.call(
        "POST", "/local/login",
        json{{"thumbprint", test_certs().get(options_.certificate).thumbprint},
             {"contour", "sandbox"}}
            .dump());
    if (login.status != 200) {
      ADD_FAILURE() << "the login was refused: " << login.status << " " << login.body;
      return false;
    }
  }
  json state;
  // Polls /local/state until "connected" is true; a reply that is not JSON or lacks the member
  // counts as not yet.
  if (!eventually(
          [&] { return (state = client_.call_json("GET", "/local/state")).value("connected", false); },
          30s)) {
    ADD_FAILURE() << "run " << runs_ << ": not signed in: " << state.dump();
    return false;
  }
  const std::string start =
      json{{"cabinet_id", options_.cabinet}, {"session_id", options_.session}}.dump();
  RawReply started;
  // Retried until the start answers 200 or 30 s pass; the last reply is kept for the failure
  // message.
  if (!eventually(
          [&] {
            return (started = client_.call("POST", "/local/scanner/start", start)).status == 200;
          },
          30s)) {
    ADD_FAILURE() << "run " << runs_ << ": the scanning session did not start: " << started.status
                  << " " << started.body;
    return false;
  }
  return true;
}

}  // namespace orvik::testing
