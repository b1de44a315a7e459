// The signer against the stand-in backend: a real certificate login, the test certificate store,
// real signatures that the stand-in verifies, the real protection of the session file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/user_data_protection.hpp"
#include "session/session.hpp"
#include "signer/session_file.hpp"
#include "signer/signing_job.hpp"
#include "support/background_program.hpp"
#include "support/signer_rig.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"
#include "trace/trace.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::binary_job;
using testing::eventually;
using testing::SignerRig;
using testing::test_certs;
using testing::text_job;
using namespace std::chrono_literals;

// Switches the trace log to memory for one test.
class TraceToMemory {
 public:
  TraceToMemory() { set_trace_sink(trace_); }
  ~TraceToMemory() { set_trace_sink(nullptr); }
  [[nodiscard]] const testing::CapturedTrace& operator*() const { return *trace_; }
  [[nodiscard]] const testing::CapturedTrace* operator->() const { return trace_.get(); }

 private:
  std::shared_ptr<testing::CapturedTrace> trace_ = std::make_shared<testing::CapturedTrace>();
};

// Every check of a signing job, in the order they run, then jobs that pass them: each job is
// queued at the stand-in, and its result is the first failed check's message or a signature that
// the stand-in verifies.
TEST(SignerTest, EveryCheckOfASigningJobAnswersWithItsMessage) {
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  const std::string login = test_certs().get("rsa-valid").thumbprint;
  const std::string other = test_certs().get("ec-valid").thumbprint;
  // Short holds: each change of login below waits for the poll in flight.
  (void)rig.control("POST", "/__standin/signer/mode", json{{"hold_ms", 1000}});
  rig.log_in("rsa-valid");
  rig.start_signer();

  const std::string hello = "hello";
  const auto with = [](json job, const char* name, json value) {
    job[name] = std::move(value);
    return job;
  };
  const auto without = [](json job, const char* name) {
    job.erase(name);
    return job;
  };
  const json text = text_job(1, login, "привет", false);
  const json binary = binary_job(1, login, hello);
  struct Case {
    std::string name;
    json job;
    std::string_view error;
    std::function<void(SignerRig&)> before = {};
  };
  const std::vector<Case> cases = {
      {"id a number", with(text, "id", 7), signer::kBadJobId},
      {"id in upper case", with(text, "id", "0123456789ABCDEF0123456789ABCDEF"), signer::kBadJobId},
      {"id of 31 digits", with(text, "id", std::string(31, 'a')), signer::kBadJobId},
      {"detached missing", without(text, "detached"), signer::kBadJobShape},
      {"detached a string", with(text, "detached", "true"), signer::kBadJobShape},
      {"data empty", with(text, "data", ""), signer::kBadJobShape},
      {"data a number", with(text, "data", 5), signer::kBadJobShape},
      {"encoding UTF8", with(text, "encoding", "UTF8"), signer::kBadEncoding},
      {"encoding null", with(text, "encoding", nullptr), signer::kBadEncoding},
      {"text with byte_length", with(text, "byte_length", 12), signer::kBadEncoding},
      {"text with data_sha256", with(text, "data_sha256", sha256_hex("привет")),
       signer::kBadEncoding},
      {"text of 10,000,001 bytes", with(text, "data", std::string(10'000'001, 'x')),
       signer::kBadEncoding},
      {"binary attached", with(binary, "detached", false), signer::kBinaryOnlyDetached},
      {"byte_length 5.0", with(binary, "byte_length", 5.0), signer::kBadLengthOrHash},
      {"byte_length 0", with(binary, "byte_length", 0), signer::kBadLengthOrHash},
      {"byte_length 10,000,001", with(binary, "byte_length", 10'000'001),
       signer::kBadLengthOrHash},
      {"byte_length a string", with(binary, "byte_length", "5"), signer::kBadLengthOrHash},
      {"data_sha256 in upper case", with(binary, "data_sha256", json(std::string(64, 'A'))),
       signer::kBadLengthOrHash},
      {"base64 text too long", with(binary, "data", std::string(13'333'340, 'A')),
       signer::kBadLengthOrHash},
      {"padding missing", with(binary, "data", "aGVsbG8"), signer::kNotStrictBase64},
      {"a line break", with(binary, "data", "aGVs\nbG8="), signer::kNotStrictBase64},
      {"unused bits set", with(binary, "data", "aGVsbG9="), signer::kNotStrictBase64},
      {"length differs", with(binary, "byte_length", 4), signer::kBytesDoNotMatch},
      {"hash differs", with(binary, "data_sha256", sha256_hex("hellO")), signer::kBytesDoNotMatch},
      {"thumbprint of 39 digits", with(text, "thumbprint", login.substr(1)), signer::kBadThumbprint},
      {"thumbprint with blanks", with(text, "thumbprint", login.substr(0, 38) + " 1"),
       signer::kBadThumbprint},
      {"not the login certificate", with(text, "thumbprint", other), signer::kNotLoginCertificate},
      {"organisation no longer allowed", text, signer::kNotAllowedHere,
       [](SignerRig& r) {
         ASSERT_TRUE(write_file(r.settings_directory() / "allowed-inns.json", R"(["0000000000"])"));
       }},
  };
  std::size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before(rig);
    rig.queue(c.job);
    const json result = rig.result_at(done++);
    std::filesystem::remove(rig.settings_directory() / "allowed-inns.json");
    const json expected_id = c.job.contains("id") ? c.job["id"] : json(nullptr);
    EXPECT_EQ(result["body"]["id"], expected_id);
    EXPECT_EQ(result["body"]["error"], c.error);
    EXPECT_FALSE(result["body"].contains("signature"));
    EXPECT_EQ(result["verified"], nullptr);
  }

  // Jobs that pass every check, with RSA, EC and GOST keys.
  std::string large(10'000'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  int id = 100;
  for (const char* certificate : {"rsa-valid", "ec-valid", "gost256-valid", "gost512-valid"}) {
    SCOPED_TRACE(certificate);
    const std::string thumbprint = test_certs().get(certificate).thumbprint;
    if (thumbprint != rig.session().verified_thumbprint()) {
      const std::size_t hellos = rig.hellos().size();
      rig.log_in(certificate);
      ASSERT_TRUE(eventually([&] { return rig.hellos().size() > hellos; }, 40s));
    }
    std::vector<json> jobs = {
        text_job(++id, thumbprint, "привет", false),
        text_job(++id, thumbprint, "привет", true),
        binary_job(++id, thumbprint, std::string(1, '\x7F')),
    };
    jobs.push_back(binary_job(++id, thumbprint, large));
    // A job names the login certificate in any case.
    jobs.front()["thumbprint"] = to_lower_ascii(thumbprint);
    for (const json& job : jobs) {
      rig.queue(job);
      const json result = rig.result_at(done++);
      EXPECT_EQ(result["body"]["id"], job["id"]);
      EXPECT_TRUE(result["body"].contains("signature")) << result["body"].dump();
      EXPECT_EQ(result["verified"], true) << job["id"];
      if (job.contains("encoding")) {
        EXPECT_EQ(result["body"]["encoding"], "base64");
        EXPECT_EQ(result["body"]["data_sha256"], job["data_sha256"]);
      } else {
        EXPECT_FALSE(result["body"].contains("encoding"));
      }
    }
  }
}

