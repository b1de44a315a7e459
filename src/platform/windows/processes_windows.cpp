#include "platform/processes.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <map>
#include <thread>

#include "common/text.hpp"
#include "common/windows_command_line.hpp"
#include "platform/windows/private_security.hpp"
#include "platform/windows/windows_text.hpp"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using windows::ScopedHandle;
using Clock = ChildProcess::Clock;

// The exit code a killed child reports, as a POSIX child killed by SIGKILL does (128 + 9): the
// contract's callers then need no second rule for Windows.
constexpr UINT kKilledExitCode = 128 + 9;

std::unexpected<std::string> failure(DWORD error) {
  return std::unexpected(windows::error_text(error));
}

// Environment names compare without regard to case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// The child's environment block (CREATE_UNICODE_ENVIRONMENT): this process's variables less the
// removals, with the overrides set, sorted by name; none when nothing changes, so the child takes
// this process's environment as it is.
std::expected<std::optional<std::wstring>, std::string> environment_block(
    const ProcessLaunch& launch) {
  if (launch.environment_overrides.empty() && launch.environment_removals.empty()) {
    return std::nullopt;
  }
  std::map<std::wstring, std::wstring, NameLess> variables;
  if (wchar_t* strings = ::GetEnvironmentStringsW(); strings != nullptr) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // A name may begin with "=" (the current folders of drives, "=C:=C:\dir").
      const auto equals = text.find(L'=', 1);
      if (equals == std::wstring_view::npos) continue;
      variables.emplace(std::wstring(text.substr(0, equals)),
                        std::wstring(text.substr(equals + 1)));
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const std::string& name : launch.environment_removals) {
    const auto wide = windows::to_wide(name);
    if (!wide) return std::unexpected("an environment variable's name is not valid text");
    variables.erase(*wide);
  }
  for (const auto& [name, value] : launch.environment_overrides) {
    const auto wide_name = windows::to_wide(name);
    const auto wide_value = windows::to_wide(value);
    if (!wide_name || !wide_value || wide_name->empty() ||
        wide_name->find(L'=') != std::wstring::npos) {
      return std::unexpected("an environment variable is not valid text");
    }
    variables.insert_or_assign(*wide_name, *wide_value);
  }
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The value of PATH that the child will see.
std::wstring child_search_path(const ProcessLaunch& launch) {
  for (const auto& [name, value] : launch.environment_overrides) {
    if (equals_ignoring_ascii_case(name, "PATH")) return windows::to_wide(value).value_or(L"");
  }
  std::wstring value(32'768, L'\0');
  const DWORD length =
      ::GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

bool exists_as_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program's full path, found as CreateProcess would not: a bare name is looked up only on the
// PATH the child will see (never in the current folder first), and ".exe" is tried after the name
// as given.
std::expected<std::wstring, DWORD> program_path(const ProcessLaunch& launch) {
  const std::wstring& program = launch.program.native();
  if (program.empty()) return std::unexpected(ERROR_FILE_NOT_FOUND);
  const bool has_folder = program.find_first_of(L"\\/:") != std::wstring::npos;
  if (has_folder) {
    if (exists_as_file(program)) return program;
    if (!launch.program.has_extension() && exists_as_file(program + L".exe")) {
      return program + L".exe";
    }
    return std::unexpected(ERROR_FILE_NOT_FOUND);
  }
  const std::wstring search_path = child_search_path(launch);
  if (search_path.empty()) return std::unexpected(ERROR_FILE_NOT_FOUND);
  std::wstring found(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::SearchPathW(search_path.c_str(), program.c_str(), L".exe",
                                       static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return std::unexpected(ERROR_FILE_NOT_FOUND);
    if (length < found.size()) {
      found.resize(length);
      if (!exists_as_file(found)) return std::unexpected(ERROR_FILE_NOT_FOUND);
      return found;
    }
    found.resize(length);
  }
  return std::unexpected(ERROR_FILE_NOT_FOUND);
}

ScopedHandle open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                  .lpSecurityDescriptor = nullptr,
                                  .bInheritHandle = TRUE};
  return ScopedHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
}

// An inheritable duplicate of one of this process's handles, for a child's standard stream.
ScopedHandle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return ScopedHandle();
  }
  return ScopedHandle(copy);
}

// The standard streams handed to a child; each handle is an inheritable copy owned here.
struct ChildStreams {
  ScopedHandle input;
  ScopedHandle output;
  ScopedHandle error;  // empty: the same as output
};

class AttributeList {
 public:
  bool set_handles(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return false;
    }
    return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  ScopedHandle process;
  DWORD id = 0;
};

