// The stand-in's side of the workstation signer: hello, the long-polled wait in both forms, the
// results it checks, and its control API, with real signatures of the test store.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <span>
#include <thread>

#include "common/crypto.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "support/background_program.hpp"
#include "support/base64.hpp"
#include "support/standin.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::encode_base64;
using testing::eventually;
using testing::HeaderList;
using testing::HttpReply;
using testing::HttpRequest;
using testing::Standin;
using testing::test_certs;

// Drives the Standin's signer routes over HTTP the way a workstation would, with real signatures
// from the folder certificate store. Helpers build authorized requests, open a session through
// hello, and long-poll the wait route by header or by query. Each test starts its own Standin
// under the test signing CA, so its counters and queue start empty. The tests read and steer the
// Standin through its control API: queue_signer_job, set_signer_mode, signer_state, reset_signer
// and signer_results. kBearer is the workstation key; requests sent without it are expected to get
// 401.
const std::string kBearer = "Bearer signer-test-workstation-key-0123456789";
const std::string kSessionHeader = "X-Orvik-Signer-Session";
constexpr std::string_view kNone = R"({"type":"none"})";

// A failed send (no reply at all, such as a client timeout) is only a non-fatal failure naming the
// method and URL, and an empty HttpReply comes back so callers can go on checking status and body
// instead of touching an empty expected.
HttpReply send_ok(const Standin& standin, HttpRequest request) {
  const std::string what = request.method + " " + request.url;
  auto reply = standin.send(std::move(request));
  EXPECT_TRUE(reply.has_value()) << what << ": " << (reply ? "" : reply.error());
  return reply.value_or(HttpReply{});
}

// Every API POST carries the bearer key and a JSON content type, with the body serialized by
// dump().
HttpReply post_api(const Standin& standin, const std::string& path, const json& body) {
  return send_ok(standin, {.method = "POST",
                           .url = path,
                           .headers = {{"Authorization", kBearer},
                                       {"Content-Type", "application/json"}},
                           .body = body.dump()});
}

// An empty session asks for a new one. The test below shows that dropping signing_encodings makes
// hello fail with 400.
json hello_body(const std::string& session, json certificates = json::array()) {
  return {{"certificates", std::move(certificates)},
          {"error", ""},
          {"session", session},
          {"signing_encodings", {"utf8", "base64"}}};
}

// thumbprint.substr(32) requires a thumbprint of at least 32 characters; a shorter one makes
// substr throw std::out_of_range.
json certificate_entry(const std::string& thumbprint) {
  return {{"thumbprint", thumbprint}, {"label", "Тест · до 01.01.2030 · " + thumbprint.substr(32)},
          {"organization", "ООО Тест"}, {"person", "Иванов Иван"},
          {"inn", "7700000000"},        {"subject", "CN=Иванов Иван, O=ООО Тест"}};
}

// A new signer session of the stand-in; "" after a test failure.
std::string open_session(const Standin& standin, json certificates = json::array()) {
  // Parsing with exceptions off turns a non-JSON body into a discarded value, which is not an
  // object, so the function returns "".
  const auto reply = post_api(standin, "/api/signer/hello", hello_body("", std::move(certificates)));
  const json answer = json::parse(reply.body, nullptr, false);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(answer.is_object() && answer.value("session", json()).is_string()) << reply.body;
  return answer.is_object() ? answer.value("session", "") : "";
}

// The 60 s client timeout is longer than the 30 s hold named below, so a held wait ends with the
// Standin's answer rather than the client giving up.
HttpReply wait_by_header(const Standin& standin, const std::string& session) {
  return send_ok(standin, {.url = "/api/signer/wait",
                           .headers = {{"Authorization", kBearer}, {kSessionHeader, session}},
                           .timeout = 60s});
}

std::unique_ptr<Standin> start_standin() {
  return testing::start_standin({.signing_ca = test_certs().signing_ca()});
}