// The session id the stand-in issued is kept, sealed, for the next run; an id that breaks the
// rules, or a file sealed on another machine, is not sent.
TEST(SignerTest, TheSessionIdSurvivesARestartAndOnlyThen) {
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  rig.log_in("rsa-valid");
  rig.start_signer();
  ASSERT_TRUE(rig.ready().wait_for(20s));
  rig.stop_signer();
  ASSERT_EQ(rig.hellos().size(), 1U);
  EXPECT_EQ(rig.hellos()[0]["session"], "");
  const auto status = std::filesystem::status(rig.session_file());
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);
  const auto stored = read_file(rig.session_file());
  ASSERT_TRUE(stored.has_value());
  const std::string id = signer::load_signer_session(rig.session_file(), rig.protection());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stored->find(id), std::string::npos) << "the id is stored in the clear";

  rig.start_signer();
  ASSERT_TRUE(rig.ready().wait_for(20s));
  rig.stop_signer();
  ASSERT_EQ(rig.hellos().size(), 2U);
  const json second = rig.hellos()[1];
  EXPECT_EQ(second["session"], id);
  // The stand-in knew the id and answered with it: the file was not written again (a new sealing
  // would differ in every byte of its random salt).
  EXPECT_EQ(read_file(rig.session_file()), stored);

  struct Case {
    std::string name;
    std::string stored_id;
    std::string sealed_on;
  };
  const Case cases[] = {
      {"129 characters", std::string(129, 'a'), "machine-a"},
      {"a plus sign", "abc+def", "machine-a"},
      {"sealed on another machine", "abc-def", "machine-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same user's key; only the machine may differ.
    testing::ProtectedMachine sealing(rig.session_file().parent_path(), c.sealed_on);
    ASSERT_TRUE(signer::store_signer_session(rig.session_file(), c.stored_id, *sealing.protection));
    const std::size_t before = rig.hellos().size();
    rig.start_signer();
    ASSERT_TRUE(rig.ready().wait_for(20s));
    rig.stop_signer();
    ASSERT_EQ(rig.hellos().size(), before + 1);
    EXPECT_EQ(rig.hellos().back()["session"], "");
  }
}

