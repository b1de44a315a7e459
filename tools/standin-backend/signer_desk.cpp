/*
 * Keeps the backend's signer state behind one mutex: sessions opened by hello, the queue of jobs
 * not yet handed out, a bounded memory of queued jobs and every result received. hello registers
 * or refreshes a session. wait long-polls on the condition variable, looks at its client between
 * rounds without the lock, and takes the front job only if the client is still there. queue
 * appends a job and wakes every waiter. record_result checks a signature against the remembered
 * job with the same "id" outside the lock, then appends the entry.
 */
#include "signer_desk.hpp"

#include <algorithm>

#include "base64.hpp"
#include "common/crypto.hpp"
#include "sign_in_codec.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// At this many sessions, a hello for a new id first evicts the session with the lowest serial.
constexpr std::size_t kMostSessions = 1000;
// Past this count the oldest remembered job is dropped, so a result for it finds no job and fails
// its check.
constexpr std::size_t kRememberedJobs = 256;
constexpr std::size_t kSessionIdBytes = 24;  // 32 base64url characters
// How often a held wait looks whether its client is still there.
constexpr std::chrono::milliseconds kClientLook{200};

// Only ASCII a to z change, so hex thumbprints compare regardless of case while other bytes pass
// through.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Null both when `object` is not an object and when it lacks `name`, so callers test presence and
// type in one step.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Gives "" both for a missing member and for a non-string one, so the two cases read the same.
std::string text_member(const json& object, const char* name) {
  const json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// The asked id is read before locking. An empty or unknown id gets a fresh random one, not the one
// asked for.
std::string SignerDesk::hello(const json& body, std::string login_thumbprint) {
  const std::string asked = text_member(body, "session");
  MutexLock lock(mutex_);
  ++hellos_;
  std::string id = asked;
  if (id.empty() || !sessions_.contains(id)) {
    // Every hello, even for a known id, takes a new serial, so the lowest serial is the session
    // greeted longest ago.
    if (sessions_.size() >= kMostSessions) {
      sessions_.erase(std::ranges::min_element(
          sessions_, {}, [](const auto& item) { return item.second.serial; }));
    }
    id = random_base64url(kSessionIdBytes);
  }
  // A known id has its hello, login thumbprint and serial replaced, which moves it to the back of
  // the eviction order.
  sessions_[id] = Session{
      .serial = next_serial_++, .hello = body, .login_thumbprint = std::move(login_thumbprint)};
  // last_hello, signing_certificate and state_json all read the session named here.
  last_session_ = id;
  return id;
}

// Validation and counting happen once under the lock. Then come rounds of at most 200 ms each,
// ending on stop, a job, the deadline or a departed client.
std::expected<std::string, SignerWaitRefusal> SignerDesk::wait(
    SignerWaitForm form, std::string_view session, const std::function<bool()>& client_left) {
  Clock::time_point deadline;
  {
    MutexLock lock(mutex_);
    // The refusal is tested before the session, so a refused header-form wait is answered 422 even
    // when its session is unknown.
    if (form == SignerWaitForm::kHeader && header_form_refused_) {
      return std::unexpected(SignerWaitRefusal::kHeaderFormRefused);
    }
    if (!sessions_.contains(session)) return std::unexpected(SignerWaitRefusal::kUnknownSession);
    ++waits_;
    ++held_;
    // The deadline is fixed from the hold in force now, so a later set_hold does not change a wait
    // already held.
    deadline = Clock::now() + hold_;
  }
  std::optional<std::string> job;
  for (;;) {
    {
      MutexLock lock(mutex_);
      // Each round sleeps until a job, stop, the deadline or 200 ms from now, whichever is
      // earliest. A 1 s hold therefore gives about five looks at the client.
      const auto look = std::min(deadline, Clock::now() + kClientLook);
      // The loop re-tests after each wakeup, because a wakeup may be spurious or another waiter
      // may have emptied the queue first.
      while (!stopping_ && pending_.empty() && Clock::now() < look) {
        (void)changed_.wait_for(look - Clock::now());
      }
      // Breaking needs both an empty queue and a passed deadline, so a job still pending at the
      // deadline is taken, not dropped.
      if (stopping_ || (pending_.empty() && Clock::now() >= deadline)) break;
    }
    // A client that gave up must not take a job with it. The look at its socket is a system call,
    // made without the lock; the job is taken under the lock again only if one is still there.
    if (client_left && client_left()) break;
    MutexLock lock(mutex_);
    // If another wait took the job between the unlock and this lock, the loop goes round again
    // until the deadline.
    if (!pending_.empty()) {
      job = std::move(pending_.front().text);
      pending_.pop_front();
      break;
    }
  }
  MutexLock lock(mutex_);
  // Every exit passes here, so held_ always drops back. last_wait_end_ keeps connected() true for
  // kSignerConnectedAfterWait afterwards.
  --held_;
  last_wait_end_ = Clock::now();
  return job.value_or(R"({"type":"none"})");
}

std::size_t SignerDesk::queue(std::string text, json job) {
  MutexLock lock(mutex_);
  // jobs_ keeps the parsed job for later checks, while the pending entry keeps the exact text to
  // answer with.
  jobs_.push_back(job);
  if (jobs_.size() > kRememberedJobs) jobs_.pop_front();
  pending_.push_back({.text = std::move(text), .job = std::move(job)});
  changed_.signal_all();
  // The size after pushing is the new job's position: 1 when nothing was pending.
  return pending_.size();
}

std::optional<json> SignerDesk::job(std::string_view id) const {
  MutexLock lock(mutex_);
  // Searching newest first makes a reused "id" resolve to the job queued last.
  const auto found = std::ranges::find_if(jobs_.rbegin(), jobs_.rend(), [&](const json& job) {
    const json* job_id = member(job, "id");
    return job_id && job_id->is_string() && job_id->get_ref<const std::string&>() == id;
  });
  if (found == jobs_.rend()) return std::nullopt;
  return *found;
}

// Checks run in order, and the first failure names the problem. The order is verifier, job, text
// data and known encoding; for base64 jobs decoding, digest, the body repeating both, and detached
// form; finally the signature, the attached content and the signer's thumbprint.
SignerDesk::Check SignerDesk::check_signature(const json& body,
                                              const std::optional<json>& job) const {
  const auto failed = [](std::string problem) { return Check{.problem = std::move(problem)}; };
  if (!verifier_) return failed("no signing CA to check signatures against (--signing-ca)");
  if (!job) return failed("no job with this id was queued");
  const json* data = member(*job, "data");
  if (!data || !data->is_string()) return failed("the job has no text \"data\"");
  const json* encoding = member(*job, "encoding");
  // A job without "encoding" counts as UTF-8 text.
  const bool binary = encoding && *encoding == "base64";
  if (encoding && !binary && *encoding != "utf8") return failed("the job's encoding is unknown");
  const json* detached_member = member(*job, "detached");
  // Only a literal true makes a job detached; a missing or other value means the signature must
  // carry the content.
  const bool detached = detached_member && *detached_member == true;

  std::string content = data->get<std::string>();
  if (binary) {
    auto bytes = base64_decode(content);
    if (!bytes) return failed("the job's data is not base64");
    content = std::move(*bytes);
    const std::string digest = text_member(*job, "data_sha256");
    if (sha256_hex(content) != digest) return failed("the job's bytes do not match its data_sha256");
    if (text_member(body, "encoding") != "base64" || text_member(body, "data_sha256") != digest) {
      return failed("the result does not repeat the job's encoding and data_sha256");
    }
    if (!detached) return failed("a binary job is signed detached only");
  }

  const std::string signature = text_member(body, "signature");
  auto verified = verifier_->verify(
      signature, detached ? std::optional<std::string_view>(content) : std::nullopt);
  if (!verified) return failed(verified.error());
  if (!detached && verified->content != content) {
    return failed("the signed content is not the job's text");
  }
  // The job's thumbprint is upper-cased; the verifier's is compared exactly as it comes back.
  if (verified->thumbprint != upper_ascii(text_member(*job, "thumbprint"))) {
    return failed("signed by another certificate than the job's");
  }
  return Check{.verified = std::move(*verified)};
}

void SignerDesk::record_result(json body) {
  // Both keys start null, so a body with "error" and no "signature" keeps "verified": null.
  json entry = {{"body", nullptr}, {"verified", nullptr}};
  const json* signature = member(body, "signature");
  if (signature && signature->is_string()) {
    // Hashing and verifying work on up to 10,000,000 bytes: outside the lock.
    const Check check = check_signature(body, job(text_member(body, "id")));
    entry["verified"] = check.verified.has_value();
    if (check.verified) {
      entry["thumbprint"] = check.verified->thumbprint;
      entry["subject"] = check.verified->subject;
      entry["signing_time"] = check.verified->signing_time;
      entry["attributes"] = check.verified->signed_attributes;
    } else {
      entry["problem"] = check.problem;
    }
  } else if (!member(body, "error")) {
    entry["verified"] = false;
    entry["problem"] = "the result has neither \"signature\" nor \"error\"";
  }
  // The body is moved in only after the check has finished reading it.
  entry["body"] = std::move(body);
  MutexLock lock(mutex_);
  results_.push_back(std::move(entry));
}

json SignerDesk::results_json() const {
  MutexLock lock(mutex_);
  return json(results_);
}

std::optional<json> SignerDesk::result_of(std::string_view job_id) const {
  MutexLock lock(mutex_);
  const auto found = std::ranges::find_if(results_.rbegin(), results_.rend(), [&](const json& e) {
    const json* id = member(e["body"], "id");
    return id && id->is_string() && id->get_ref<const std::string&>() == job_id;
  });
  if (found == results_.rend()) return std::nullopt;
  return *found;
}

void SignerDesk::refuse_header_form(bool refused) {
  MutexLock lock(mutex_);
  header_form_refused_ = refused;
}

void SignerDesk::set_hold(std::chrono::milliseconds hold) {
  MutexLock lock(mutex_);
  // Out-of-range holds are clamped: 0 becomes 1 ms and 60000 becomes 30000 ms.
  hold_ = std::clamp(hold, std::chrono::milliseconds(1), kSignerHold);
}

bool SignerDesk::connected_locked() const {
  // False before any wait. True while a wait is held or within 5 s after the last one ended.
  return held_ > 0 || (last_wait_end_ && Clock::now() - *last_wait_end_ < kSignerConnectedAfterWait);
}

bool SignerDesk::connected() const {
  MutexLock lock(mutex_);
  return connected_locked();
}

json SignerDesk::last_hello() const {
  MutexLock lock(mutex_);
  // last_session_ has the highest serial and so is never the one evicted; it finds nothing only
  // before any hello and after reset.
  const auto it = sessions_.find(last_session_);
  return it == sessions_.end() ? json() : it->second.hello;
}

json SignerDesk::signing_certificate() const {
  MutexLock lock(mutex_);
  const auto it = sessions_.find(last_session_);
  if (it == sessions_.end()) return nullptr;
  const json* certificates = member(it->second.hello, "certificates");
  if (!certificates || !certificates->is_array() || certificates->empty()) return nullptr;
  const std::string login = upper_ascii(it->second.login_thumbprint);
  for (const json& certificate : *certificates) {
    // An empty login never matches, so a caller that is not a device gets the first announced
    // certificate.
    if (!login.empty() && upper_ascii(text_member(certificate, "thumbprint")) == login) {
      return certificate;
    }
  }
  return certificates->front();
}

json SignerDesk::state_json() const {
  MutexLock lock(mutex_);
  const auto last = sessions_.find(last_session_);
  return {{"connected", connected_locked()},
          {"hellos", hellos_},
          {"waits", waits_},
          {"held", held_},
          {"queued", pending_.size()},
          {"header_form", header_form_refused_ ? "refuse422" : "accept"},
          {"hold_ms", hold_.count()},
          {"last_hello", last == sessions_.end() ? json() : last->second.hello}};
}

// held_, stopping_ and next_serial_ are left alone, so held waits still count and new serials keep
// rising.
void SignerDesk::reset() {
  MutexLock lock(mutex_);
  sessions_.clear();
  last_session_.clear();
  pending_.clear();
  jobs_.clear();
  results_.clear();
  header_form_refused_ = false;
  hold_ = kSignerHold;
  hellos_ = 0;
  waits_ = 0;
  last_wait_end_.reset();
}

void SignerDesk::stop() {
  MutexLock lock(mutex_);
  // stopping_ is never cleared, so every later wait skips its sleep and answers none at once.
  stopping_ = true;
  changed_.signal_all();
}

}  // namespace orvik::standin