// Every character as %XX, so that the stand-in must decode the whole value.
std::string percent_every_byte(std::string_view text) {
  std::string encoded;
  for (const unsigned char c : text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    // The high nibble and then the low nibble become hex digits, so 'A' (0x41) gives "%41".
    // Iterating as unsigned char keeps bytes of 0x80 and above from sign-extending into a negative
    // index.
    encoded += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return encoded;
}

TEST(StandinSignerTest, HelloKeepsAKnownSessionAndIssuesNewOnes) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  const std::string first = open_session(*standin);
  // A new session id must be 16 to 128 characters drawn from letters, digits, '_' and '-'.
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9_-]{16,128}"))) << first;
  const auto again = post_api(*standin, "/api/signer/hello", hello_body(first));
  // Sending hello again with a session it knows keeps that id. An unknown id, checked next, is
  // replaced by a fresh one rather than adopted.
  EXPECT_EQ(json::parse(again.body, nullptr, false).value("session", ""), first) << again.body;
  const auto unknown = post_api(*standin, "/api/signer/hello", hello_body("not-known-here"));
  const std::string other = json::parse(unknown.body, nullptr, false).value("session", "");
  EXPECT_NE(other, first);
  EXPECT_NE(other, "not-known-here");

  const auto anonymous = send_ok(*standin, {.method = "POST",
                                            .url = "/api/signer/hello",
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = hello_body("").dump()});
  // The same hello without Authorization is refused with 401.
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  json no_encodings = hello_body("");
  no_encodings.erase("signing_encodings");
  EXPECT_EQ(post_api(*standin, "/api/signer/hello", no_encodings).status, 400);

  const json state = standin->signer_state();
  // Three hellos counted: the first open, the repeat and the unknown one. The 401 and the 400 are
  // not counted, and last_hello holds the body of the last accepted hello.
  EXPECT_EQ(state["hellos"], 3) << state.dump();
  EXPECT_EQ(state["last_hello"], hello_body("not-known-here")) << state.dump();
  standin->reset_signer();
  EXPECT_EQ(standin->signer_state()["hellos"], 0);
  // After reset_signer the first session is unknown, so a wait with it gets 409.
  EXPECT_EQ(wait_by_header(*standin, first).status, 409) << "a reset forgets the sessions";
}

// Each wait is answered at once: either a job is queued for it, or it is refused.
TEST(StandinSignerTest, WaitFormsAndRefusals) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  const std::string session = open_session(*standin);
  ASSERT_FALSE(session.empty());
  // refuse_header_form puts the Standin in "refuse422" mode. status is the expected reply: 200
  // hands out a job, 422 refuses the header form, 409 is an unknown session and 400 is a missing
  // or empty one. Appending '+' to a known id makes it unknown.
  const struct {
    std::string label;
    bool refuse_header_form;
    std::string target;
    HeaderList headers;
    long status;
  } cases[] = {
      {"header form", false, "/api/signer/wait", {{kSessionHeader, session}}, 200},
      {"query form", false, "/api/signer/wait?session=" + session, {}, 200},
      {"query form, every byte escaped", false,
       "/api/signer/wait?x=1&session=" + percent_every_byte(session), {}, 200},
      {"query form, header form refused", true, "/api/signer/wait?session=" + session, {}, 200},
      {"header form refused", true, "/api/signer/wait", {{kSessionHeader, session}}, 422},
      {"unknown session, header", false, "/api/signer/wait", {{kSessionHeader, "nope"}}, 409},
      {"unknown session, query", false, "/api/signer/wait?session=" + session + "+", {}, 409},
      {"no session", false, "/api/signer/wait", {}, 400},
      {"empty query session", false, "/api/signer/wait?session=", {}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The mode is set for every case, so a refusing mode from one case never carries into the
    // next.
    standin->set_signer_mode({{"header_form", c.refuse_header_form ? "refuse422" : "accept"}});
    // The label makes each job unique. The uneven spacing shows that the body goes out byte for
    // byte and is never re-serialized.
    const std::string job = R"({"type":"sign", "id": ")" + c.label + R"(" ,"data":[1, 2]})";
    if (c.status == 200) {
      // A job is queued only for cases expected to succeed, so each 200 takes exactly one job and
      // every refusal leaves the queue empty. The returned queue length is therefore 1.
      EXPECT_EQ(standin->queue_signer_job(job), 1u);
    }
    HeaderList headers = c.headers;
    headers.emplace_back("Authorization", kBearer);
    const auto reply = send_ok(*standin, {.url = c.target, .headers = headers, .timeout = 60s});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, job) << "the job goes out exactly as queued";
    } else {
      EXPECT_TRUE(json::parse(reply.body, nullptr, false).value("error", json()).is_string())
          << reply.body;
    }
  }
  // A wait without Authorization is refused with 401 even with a valid session header.
  const auto anonymous = send_ok(
      *standin, {.url = "/api/signer/wait", .headers = {{kSessionHeader, session}}, .timeout = 60s});
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  const json state = standin->signer_state();
  // Four waits are counted, one per 200 case. Refused and unauthorized waits are not counted, and
  // nothing stays queued.
  EXPECT_EQ(state["waits"], 4) << state.dump();
  EXPECT_EQ(state["queued"], 0) << state.dump();

  // Without a job a wait ends after the hold time with a "none" answer.
  standin->set_signer_mode({{"hold_ms", 100}});
  const auto idle = wait_by_header(*standin, session);
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, kNone);
}