// Creates the process. The child inherits exactly the handles of `streams` (listed in
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST), nothing else this process holds.
std::expected<Started, std::string> create_process(const ProcessLaunch& launch, DWORD flags,
                                                   const ChildStreams& streams) {
  const auto application = program_path(launch);
  if (!application) return failure(application.error());
  const auto block = environment_block(launch);
  if (!block) return std::unexpected(block.error());
  const std::string line =
      join_windows_command_line(windows::path_text(fs::path(*application)), launch.arguments);
  auto command_line = windows::to_wide(line);
  if (line.empty() || !command_line) {
    return std::unexpected("the program's arguments are not valid text");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input.get();
  startup.StartupInfo.hStdOutput = streams.output.get();
  startup.StartupInfo.hStdError = streams.error ? streams.error.get() : streams.output.get();
  std::vector<HANDLE> inherited;
  for (const HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                              startup.StartupInfo.hStdError}) {
    if (handle != nullptr && std::ranges::find(inherited, handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  AttributeList attributes;
  if (inherited.empty() || !attributes.set_handles(inherited)) {
    return failure(::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_INVALID_HANDLE);
  }
  startup.lpAttributeList = attributes.get();

  const wchar_t* working_directory =
      launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
  std::optional<std::wstring> environment = *block;
  PROCESS_INFORMATION information{};
  if (!::CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        environment ? environment->data() : nullptr, working_directory,
                        &startup.StartupInfo, &information)) {
    return failure(::GetLastError());
  }
  ::CloseHandle(information.hThread);
  return Started{.process = ScopedHandle(information.hProcess), .id = information.dwProcessId};
}

// A pipe whose write end a child takes: this process keeps the read end (not inheritable).
struct Pipe {
  ScopedHandle read;
  ScopedHandle write_for_child;  // inheritable
};

std::expected<Pipe, std::string> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return failure(::GetLastError());
  Pipe pipe{.read = ScopedHandle(read)};
  const ScopedHandle own_write(write);
  pipe.write_for_child = inheritable_copy(own_write.get());
  if (!pipe.write_for_child) return failure(::GetLastError());
  return pipe;
}

// Appends what the pipe has now to `sink` without blocking. False once the pipe has ended (the
// writer has gone and nothing is left) or failed.
bool take_available(HANDLE pipe, std::string& sink) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  while (available > 0) {
    char buffer[8192];
    DWORD got = 0;
    const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
    if (!::ReadFile(pipe, buffer, wanted, &got, nullptr) || got == 0) return false;
    sink.append(buffer, got);
    available -= got;
  }
  return true;
}

// Pauses of a polling loop: short at first, never longer than 10 ms or than what is left.
class Backoff {
 public:
  void pause(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause_, deadline - now));
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(10));
  }
  void reset() { pause_ = std::chrono::milliseconds(1); }

 private:
  std::chrono::milliseconds pause_{1};
};

BOOL CALLBACK close_window_of(HWND window, LPARAM process_id) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(process_id)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

// A started child. Windows has no request to end a process: terminate() asks a console child with
// Ctrl+Break (it runs in a process group of its own) and a windowed one by closing its top-level
// windows; kill() is TerminateProcess.
class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Started started, ScopedHandle output)
      : process_(std::move(started.process)), id_(started.id), output_(std::move(output)) {}
  ~WindowsChild() override {
    if (!exit_code_) kill();
  }

  int id() const override { return static_cast<int>(id_); }

  std::optional<int> wait_until(Clock::time_point deadline) override {
    while (!exit_code_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const DWORD limit = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 60'000));
      const DWORD waited = ::WaitForSingleObject(process_.get(), limit);
      if (waited == WAIT_OBJECT_0) {
        exit_code_ = exit_code_of(process_.get());
      } else if (waited != WAIT_TIMEOUT) {
        exit_code_ = -1;  // the handle cannot be waited on: nothing can be learnt about its end
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      }
    }
    return exit_code_;
  }

  void terminate() override {
    if (exit_code_ || wait_until(Clock::time_point{})) return;
    (void)::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
    (void)::EnumWindows(&close_window_of, static_cast<LPARAM>(id_));
  }

  ChildEnd end(std::chrono::milliseconds grace) override {
    if (exit_code_) return {.exit_code = *exit_code_};
    terminate();
    if (const auto code = wait_until(Clock::now() + grace)) return {.exit_code = *code};
    return {.exit_code = kill(), .killed = true};
  }

  int kill() override {
    if (exit_code_) return *exit_code_;
    (void)::TerminateProcess(process_.get(), kKilledExitCode);
    // TerminateProcess returns before the process is gone; its end is what counts.
    if (::WaitForSingleObject(process_.get(), INFINITE) == WAIT_OBJECT_0) {
      exit_code_ = exit_code_of(process_.get());
    } else {
      exit_code_ = -1;
    }
    return *exit_code_;
  }

  std::optional<std::string> read_line(Clock::time_point deadline) override {
    Backoff backoff;
    while (true) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      if (!output_) return std::nullopt;
      const std::size_t before = pending_.size();
      if (!take_available(output_.get(), pending_)) {
        output_.reset();  // the output has ended; an unfinished last line is no line
        continue;
      }
      if (pending_.size() != before) {
        backoff.reset();
        continue;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      backoff.pause(deadline);
    }
  }

 private:
  ScopedHandle process_;
  DWORD id_;
  ScopedHandle output_;  // the read end of the child's standard output, when piped
  std::string pending_;
  std::optional<int> exit_code_;
};