// A backend that refuses the session header with 422 is asked again at once in the query form,
// and in that form for the rest of the thread's life.
TEST(SignerTest, A422OnTheHeaderFormSwitchesToTheQueryFormForGood) {
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  const std::string login = test_certs().get("ec-valid").thumbprint;
  rig.log_in("ec-valid");
  // Short holds: a login change ends the session once the poll in flight has its answer.
  (void)rig.control("POST", "/__standin/signer/mode",
                    json{{"header_form", "refuse422"}, {"hold_ms", 1000}});
  rig.start_signer();
  rig.queue(text_job(1, login, "one", true));
  EXPECT_EQ(rig.result_at(0)["verified"], true);
  // A new session (another login) keeps the query form.
  rig.log_in("rsa-valid");
  const std::string second = test_certs().get("rsa-valid").thumbprint;
  ASSERT_TRUE(eventually([&] { return rig.hellos().size() >= 2; }, 20s));
  rig.queue(text_job(2, second, "two", true));
  EXPECT_EQ(rig.result_at(1)["verified"], true);
  rig.stop_signer();

  const auto waits = rig.waits();
  ASSERT_GE(waits.size(), 3U);
  EXPECT_EQ(waits[0].first, "/api/signer/wait");
  EXPECT_FALSE(waits[0].second.empty());
  for (std::size_t i = 1; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(waits[i].first.starts_with("/api/signer/wait?session=")) << waits[i].first;
    EXPECT_TRUE(waits[i].second.empty());
  }
}

// A change of the certificate login ends the session without an error once the poll in flight
// has its answer, and a new hello follows at once.
TEST(SignerTest, ALoginChangeEndsTheSessionWithoutAnError) {
  const TraceToMemory trace;
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  // The poll in flight must outlast the second login, which takes seconds in the sanitizers'
  // builds on a loaded machine: a poll answered in the middle of it finds nobody signed in.
  (void)rig.control("POST", "/__standin/signer/mode", json{{"hold_ms", 5000}});
  rig.log_in("rsa-valid");
  rig.start_signer();
  ASSERT_TRUE(rig.ready().wait_for(20s));
  ASSERT_TRUE(eventually([&] { return !rig.waits().empty(); }, 10s));

  rig.log_in("gost512-valid");
  ASSERT_TRUE(eventually([&] { return rig.hellos().size() >= 2; }, 20s));
  const std::string thumbprint = test_certs().get("gost512-valid").thumbprint;
  rig.queue(text_job(1, thumbprint, "after the change", false));
  EXPECT_EQ(rig.result_at(0)["verified"], true);
  rig.stop_signer();
  EXPECT_FALSE(trace->has("signer error")) << ::testing::PrintToString(trace->lines());
  // The new session announced the certificates afresh.
  EXPECT_EQ(rig.hellos().size(), 2U);
}

