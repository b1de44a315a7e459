#pragma once

// The signer as tests and benchmarks run it: the stand-in backend with the test certificate store's
// root, a real certificate login, the real protection of the session file under a folder of the
// rig's, and the signer thread in this process. Jobs are queued and results read through the
// stand-in's control API.
// Thread contract: a rig is used by one thread; the signer runs on its own.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/external_account.hpp"
#include "account/services.hpp"
#include "backend/backend_client.hpp"
#include "common/event.hpp"
#include "common/mutex.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/protected_machine.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/throwing_certificate_store.hpp"
#include "trace/trace.hpp"

namespace orvik::certificates {
class CertificateProvider;
}
namespace orvik::platform {
class CertificateStore;
class UserDataProtection;
}  // namespace orvik::platform
namespace orvik::session {
class Session;
}

namespace orvik::testing {

class Standin;

// Trace lines kept in memory.
class CapturedTrace final : public TraceSink {
 public:
  void write(std::string_view line) override LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::vector<std::string> lines() const LOCKS_EXCLUDED(mutex_);
  // Whether some line holds `text`.
  [[nodiscard]] bool has(std::string_view text) const LOCKS_EXCLUDED(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

class SignerRig {
 public:
  // Starts the stand-in; fails the test (and the rig's calls fail) when it does not start.
  SignerRig();
  ~SignerRig();
  SignerRig(const SignerRig&) = delete;
  SignerRig& operator=(const SignerRig&) = delete;

  [[nodiscard]] bool ready_to_use() const { return standin_ != nullptr; }
  [[nodiscard]] Standin& standin() { return *standin_; }
  [[nodiscard]] session::Session& session();
  [[nodiscard]] const platform::CertificateStore& store() const { return *store_; }
  [[nodiscard]] std::filesystem::path session_file() const { return home_ / "signer.session"; }
  [[nodiscard]] std::filesystem::path settings_directory() const { return home_ / "program"; }
  [[nodiscard]] std::filesystem::path home() const { return home_.path(); }
  [[nodiscard]] Event& ready() { return ready_; }
  [[nodiscard]] const platform::UserDataProtection& protection() const {
    return *machine_.protection;
  }

  // The next `count` certificate listings throw (the login's and the signer's alike).
  void throw_from_next_listings(int count);
  // Logs in with the test certificate `name` and raises the wake event, as the gate does.
  void log_in(std::string_view name);
  // Raises the wake event.
  void wake() { wake_.signal(); }
  [[nodiscard]] account::ExternalAccountSlot& external_account() { return external_; }

  void start_signer();
  // Asks the signer thread to stop and joins it.
  void stop_signer();

  // A call of the stand-in's control API; null (and a test failure) when it fails.
  nlohmann::json control(std::string method, std::string target,
                         std::optional<nlohmann::json> body = std::nullopt);
  void queue(const nlohmann::json& job);
  [[nodiscard]] nlohmann::json results();
  [[nodiscard]] nlohmann::json state();
  // Result number `index` (from 0) once it arrived, within two minutes; null otherwise.
  [[nodiscard]] nlohmann::json result_at(std::size_t index);

  // The hello bodies the stand-in received, oldest first.
  [[nodiscard]] std::vector<nlohmann::json> hellos();
  // Each wait's target and its "X-Orvik-Signer-Session" header ("" when absent), oldest first.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> waits();

 private:
  TempDir home_;
  ProtectedMachine machine_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ThrowingCertificateStore> store_;
  std::shared_ptr<certificates::CertificateProvider> certificates_;
  std::stop_source program_stop_;
  backend::NoTokens no_tokens_;
  std::optional<backend::BackendClient> sign_in_backend_;
  std::unique_ptr<session::Session> session_;
  account::ExternalAccountSlot external_;
  std::optional<account::WorkstationTokens> tokens_;
  std::optional<backend::BackendClient> backend_;
  Event wake_;
  Event ready_;
  std::jthread signer_;
};

// Jobs as the backend sends them, with the id `n` written as 32 hexadecimal digits.
[[nodiscard]] std::string job_id(int n);
[[nodiscard]] nlohmann::json text_job(int n, std::string_view thumbprint, std::string text,
                                      bool detached);
[[nodiscard]] nlohmann::json binary_job(int n, std::string_view thumbprint,
                                        const std::string& bytes);

}  // namespace orvik::testing
