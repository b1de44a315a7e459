#pragma once

// One running instance per profile. The first start holds an exclusive lock on `instance.lock` for
// its whole life and listens on a loopback port named, with a token new for every run, in
// `instance.port`. A later start hands over: it sends the token, the running instance opens one
// more window, and the later start ends quietly. A valid request can do nothing but open a window
// on the gate's entry URL.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/peer_filter.hpp"

namespace orvik::platform {
class FileLocks;
class HeldFileLock;
}  // namespace orvik::platform
namespace orvik::window {
struct WindowLauncher;
}

namespace orvik::instance {

inline constexpr std::string_view kInstanceUnresponsive =
    "Таврел уже запущен, но не отвечает. Закройте его окно и запустите приложение снова.";
// Filled with the system's error text.
inline constexpr std::string_view kCannotPrepareLaunch =
    "Не удалось подготовить запуск Таврела: {}";

class HandoverListener;

// This process is the first instance: it holds the lock, the bound listener and the token.
struct FirstInstance {
  FirstInstance();
  FirstInstance(FirstInstance&&) noexcept;
  FirstInstance& operator=(FirstInstance&&) noexcept;
  ~FirstInstance();

  std::unique_ptr<platform::HeldFileLock> lock;
  std::unique_ptr<HandoverListener> listener;
  std::string token;
};

// Another instance runs and has opened a window for this start.
struct HandedOver {};

using InstanceOutcome = std::variant<FirstInstance, HandedOver>;

// Takes the lock in `profile_directory` or hands over to the instance that holds it. The error is
// the message to show.
[[nodiscard]] std::expected<InstanceOutcome, std::string> acquire_instance(
    const std::filesystem::path& profile_directory, const platform::FileLocks& locks);

// Asks the instance named by `instance.port` to open a window. The error is kInstanceUnresponsive.
[[nodiscard]] std::expected<void, std::string> hand_over(
    const std::filesystem::path& profile_directory);

// "open ", the token and a line feed, nothing more; the token compared in constant time.
[[nodiscard]] bool is_valid_handover_request(std::string_view request, std::string_view token);

// Issues a fresh entry URL of the gate for one more window.
using NewWindowUrl = std::function<std::string()>;

inline constexpr std::size_t kHandoverConnectionLimit = 8;

// Answers handover requests on thread `orvik-instance` by opening a window on a fresh entry URL,
// until stopped; holds the instance lock as long as it exists. It serves up to 8 connections at a
// time on that one thread; at the limit a new connection closes the one that has waited longest.
// Thread contract: `stop` (also run by the destructor) from any thread, once the listener has
// started; the callbacks run on `orvik-instance`. The launcher outlives the service.
class HandoverService {
 public:
  // `admit` decides whether a connection is served (empty: every one); a refused one is closed
  // unanswered.
  HandoverService(FirstInstance instance, NewWindowUrl new_window_url,
                  const window::WindowLauncher& launcher, platform::ConnectionFilter admit = {});
  ~HandoverService();
  HandoverService(const HandoverService&) = delete;
  HandoverService& operator=(const HandoverService&) = delete;

  // Stops answering and joins the thread; pending connections are closed. Safe to call again.
  void stop();

 private:
  FirstInstance instance_;
  std::jthread thread_;
};

}  // namespace orvik::instance