// The login a session serves is the one from before its hello: a login that changes while the hello
// is on its way ends that session at its first poll, without an error, and a new hello follows.
TEST(SignerTest, ALoginChangeDuringTheHelloEndsThatSession) {
  const TraceToMemory trace;
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  (void)rig.control("POST", "/__standin/signer/mode", json{{"hold_ms", 1000}});
  rig.log_in("rsa-valid");
  // The first hello is held long enough for the second login to finish while it is on its way.
  rig.standin().script({{"method", "POST"},
                        {"path", "/api/signer/hello"},
                        {"status", 200},
                        {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                        {"body", R"({"session":"held-hello"})"},
                        {"delay_ms", 8000},
                        {"times", 1}});
  rig.start_signer();
  ASSERT_TRUE(eventually([&] { return rig.hellos().size() == 1; }, 20s));
  rig.log_in("gost512-valid");
  ASSERT_TRUE(rig.waits().empty()) << "the second login outlasted the held hello";

  ASSERT_TRUE(eventually([&] { return rig.hellos().size() >= 2; }, 30s))
      << "the session opened under the first login went on";
  const std::string thumbprint = test_certs().get("gost512-valid").thumbprint;
  rig.queue(text_job(1, thumbprint, "после смены входа", false));
  EXPECT_EQ(rig.result_at(0)["verified"], true);
  rig.stop_signer();
  for (const auto& [target, session] : rig.waits()) {
    EXPECT_NE(session, "held-hello") << "a poll of the session opened under the first login";
  }
  EXPECT_FALSE(trace->has("signer error")) << ::testing::PrintToString(trace->lines());
}

// A session that throws (here the certificate listing before its hello) ends as a failed one does:
// the trace says so, and after the pause a new session opens and signs.
TEST(SignerTest, ASessionThatThrowsIsTracedAndANewOneFollows) {
  const TraceToMemory trace;
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  rig.log_in("ec-valid");
  rig.throw_from_next_listings(1);
  rig.start_signer();
  ASSERT_TRUE(rig.ready().wait_for(30s)) << "no session after the one that threw";
  EXPECT_TRUE(trace->has("signer error: the session ended by an exception"))
      << ::testing::PrintToString(trace->lines());
  rig.queue(text_job(1, test_certs().get("ec-valid").thumbprint, "после сбоя", false));
  EXPECT_EQ(rig.result_at(0)["verified"], true);
}

// While an operator is signed in through an external provider without a certificate, the signer
// waits (up to 30 seconds at a time) for a certificate login; the wake event that a sign-in raises
// ends that wait at once.
TEST(SignerTest, TheWakeEventEndsTheWaitForACertificateLogin) {
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  rig.external_account().store({.token = std::string(40, 'e'), .expires_at = 4'000'000'000});
  rig.start_signer();
  ASSERT_FALSE(rig.ready().wait_for(1s)) << "a session ran while only an external account was signed in";
  EXPECT_TRUE(rig.hellos().empty());

  rig.log_in("ec-valid");  // raises the wake event, as the gate does
  EXPECT_TRUE(rig.ready().wait_for(10s)) << "the signer waited out its 30 seconds";
  ASSERT_EQ(rig.hellos().size(), 1U);
  EXPECT_EQ(rig.hellos()[0]["certificates"].empty(), false);
}

// A wait answer that is no job leads to the next wait at once; a failed hello is retried after a
// short pause, with the backend's reason in the trace.
TEST(SignerTest, AnswersThatAreNoJobAndRefusedHellos) {
  const TraceToMemory trace;
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  const std::string login = test_certs().get("rsa-valid").thumbprint;
  (void)rig.control("POST", "/__standin/signer/mode", json{{"hold_ms", 1000}});
  rig.log_in("rsa-valid");
  rig.start_signer();
  for (const json& no_job : {json{{"type", "other"}}, json::array(), json("sign")}) {
    rig.queue(no_job);
  }
  rig.queue(text_job(1, login, "after three answers that are no job", false));
  EXPECT_EQ(rig.result_at(0)["verified"], true);
  EXPECT_EQ(rig.hellos().size(), 1U);

  // A hello answered without a usable session id ends the session; the next follows the pause.
  (void)rig.ready().wait_for(0s);  // the first hello's signal
  rig.standin().script({{"method", "POST"},
                        {"path", "/api/signer/hello"},
                        {"status", 200},
                        {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                        {"body", R"({"session": 5})"},
                        {"times", 1}});
  rig.log_in("ec-valid");
  ASSERT_TRUE(eventually([&] { return trace->has("signer error: Сервер не выдал сеанс подписи."); },
                         20s));
  ASSERT_TRUE(rig.ready().wait_for(10s)) << "no hello after the pause";

  // Logged out, the hello carries no credentials and the stand-in refuses it.
  rig.session().logout();
  rig.wake();
  ASSERT_TRUE(eventually([&] { return trace->has("signer error: HTTP 401"); },
                         20s));
  const std::size_t refused = rig.hellos().size();
  ASSERT_TRUE(eventually([&] { return rig.hellos().size() > refused; }, 10s))
      << "no new hello after the pause";
}

// The thread ends promptly when asked, even with a long poll held by the backend.
TEST(SignerTest, StopsWhileALongPollIsHeld) {
  SignerRig rig;
  ASSERT_TRUE(rig.ready_to_use());
  rig.log_in("rsa-valid");
  rig.start_signer();
  ASSERT_TRUE(rig.ready().wait_for(20s));
  ASSERT_TRUE(eventually([&] { return rig.state()["connected"] == true; }, 10s));
  auto stopped = std::async(std::launch::async, [&rig] { rig.stop_signer(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready)
      << "the signer waited for the backend's answer";
}

}  // namespace
}  // namespace orvik
