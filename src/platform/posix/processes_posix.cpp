#include "platform/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/posix/unique_fd.hpp"

extern char** environ;

namespace orvik::platform {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// The child's environment: this process's, less the removals, with the overrides set.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (spec.environment_overrides.contains(name)) continue;
    if (std::ranges::find(spec.environment_removals, name) != spec.environment_removals.end())
      continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : spec.environment_overrides)
    entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes until each reports end of file.
void drain(UniqueFd out, UniqueFd err, ProcessResult& result) {
  std::array<pollfd, 2> fds = {pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

class PosixProcesses final : public Processes {
 public:
  std::expected<ProcessResult, std::string> run(const ProcessSpec& spec) const override {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
    if (!spec.working_directory.empty()) {
      posix_spawn_file_actions_addchdir_np(actions.get(), spec.working_directory.c_str());
    }

    std::vector<std::string> argument_strings;
    argument_strings.push_back(spec.program.string());
    argument_strings.insert(argument_strings.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<std::string> environment_strings = child_environment(spec);
    std::vector<char*> argv = pointers(argument_strings);
    std::vector<char*> envp = pointers(environment_strings);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, spec.program.c_str(), actions.get(), nullptr,
                                       argv.data(), envp.data());
    if (spawned != 0) return std::unexpected(error_text(spawned));
    out_write.reset();
    err_write.reset();

    ProcessResult result;
    drain(std::move(out_read), std::move(err_read), result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(error_text(errno));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

}  // namespace

const Processes& Processes::system() {
  static const PosixProcesses processes;
  return processes;
}

}  // namespace orvik::platform
