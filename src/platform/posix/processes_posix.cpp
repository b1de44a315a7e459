/*
 * Starts child programs on Linux in three ways. run spawns a program, captures both of its output
 * streams until they close, then reaps it. start spawns a child behind a PosixChild handle that
 * reads its output line by line, waits with a deadline, and signals or reaps it. start_detached
 * forks twice, so the program is reparented away from this process, and learns of an exec failure
 * through a close-on-exec pipe. All three build the argument and environment vectors with
 * ChildCommand before the child exists. A child ended by a signal reports 128 plus the signal
 * number.
 */
#include "platform/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/posix/unique_fd.hpp"

// This process's own environment, which child_environment copies from.
extern char** environ;

namespace orvik::platform {
namespace {

// Turns an errno value into its message text for the error strings returned here.
std::string error_text(int error) { return std::generic_category().message(error); }

// The child's environment: this process's, less the removals, with the overrides set.
std::vector<std::string> child_environment(const ProcessLaunch& launch) {
  // An inherited entry whose name is overridden is dropped and the override is appended later, so
  // no name appears twice. For example, HOME=/h and PATH=/p with override ORVIK_A=set and removal
  // HOME give PATH=/p, ORVIK_A=set.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is taken whole as its name.
    const std::string name(text.substr(0, text.find('=')));
    if (launch.environment_overrides.contains(name)) continue;
    if (std::ranges::find(launch.environment_removals, name) != launch.environment_removals.end())
      continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : launch.environment_overrides)
    entries.push_back(name + "=" + value);
  return entries;
}

// Each pointer aims into a string of `strings`, so they stay valid only while that vector is
// neither resized nor destroyed. The closing nullptr ends the list as execve and posix_spawn
// expect.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The argument and environment vectors of a child, built before it is started.
struct ChildCommand {
  // Built in the parent before any fork or spawn, so the child side only reads finished vectors. A
  // copy of this struct would keep pointers into the original's strings.
  explicit ChildCommand(const ProcessLaunch& launch)
      : argument_strings(arguments_of(launch)),
        environment_strings(child_environment(launch)),
        argv(pointers(argument_strings)),
        envp(pointers(environment_strings)) {}

  static std::vector<std::string> arguments_of(const ProcessLaunch& launch) {
    // argv[0] is the program exactly as the launch names it, not the path that program_path
    // resolves.
    std::vector<std::string> arguments = {launch.program.string()};
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    return arguments;
  }

  // Declared before argv and envp, so the strings are built first; the constructor's initialisers
  // depend on this order.
  std::vector<std::string> argument_strings;
  std::vector<std::string> environment_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Owns one posix_spawn file-action list, destroyed when it goes out of scope. Copying is deleted
// so the list is never destroyed twice.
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

// Owns one posix_spawn attribute set, with the same ownership rule as FileActions.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A normal exit with status 3 gives 3. Death by SIGKILL (9) gives 128 + 9 = 137, as a shell
// reports it.
int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A started child. Waiting polls waitpid with short, growing pauses: a child is reaped only here, by
// its own handle.
class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
  // A handle dropped before its child is reaped kills and reaps the child, so no zombie outlives
  // the handle.
  ~PosixChild() override {
    if (!exit_code_) kill();
  }

  int id() const override { return pid_; }

