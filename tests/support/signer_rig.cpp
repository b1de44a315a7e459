#include "support/signer_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "certificates/certificate_provider.hpp"
#include "common/crypto.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "platform/user_data_protection.hpp"
#include "session/session_manager.hpp"
#include "signer/signer.hpp"
#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"

namespace orvik::testing {

using nlohmann::json;
using namespace std::chrono_literals;

void CapturedTrace::write(std::string_view line) {
  MutexLock lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CapturedTrace::lines() const {
  MutexLock lock(mutex_);
  return lines_;
}

bool CapturedTrace::has(std::string_view text) const {
  MutexLock lock(mutex_);
  return std::ranges::any_of(
      lines_, [text](const std::string& line) { return line.find(text) != std::string::npos; });
}

SignerRig::SignerRig() : machine_(home_.path(), "machine-a") {
  auto started = Standin::start({.signing_ca = test_certs().signing_ca()});
  if (!started) {
    ADD_FAILURE() << started.error();
    return;
  }
  standin_ = std::move(*started);
  store_ = std::make_unique<ThrowingCertificateStore>(
      platform::make_folder_certificate_store(test_certs().store()));
  certificates_ = std::make_shared<certificates::CertificateProvider>(*store_);
  // The same 64-character identity goes to both backend clients below.
  const std::string identity(64, 'a');
  // The sign-in client carries no_tokens_, while backend_ carries tokens_, which is built on
  // session_; so session_, then tokens_, then backend_ must be built in this order.
  sign_in_backend_.emplace(standin_->origin(), identity, no_tokens_);
  session_ = std::make_unique<session::SessionManager>(
      session::SessionConfig{.backend = &*sign_in_backend_, .certificates = certificates_});
  tokens_.emplace(session_.get(), "", external_);
  backend_.emplace(standin_->origin(), identity, *tokens_, program_stop_.get_token());
  std::filesystem::create_directories(settings_directory());
}

SignerRig::~SignerRig() {
  // The program stop token was handed to backend_, so the backend client sees the stop before the
  // join below waits for the signer thread.
  program_stop_.request_stop();
  stop_signer();
}

session::Session& SignerRig::session() { return *session_; }

void SignerRig::throw_from_next_listings(int count) { store_->throw_from_next_listings(count); }

void SignerRig::log_in(std::string_view name) {
  const auto connected =
      session_->connect(test_certs().get(name).thumbprint, std::nullopt, std::nullopt);
  EXPECT_TRUE(connected.has_value()) << name << ": " << connected.error().message;
  wake_.signal();
}

void SignerRig::start_signer() {
  signer_ = signer::start_signer(signer::SignerServices{
      .backend = *backend_,
      .session = session_.get(),
      .external_account = external_,
      .certificates = *certificates_,
      .protection = *machine_.protection,
      .settings_directory = settings_directory(),
      .session_file = session_file(),
      .wake = wake_,
      .ready = ready_,
  });
}

void SignerRig::stop_signer() {
  signer_.request_stop();
  // joinable() is false when start_signer was never called or the thread is already joined, so the
  // destructor can call this without checking.
  if (signer_.joinable()) signer_.join();
}

// A non-200 status records a failure but the body is still parsed; an unparsable body yields
// nlohmann's discarded value, not null.
json SignerRig::control(std::string method, std::string target, std::optional<json> body) {
  auto reply = standin_->send({.method = std::move(method),
                               .url = std::move(target),
                               .body = body ? std::optional(body->dump()) : std::nullopt,
                               .timeout = 120s});
  if (!reply) {
    ADD_FAILURE() << reply.error();
    return nullptr;
  }
  EXPECT_EQ(reply->status, 200) << reply->body;
  return json::parse(reply->body, nullptr, false);
}

void SignerRig::queue(const json& job) { (void)control("POST", "/__standin/signer/jobs", job); }

json SignerRig::results() { return control("GET", "/__standin/signer/results"); }

json SignerRig::state() { return control("GET", "/__standin/signer/state"); }

// Polls results() until the array holds more than index entries: index 0 waits for one result,
// index 2 for three. The failure message counts from 1.
json SignerRig::result_at(std::size_t index) {
  json all;
  const bool arrived = eventually(
      [&] {
        all = results();
        return all.is_array() && all.size() > index;
      },
      120s);
  if (!arrived) {
    ADD_FAILURE() << "no result number " << index + 1;
    return nullptr;
  }
  return all[index];
}

std::vector<json> SignerRig::hellos() {
  std::vector<json> bodies;
  for (const json& request : standin_->requests()) {
    if (request["target"] == "/api/signer/hello") {
      bodies.push_back(
          json::parse(decode_base64(request["body_base64"].get<std::string>()), nullptr, false));
    }
  }
  return bodies;
}

std::vector<std::pair<std::string, std::string>> SignerRig::waits() {
  std::vector<std::pair<std::string, std::string>> found;
  for (const json& request : standin_->requests()) {
    const std::string target = request["target"];
    // starts_with also keeps targets with a query or a longer path; when the header repeats, the
    // last value wins.
    if (!target.starts_with("/api/signer/wait")) continue;
    std::string header;
    for (const json& pair : request["headers"]) {
      if (pair[0] == "X-Orvik-Signer-Session") header = pair[1];
    }
    found.emplace_back(target, header);
  }
  return found;
}

std::string job_id(int n) {
  char id[33];
  // The value is printed as unsigned hex, zero-padded to 32 digits plus the terminator: n = 255
  // gives 30 zeros then "ff", and n = -1 wraps to 24 zeros then eight "f".
  std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>(n));
  return id;
}

json text_job(int n, std::string_view thumbprint, std::string text, bool detached) {
  return {{"type", "sign"},
          {"id", job_id(n)},
          {"data", std::move(text)},
          {"detached", detached},
          {"thumbprint", thumbprint}};
}

// Always detached; byte_length and data_sha256 describe the raw bytes, taken before base64
// encoding.
json binary_job(int n, std::string_view thumbprint, const std::string& bytes) {
  return {{"type", "sign"},
          {"id", job_id(n)},
          {"encoding", "base64"},
          {"data", encode_base64(bytes)},
          {"detached", true},
          {"byte_length", bytes.size()},
          {"data_sha256", sha256_hex(bytes)},
          {"thumbprint", thumbprint}};
}

}  // namespace orvik::testing