TEST(StandinSignerTest, HeldWaitIsAnsweredWhenAJobIsQueuedInOrder) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  const std::string session = open_session(*standin);
  ASSERT_FALSE(session.empty());
  // /api/status is read without Authorization and reports whether a signer is connected.
  const auto signer_status = [&] {
    const auto reply = send_ok(*standin, {.url = "/api/status"});
    return json::parse(reply.body, nullptr, false).value("signer", json())["connected"];
  };
  EXPECT_EQ(standin->signer_state()["connected"], false);
  EXPECT_EQ(signer_status(), false);

  HttpReply held;
  // held is written by the thread and read only after join() below, so the two never touch it at
  // the same time.
  std::jthread waiter([&] { held = wait_by_header(*standin, session); });
  json state;
  // The loop polls until the Standin reports one held wait, giving it up to 20 s to arrive.
  EXPECT_TRUE(eventually(
      [&] {
        state = standin->signer_state();
        return state["held"] == 1;
      },
      20s))
      << state.dump();
  EXPECT_EQ(state["connected"], true) << "connected while a wait is held";
  EXPECT_EQ(signer_status(), true);

  // The queue was empty, so the new job makes a length of 1 and is handed straight to the held
  // wait.
  EXPECT_EQ(standin->queue_signer_job(R"({"type":"sign","id":"first"})"), 1u);
  // Taken by the held wait well within its hold time of 30 s.
  EXPECT_TRUE(eventually(
      [&] {
        state = standin->signer_state();
        return state["held"] == 0 && state["queued"] == 0;
      },
      20s))
      << state.dump();
  waiter.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, R"({"type":"sign","id":"first"})");

  EXPECT_EQ(standin->queue_signer_job(R"(["second"])"), 1u);
  // Jobs are queued first in, first out: the length grows to 2, and the next two waits take
  // "second" and then "third".
  EXPECT_EQ(standin->queue_signer_job(R"("third")"), 2u);
  EXPECT_EQ(wait_by_header(*standin, session).body, R"(["second"])");
  EXPECT_EQ(wait_by_header(*standin, session).body, R"("third")");
  // Three waits: the one held earlier and the two just made.
  EXPECT_EQ(standin->signer_state()["waits"], 3);

  // A client that gives up its wait takes no job with it: the next wait gets the job.
  const auto abandoned =
      standin->send({.url = "/api/signer/wait",
                     .headers = {{"Authorization", kBearer}, {kSessionHeader, session}},
                     .timeout = 1s});
  EXPECT_FALSE(abandoned.has_value()) << "answered: " << abandoned->body;
  // A length of 1 shows that the abandoned wait left the queue empty and took no job. The next
  // wait receives "fourth".
  EXPECT_EQ(standin->queue_signer_job(R"("fourth")"), 1u);
  EXPECT_EQ(wait_by_header(*standin, session).body, R"("fourth")");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // The span views the string's own bytes without copying, so it is valid only while that storage
  // lives. Callers pass a case's string or a literal.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A 32-hex job id that differs per `n`.
std::string job_id(int n) { return sha256_hex(std::to_string(n)).substr(0, 32); }