  // Once the code is known, later calls return it at once. Pauses between WNOHANG checks run 1, 2,
  // 4, 8, then 10 ms each, and never sleep past the deadline.
  std::optional<int> wait_until(Clock::time_point deadline) override {
    auto pause = std::chrono::milliseconds(1);
    while (!exit_code_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = exit_code_of(status);
        break;
      }
      if (done < 0 && errno != EINTR) {
        // The -1 is stored like an exit code, so later waits, terminate and kill see the child as
        // ended and never signal its old id.
        exit_code_ = -1;  // not a child of ours any more: nothing can be learnt about its end
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return exit_code_;
  }

  void terminate() override {
    if (!exit_code_) ::kill(pid_, SIGTERM);  // an ended child not yet reaped still holds its id
  }

  // A child already reaped returns its stored code. Otherwise SIGTERM is sent and the child gets
  // `grace` to end, after which SIGKILL forces it, and the result is marked as killed.
  ChildEnd end(std::chrono::milliseconds grace) override {
    if (exit_code_) return {.exit_code = *exit_code_};
    terminate();
    if (const auto code = wait_until(Clock::now() + grace)) return {.exit_code = *code};
    return {.exit_code = kill(), .killed = true};
  }

  // Blocks until the killed child is reaped, retrying waitpid when a signal interrupts it.
  int kill() override {
    if (exit_code_) return *exit_code_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (true) {
      const pid_t done = ::waitpid(pid_, &status, 0);
      if (done == pid_) {
        exit_code_ = exit_code_of(status);
        break;
      }
      if (done < 0 && errno != EINTR) {
        exit_code_ = -1;
        break;
      }
    }
    return *exit_code_;
  }

  // Bytes read past a line end stay in pending_ for the next call, and lines are returned without
  // their line feed. Complete buffered lines are handed out even after the pipe has closed or the
  // deadline has passed.
  std::optional<std::string> read_line(Clock::time_point deadline) override {
    while (true) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      if (!output_) return std::nullopt;
      // Rounding up means a remainder under a millisecond still polls for 1 ms instead of giving
      // up early. Each poll is capped at 60,000 ms, so the remainder fits in an int.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd descriptor{.fd = output_.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      if (ready == 0) continue;  // the loop checks the deadline
      char chunk[4096];
      const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        output_.reset();  // the output has ended; an unfinished last line is no line
        return std::nullopt;
      }
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  // The process id is never signalled once exit_code_ holds a value, because after reaping the id
  // may belong to another process.
  pid_t pid_;
  // Empty unless the child was started with piped output, or once that output has ended.
  UniqueFd output_;  // the read end of the child's standard output, when piped
  // Bytes already read from the pipe that do not yet end in a line feed.
  std::string pending_;
  // Set once, when the child is reaped, or to -1 when waitpid can no longer report on it.
  std::optional<int> exit_code_;
};

// Reads both pipes until each reports end of file.
void drain(UniqueFd out, UniqueFd err, ProcessResult& result) {
  // Both pipes are read together, so a child filling one pipe is not left blocked while the other
  // is read. A stream that ends or fails gets fd -1, which poll skips. If poll itself fails, the
  // result keeps whatever was read so far.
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

// The program's path as execvp would find it: a name without a slash is looked up on the PATH the
// child will see. Done before forking, because the child may only make async-signal-safe calls.
std::expected<std::string, int> program_path(const ProcessLaunch& launch) {
  // Resolves the program in the parent, because the forked child must not allocate or walk PATH
  // itself.
  const std::string program = launch.program.string();
  if (program.empty()) return std::unexpected(ENOENT);
  // A name with a slash is used as given, unchecked; execve reports it if it is missing.
  if (program.find('/') != std::string::npos) return program;
  // Used only when neither an override nor the inherited environment has PATH. An override wins
  // because it is the PATH the child will see.
  std::string search_path = "/usr/local/bin:/usr/bin:/bin";
  if (const auto it = launch.environment_overrides.find("PATH");
      it != launch.environment_overrides.end()) {
    search_path = it->second;
  } else if (const char* inherited = ::getenv("PATH"); inherited != nullptr) {
    search_path = inherited;
  }
  int error = ENOENT;
  // The `<=` makes a trailing colon yield one last empty entry. Empty entries mean the current
  // folder, so "/a::/b" searches /a, then ".", then /b.
  for (std::size_t start = 0; start <= search_path.size();) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string directory = search_path.substr(start, end - start);
    start = end + 1;
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat status {};
    // Missing entries and entries that are not regular files, such as folders, are skipped
    // silently.
    if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // A regular file without execute permission is remembered as EACCES while the search goes on,
    // so ENOENT means no such file was found anywhere.
    error = EACCES;
  }
  return std::unexpected(error);
}

// Child side of start_detached: only async-signal-safe calls from here on.
[[noreturn]] void report_and_exit(int pipe_fd, int error) {
  (void)!::write(pipe_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the grandchild. It connects all three standard streams to /dev/null, closes every other
// descriptor except the error pipe, restores SIGPIPE and an empty signal mask, changes folder,
// then runs the program. Any failure writes its errno into the pipe and exits with 127.
[[noreturn]] void exec_detached(int pipe_fd, const char* path, char* const* argv, char* const* envp,
                                const char* working_directory, const sigset_t* empty_mask) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_exit(pipe_fd, errno);
  for (int stream = 0; stream <= 2; ++stream) {
    if (::dup2(null_fd, stream) < 0) report_and_exit(pipe_fd, errno);
  }
  // Nothing of this process leaks into the program but the error pipe, which closes on exec.
  if (pipe_fd > 3) ::close_range(3, static_cast<unsigned>(pipe_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(pipe_fd) + 1, ~0U, 0);
  ::signal(SIGPIPE, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, empty_mask, nullptr);
  if (working_directory != nullptr && ::chdir(working_directory) != 0) {
    report_and_exit(pipe_fd, errno);
  }
  ::execve(path, argv, envp);
  // execve returns only on failure; on success the close-on-exec pipe closes, and the parent reads
  // end of file instead of an error.
  report_and_exit(pipe_fd, errno);
}

class PosixProcesses final : public Processes {
 public:
  // Success means the program was executed, not that it ran well; its exit status is never
  // collected here.
  std::expected<void, std::string> start_detached(const ProcessLaunch& launch) const override {
    const auto path = program_path(launch);
    if (!path) return std::unexpected(error_text(path.error()));
    ChildCommand command(launch);
    const char* working_directory =
        launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
    sigset_t empty_mask;
    sigemptyset(&empty_mask);

    int error_pipe[2];
    // The write end is close-on-exec, so a successful exec closes it without writing.
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

    // Two forks: the middle child ends at once and is reaped here, so the program becomes a child
    // of the system's reaper and never lingers as a zombie of ours.
    const pid_t middle = ::fork();
    // No child exists yet, so both pipe ends close when their handles go out of scope.
    if (middle < 0) return std::unexpected(error_text(errno));
    if (middle == 0) {
      const pid_t program = ::fork();
      // The middle child has only the async-signal-safe path left, so it reports the fork error
      // through the pipe.
      if (program < 0) report_and_exit(error_write.get(), errno);
      // The middle child leaves at once; the parent's waitpid reaps it.
      if (program > 0) ::_exit(0);
      exec_detached(error_write.get(), path->c_str(), command.argv.data(), command.envp.data(),
                    working_directory, &empty_mask);
    }
    // The parent must drop its write end before reading. Otherwise read never sees end of file and
    // blocks even after a successful exec.
    error_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // A full int read is the grandchild's errno. Zero bytes means exec happened, and a short read
    // is treated as success.
    int child_error = 0;
    ssize_t got = 0;
    do {
      got = ::read(error_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
      return std::unexpected(error_text(child_error));
    }
    return {};
  }

  // The program path is resolved by program_path and passed to posix_spawn, so no second PATH
  // lookup happens inside the spawn.
  std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const ChildLaunch& launch) const override {
    const auto path = program_path(launch.process);
    if (!path) return std::unexpected(error_text(path.error()));

    FileActions actions;
    // The child's standard input is always /dev/null.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    UniqueFd output_file, output_read, output_write;
    switch (launch.output) {
      case ChildOutput::inherited:
        break;
      case ChildOutput::file:
        // Output is appended to the file, which is created with mode 0600 when missing. Standard
        // output and standard error both go to it.
        output_file.reset(::open(launch.output_file.c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!output_file)
          return std::unexpected(launch.output_file.string() + ": " + error_text(errno));
        posix_spawn_file_actions_adddup2(actions.get(), output_file.get(), 1);
        posix_spawn_file_actions_adddup2(actions.get(), output_file.get(), 2);
        break;
      case ChildOutput::piped: {
        int output_pipe[2];
        if (::pipe2(output_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
        output_read.reset(output_pipe[0]);
        // Only standard output is piped; standard error stays inherited. output_write is closed
        // when start returns, so the handle's reader sees end of file once the child closes its
        // copy.
        output_write.reset(output_pipe[1]);
        posix_spawn_file_actions_adddup2(actions.get(), output_write.get(), 1);
        break;
      }
    }
    if (!launch.process.working_directory.empty()) {
      // Runs in the child before exec, so this process's own current folder never changes.
      posix_spawn_file_actions_addchdir_np(actions.get(),
                                           launch.process.working_directory.c_str());
    }
    // Nothing of this process leaks into the child but its standard streams.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    // The child starts with no signal blocked or ignored, whatever this thread has set.
    SpawnAttributes attributes;
    // The signal mask is emptied and every signal is reset to its default action in the child.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    ChildCommand command(launch.process);
    pid_t pid = 0;
    // A non-zero return is the error number itself; errno is not used here.
    const int spawned = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(),
                                      command.argv.data(), command.envp.data());
    if (spawned != 0) return std::unexpected(error_text(spawned));
    // The handle owns the pipe's read end, which stays empty unless output was piped.
    return std::make_unique<PosixChild>(pid, std::move(output_read));
  }

  void kill_process(int process_id) const override {
    if (process_id <= 0) return;  // 0 and -1 would name groups of processes, this one among them
    ::kill(process_id, SIGKILL);
  }

  // Blocks until the child closes both output streams and is reaped; there is no deadline.
  std::expected<ProcessResult, std::string> run(const ProcessLaunch& launch) const override {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    FileActions actions;
    // Standard input is /dev/null, and the child's standard output and standard error each get
    // their own pipe.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
    if (!launch.working_directory.empty()) {
      posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_directory.c_str());
    }

    ChildCommand command(launch);

    pid_t pid = 0;
    // Here the lookup is left to posix_spawnp rather than program_path.
    const int spawned = ::posix_spawnp(&pid, launch.program.c_str(), actions.get(), nullptr,
                                       command.argv.data(), command.envp.data());
    if (spawned != 0) return std::unexpected(error_text(spawned));
    // Closing the parent's write ends lets drain see end of file; while they stay open, drain
    // never ends.
    out_write.reset();
    err_write.reset();

    ProcessResult result;
    // Reading before waiting keeps a child with a full pipe from blocking while the parent waits
    // for it to exit.
    drain(std::move(out_read), std::move(err_read), result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(error_text(errno));
    }
    // Same rule as exit_code_of: a signal number n becomes 128 + n.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

}  // namespace

// One process-wide instance, created on first use.
const Processes& Processes::system() {
  static const PosixProcesses processes;
  return processes;
}

// The address goes to xdg-open as a detached child. Success only means xdg-open was started.
std::expected<void, std::string> open_in_default_browser(const Processes& processes,
                                                         std::string_view address) {
  return processes.start_detached({.program = "xdg-open", .arguments = {std::string(address)}});
}

}  // namespace orvik::platform