class WindowsProcesses final : public Processes {
 public:
  // Output read through pipes (both at once, so that neither fills up while the other is read);
  // the child gets no console window.
  std::expected<ProcessResult, std::string> run(const ProcessLaunch& launch) const override {
    auto output = make_pipe();
    if (!output) return std::unexpected(output.error());
    auto error = make_pipe();
    if (!error) return std::unexpected(error.error());
    ChildStreams streams{.input = open_null_device(GENERIC_READ),
                         .output = std::move(output->write_for_child),
                         .error = std::move(error->write_for_child)};
    if (!streams.input) return failure(::GetLastError());
    auto started = create_process(launch, CREATE_NO_WINDOW, streams);
    if (!started) return std::unexpected(started.error());
    streams = ChildStreams{};  // only the child holds the write ends now

    ProcessResult result;
    std::array<HANDLE, 2> pipes = {output->read.get(), error->read.get()};
    std::array<std::string*, 2> sinks = {&result.standard_output, &result.standard_error};
    Backoff backoff;
    while (pipes[0] != nullptr || pipes[1] != nullptr) {
      bool got = false;
      for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i] == nullptr) continue;
        const std::size_t before = sinks[i]->size();
        if (!take_available(pipes[i], *sinks[i])) pipes[i] = nullptr;
        got = got || sinks[i]->size() != before;
      }
      if (got) {
        backoff.reset();
      } else {
        backoff.pause(Clock::now() + std::chrono::milliseconds(10));
      }
    }
    if (::WaitForSingleObject(started->process.get(), INFINITE) != WAIT_OBJECT_0) {
      return failure(::GetLastError());
    }
    result.exit_code = exit_code_of(started->process.get());
    return result;
  }

  // The browser and the system's URL opener start as the user would start them: no creation flag
  // of the program's (the environment block and the handle list that keep its own handles out are
  // only how the start is described), its standard streams on the null device. Their handles are
  // closed at once: Windows keeps nothing of an ended process that nobody holds.
  std::expected<void, std::string> start_detached(const ProcessLaunch& launch) const override {
    ChildStreams streams{.input = open_null_device(GENERIC_READ),
                         .output = open_null_device(GENERIC_WRITE)};
    if (!streams.input || !streams.output) return failure(::GetLastError());
    auto started = create_process(launch, 0, streams);
    if (!started) return std::unexpected(started.error());
    return {};
  }

  std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const ChildLaunch& launch) const override {
    ChildStreams streams{.input = open_null_device(GENERIC_READ)};
    if (!streams.input) return failure(::GetLastError());
    ScopedHandle output_read;
    switch (launch.output) {
      case ChildOutput::inherited:
        streams.output = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
        streams.error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
        if (!streams.output) streams.output = open_null_device(GENERIC_WRITE);
        if (!streams.error) streams.error = open_null_device(GENERIC_WRITE);
        break;
      case ChildOutput::file: {
        auto security = windows::PrivateSecurity::make(windows::PrivateSecurity::Kind::file);
        if (!security) return std::unexpected(security.error());
        security->attributes()->bInheritHandle = TRUE;
        streams.output.reset(
            ::CreateFileW(launch.output_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!streams.output) {
          return std::unexpected(windows::path_text(launch.output_file) + ": " +
                                 windows::last_error_text());
        }
        break;
      }
      case ChildOutput::piped: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        output_read = std::move(pipe->read);
        streams.output = std::move(pipe->write_for_child);
        streams.error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
        if (!streams.error) streams.error = open_null_device(GENERIC_WRITE);
        break;
      }
    }
    if (!streams.output) return failure(::GetLastError());
    // A console child of a process without a console would open a console window of its own.
    const DWORD window = ::GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0;
    auto started = create_process(launch.process, CREATE_NEW_PROCESS_GROUP | window, streams);
    if (!started) return std::unexpected(started.error());
    return std::make_unique<WindowsChild>(std::move(*started), std::move(output_read));
  }

  void kill_process(int process_id) const override {
    if (process_id <= 0) return;
    const ScopedHandle process(
        ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process_id)));
    if (process) (void)::TerminateProcess(process.get(), kKilledExitCode);
  }
};

}  // namespace

const Processes& Processes::system() {
  static const WindowsProcesses processes;
  return processes;
}

// rundll32 from the system folder (never one found on PATH) hands the address to the shell's
// handler of its scheme; it shows no console window and is not waited for.
std::expected<void, std::string> open_in_default_browser(const Processes& processes,
                                                         std::string_view address) {
  std::wstring system_folder(MAX_PATH, L'\0');
  const UINT length =
      ::GetSystemDirectoryW(system_folder.data(), static_cast<UINT>(system_folder.size()));
  if (length == 0 || length >= system_folder.size()) return failure(::GetLastError());
  system_folder.resize(length);
  return processes.start_detached(
      {.program = fs::path(system_folder) / L"rundll32.exe",
       .arguments = {"url.dll,FileProtocolHandler", std::string(address)}});
}

}  // namespace orvik::platform