// Results are checked against the jobs handed out through real waits, as the workstation gets
// them; the binary job is as large as a job may be.
TEST(StandinSignerTest, ResultsAreVerifiedAgainstTheirJobs) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const std::string thumbprint = test_certs().get("ec-valid").thumbprint;
  const std::string session = open_session(*standin, json::array({certificate_entry(thumbprint)}));
  ASSERT_FALSE(session.empty());

  // The pattern i * 7 % 251 keeps the data from being all zeros or repeating every 256 bytes. For
  // example, byte 36 is 252 % 251 = 1.
  std::string binary(10'000'000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 251);
  const std::string text = "привет";
  // The binary job declares its base64 encoding, byte length and SHA-256 so that the Standin can
  // check the decoded data against them.
  const json binary_job = {{"type", "sign"},       {"encoding", "base64"},
                           {"data", encode_base64(binary)},
                           {"detached", true},     {"byte_length", binary.size()},
                           {"data_sha256", sha256_hex(binary)}, {"thumbprint", thumbprint}};
  const json text_job = {{"type", "sign"}, {"data", text}, {"thumbprint", thumbprint}};
  const struct {
    std::string label;
    json job;
    bool detached;
    std::string signed_bytes;  // what is signed; empty: a failure body
    // true or false for a signature that should or should not verify against its job, and null for
    // a failure result.
    json verified;
  } cases[] = {
      {"attached text", text_job, false, text, true},
      {"detached text", text_job, true, text, true},
      {"detached binary of 10,000,000 bytes", binary_job, true, binary, true},
      {"detached text, other content signed", text_job, true, "пока", false},
      {"attached text, other content signed", text_job, false, "пока", false},
      {"failure", text_job, true, "", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json job = c.job;
    // ++n numbers the jobs 1 to 6, the same numbering that job_id(i + 1) checks below.
    job["id"] = job_id(++n);
    // detached comes from the case and overrides the value in the shared job.
    job["detached"] = c.detached;
    (void)standin->queue_signer_job(job.dump());
    const auto handed = wait_by_header(*standin, session);
    ASSERT_EQ(handed.status, 200);
    // The job handed out, once parsed, must equal the one queued.
    ASSERT_EQ(json::parse(handed.body, nullptr, false), job) << "the job as queued";
    json result = {{"id", job["id"]}, {"session", session}};
    // An empty signed_bytes stands for a cancelled signing, sent as an error instead of a
    // signature.
    if (c.signed_bytes.empty()) {
      result["error"] = "Подпись отменена.";
    } else {
      // The signature covers c.signed_bytes. In the "other content" cases that differs from the
      // job's data, so the Standin must record the result as not verified.
      const auto signature = store->sign_binary(bytes_of(c.signed_bytes), thumbprint, c.detached);
      ASSERT_TRUE(signature.has_value()) << signature.error().message;
      result["signature"] = *signature;
      // Only the binary job has an encoding, so only its result echoes the encoding and the job's
      // data_sha256.
      if (job.contains("encoding")) {
        result["encoding"] = "base64";
        result["data_sha256"] = job["data_sha256"];
      }
    }
    const auto posted = post_api(*standin, "/api/signer/result", result);
    EXPECT_EQ(posted.status, 200) << posted.body;
    // Every result is acknowledged with {"ok": true}, even one that fails verification or is a
    // failure. The verdict appears only in signer_results.
    EXPECT_EQ(json::parse(posted.body, nullptr, false), json({{"ok", true}}));
  }

  const json results = standin->signer_results();
  // signer_results keeps one entry per posted result. The dump is cut short because the binary
  // entry is large.
  ASSERT_EQ(results.size(), std::size(cases)) << results.dump(1).substr(0, 4000);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& entry = results[i];
    SCOPED_TRACE(cases[i].label + ": " + entry.dump().substr(0, 2000));
    EXPECT_EQ(entry["body"]["id"], job_id(static_cast<int>(i) + 1)) << "in the order received";
    EXPECT_EQ(entry["verified"], cases[i].verified);
    // Only verified entries are checked for the signer's thumbprint, subject, signing time and
    // signed attributes.
    if (cases[i].verified != true) continue;
    EXPECT_EQ(entry["thumbprint"], thumbprint);
    EXPECT_NE(entry.value("subject", "").find("CN="), std::string::npos);
    // The signing time must take the form YYYY-MM-DDTHH:MM:SSZ, which is 20 characters, the length
    // checked later for the document flow.
    EXPECT_TRUE(std::regex_match(entry.value("signing_time", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    for (const char* attribute :
         {"content-type", "message-digest", "signing-time", "signing-certificate-v2"}) {
      const json& found = entry["attributes"];
      EXPECT_NE(std::find(found.begin(), found.end(), json(attribute)), found.end()) << attribute;
    }
  }
}

// The demo's document signing: a job for the workstation's announced certificate, handed to the
// signer, answered, and shown checked.
TEST(StandinSignerTest, DocumentSignedThroughTheSignerIsShownVerified) {
  auto standin = start_standin();
  ASSERT_TRUE(standin);
  // Signing a document before any hello has announced a certificate is refused with 409.
  const auto refused = post_api(*standin, "/api/documents/sign", {{"text", "Акт"}});
  EXPECT_EQ(refused.status, 409) << "no workstation has announced a certificate: " << refused.body;

  const auto store = platform::make_folder_certificate_store(test_certs().store());
  const std::string thumbprint = test_certs().get("rsa-valid").thumbprint;
  const std::string session = open_session(*standin, json::array({certificate_entry(thumbprint)}));
  // "файл" is four Cyrillic letters of two UTF-8 bytes each, and \x01 adds one byte, so the job
  // reports a byte_length of 4 × 2 + 1 = 9.
  const auto asked = post_api(*standin, "/api/documents/sign",
                              {{"data_base64", encode_base64("файл\x01")}, {"detached", true}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  // The reply names the job id, which later shows up in the wait and in the progress route.
  const std::string id = json::parse(asked.body, nullptr, false).value("job", "");
  const auto progress = [&] {
    const auto reply = send_ok(*standin, {.url = "/api/documents/sign/" + id,
                                          .headers = {{"Authorization", kBearer}}});
    return json::parse(reply.body, nullptr, false);
  };
  // Until a result comes back, the document's progress is "waiting".
  EXPECT_EQ(progress()["state"], "waiting");

  // The job the signer receives carries the document's id, the announced thumbprint and the
  // decoded length.
  const json job = json::parse(wait_by_header(*standin, session).body, nullptr, false);
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["thumbprint"], thumbprint);
  EXPECT_EQ(job["byte_length"], 9);
  const auto signature = store->sign_binary(bytes_of("файл\x01"), thumbprint, true);
  ASSERT_TRUE(signature.has_value()) << signature.error().message;
  (void)post_api(*standin, "/api/signer/result",
                 {{"id", id},
                  {"signature", *signature},
                  {"session", session},
                  {"encoding", "base64"},
                  {"data_sha256", job["data_sha256"]}});
  // After the result is posted, the progress shows the document as signed and verified.
  const json shown = progress();
  EXPECT_EQ(shown["state"], "signed") << shown.dump();
  EXPECT_EQ(shown["verified"], true) << shown.dump();
  EXPECT_EQ(shown["signing_time"].get<std::string>().size(), 20u) << shown.dump();

  // The page may name one of the announced certificates, and only those.
  const std::string other = test_certs().get("ec-valid").thumbprint;
  (void)open_session(*standin, json::array({certificate_entry(thumbprint), certificate_entry(other)}));
  const auto offered = send_ok(*standin, {.url = "/api/documents/certificates",
                                          .headers = {{"Authorization", kBearer}}});
  const json certificates = json::parse(offered.body, nullptr, false)["certificates"];
  // The list comes from the latest hello. It holds both announced certificates in the order they
  // were announced, so the second is "other".
  ASSERT_EQ(certificates.size(), 2U) << offered.body;
  EXPECT_EQ(certificates[1]["thumbprint"], other);
  const auto chosen =
      post_api(*standin, "/api/documents/sign", {{"text", "Акт"}, {"thumbprint", other}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  // A thumbprint that no workstation announced is refused with 400.
  const auto unknown = post_api(*standin, "/api/documents/sign",
                                {{"text", "Акт"}, {"thumbprint", std::string(40, 'A')}});
  EXPECT_EQ(unknown.status, 400) << unknown.body;
}

}  // namespace
}  // namespace orvik
