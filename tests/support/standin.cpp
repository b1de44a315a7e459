#include "support/standin.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

extern char** environ;

namespace orvik::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(30);

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t append_body(char* data, size_t size, size_t count, void* reply) {
  static_cast<HttpReply*>(reply)->body.append(data, size * count);
  return size * count;
}

// Keeps the header lines of the last answer (a 100 Continue or a redirect starts them anew).
size_t append_header(char* data, size_t size, size_t count, void* reply) {
  auto& headers = static_cast<HttpReply*>(reply)->headers;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) headers.clear();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::string curl_text(CURLcode code, const char* detail) {
  return std::string(curl_easy_strerror(code)) + (*detail ? std::string(": ") + detail : "");
}

// Reads one line from `fd` by `deadline`; nullopt when the stream ends or the time runs out.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd descriptor{.fd = fd, .events = POLLIN};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::expected<HttpReply, std::string> http_request(const HttpRequest& request) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected("curl_easy_init failed");
  CURL* curl = handle.get();
  HttpReply reply;
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove curl's own.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) return std::unexpected("curl_slist_append failed");
    (void)headers.release();
    headers.reset(extended);
  }
  std::unique_ptr<curl_slist, CurlListDeleter> resolve;
  if (!request.resolve.empty()) resolve.reset(curl_slist_append(nullptr, request.resolve.c_str()));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    return std::unexpected(curl_text(code, error));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::expected<std::unique_ptr<Standin>, std::string> Standin::start(StandinOptions options) {
  std::unique_ptr<Standin> standin(new Standin());
  if (options.state_dir.empty()) {
    standin->own_state_.emplace();
    standin->state_dir_ = standin->own_state_->path() / "state";
  } else {
    standin->state_dir_ = options.state_dir;
  }
  std::vector<std::string> arguments = {kStandinPath.string(), "--listen", options.listen,
                                        "--state", standin->state_dir_.string()};
  if (options.tls) arguments.push_back("--tls");
  arguments.insert(arguments.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  standin->output_fd_ = output[0];
  if (spawned != 0) return std::unexpected("cannot start " + kStandinPath.string());
  standin->pid_ = pid;

  auto line = read_line(standin->output_fd_, Clock::now() + kStartLimit);
  if (!line) {
    const int code = standin->stop();
    return std::unexpected("the stand-in printed no origin (exit code " + std::to_string(code) +
                           ")");
  }
  standin->origin_ = std::move(*line);
  return standin;
}

Standin::~Standin() {
  if (pid_ > 0 && !exit_code_) stop();
  if (output_fd_ >= 0) ::close(output_fd_);
}

int Standin::stop() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the stand-in did not end within 30 s of SIGTERM";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_code_;
}

std::expected<HttpReply, std::string> Standin::send(HttpRequest request) const {
  request.url = origin_ + request.url;
  if (request.ca_file.empty() && origin_.starts_with("https:")) request.ca_file = ca_file();
  return http_request(request);
}

void Standin::control(const std::string& method, const std::string& path,
                      const std::string& body) const {
  HttpRequest request{.method = method, .url = path};
  if (!body.empty()) {
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
  }
  auto reply = send(std::move(request));
  if (!reply) {
    ADD_FAILURE() << method << " " << path << ": " << reply.error();
  } else if (reply->status != 200) {
    ADD_FAILURE() << method << " " << path << " " << body << ": HTTP " << reply->status << " "
                  << reply->body;
  }
}

nlohmann::json Standin::requests() const {
  auto reply = send({.url = "/__standin/requests"});
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << "GET /__standin/requests: "
                  << (reply ? "HTTP " + std::to_string(reply->status) : reply.error());
    return nlohmann::json::array();
  }
  auto log = nlohmann::json::parse(reply->body, nullptr, false);
  if (!log.is_array()) {
    ADD_FAILURE() << "GET /__standin/requests gave " << reply->body;
    return nlohmann::json::array();
  }
  return log;
}

void Standin::clear_requests() const { control("DELETE", "/__standin/requests", ""); }

void Standin::script(const nlohmann::json& script) const {
  control("POST", "/__standin/script", script.dump());
}

void Standin::clear_scripts() const { control("DELETE", "/__standin/script", ""); }

}  // namespace orvik::testing
