// The stand-in backend's sign-in over real sockets: certificate login with signatures made by the
// program's own store and checked against the test CA, sessions and their cabinets, external
// sign-in with PKCE, account link and logout, and the control API that tests steer them with.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "backend/token_forms.hpp"
#include "common/text.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "support/base64.hpp"
#include "support/programs.hpp"
#include "support/standin.hpp"
#include "fakes/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::decode_base64;
using testing::encode_base64;
using testing::HttpReply;
using testing::HttpRequest;
using testing::Standin;
using testing::test_certs;

const std::string kMachine(64, 'a');
// A second well-formed workstation id, used only to present a valid session token from a
// workstation it was not issued to.
const std::string kOtherMachine(64, 'b');
// A PKCE verifier as the program makes it, and its S256 challenge.
const std::string kVerifier = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the PKCE S256 challenge: SHA-256 of the verifier, base64-encoded, then moved to the
// URL-safe alphabet with the '=' padding stripped. A 32-byte digest encodes to 44 characters
// ending in one '=', so the challenge is 43 characters.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // size receives the digest length, 32 for SHA-256, and only that many bytes are encoded next.
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  std::string text = encode_base64({reinterpret_cast<const char*>(digest), size});
  // Maps '+' to '-' and '/' to '_'. Neither output character is an input of the other mapping, so
  // one pass is enough.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (text.ends_with('=')) text.pop_back();
  return text;
}

std::string flip_last_signature_byte(const std::string& signature) {
  std::string der = decode_base64(signature);
  der.back() = static_cast<char>(der.back() ^ 0x01);
  return encode_base64(der);
}

// Current Unix time in whole seconds. Truncation can leave it up to one second behind, which the
// expires_at bounds below allow for.
std::int64_t unix_now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One reply as the tests see it. status stays 0 and body stays null when the request could not be
// sent at all.
struct Exchange {
  long status = 0;
  json body;
};

class StandinSignInTest : public ::testing::Test {
 protected:
  // A failed start stops the test here, so every test body may assume standin_ is set.
  void SetUp() override {
    auto started = Standin::start({.signing_ca = test_certs().signing_ca()});
    ASSERT_TRUE(started.has_value()) << started.error();
    standin_ = std::move(*started);
    store_ = platform::make_folder_certificate_store(test_certs().store());
  }

  // Adds Content-Type only when a body is given, so GETs and body-less requests carry just the
  // caller's headers. When sending fails, the call records a non-fatal failure and returns an
  // empty Exchange, and the status checks that follow then fail with that context.
  Exchange call(const std::string& method, const std::string& path, const std::optional<json>& body,
                testing::HeaderList headers = {}) const {
    HttpRequest request{.method = method, .url = path, .headers = std::move(headers)};
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body->dump();
    }
    auto reply = standin_->send(std::move(request));
    EXPECT_TRUE(reply.has_value()) << method << " " << path << ": " << reply.error();
    if (!reply) return {};
    // Parses with exceptions off, so a reply that is not JSON does not throw. body then holds a
    // discarded value and the status can still be checked.
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  Exchange post(const std::string& path, const json& body, testing::HeaderList headers = {}) const {
    return call("POST", path, body, std::move(headers));
  }

  json start_body(const std::string& thumbprint) const {
    return {{"machine_id", kMachine}, {"thumbprint", thumbprint}};
  }
  // Asks the store for a signature that is not detached, as the argument names. On failure it
  // records the error and returns an empty string, so the finish is still sent and its refusal
  // shows up in the test.
  std::string sign(const std::string& text, const std::string& thumbprint) const {
    const auto signature = store_->sign_text(text, thumbprint, /*detached=*/false);
    EXPECT_TRUE(signature.has_value()) << signature.error().message;
    return signature.value_or("");
  }
  // A whole certificate login: the finish exchange, or the start's when that was refused.
  Exchange login(const std::string& certificate, json start = json::object()) const {
    // update runs in this direction so that machine_id and thumbprint always come from start_body.
    // Callers can add members such as contour but cannot replace those two.
    const std::string thumbprint = test_certs().get(certificate).thumbprint;
    start.update(start_body(thumbprint));
    const Exchange started = post("/api/device/login/start", start);
    // A refused start is handed back as it is, so tests can check the start's status and code
    // through the same path.
    if (started.status != 200) return started;
    return post("/api/device/login/finish",
                {{"challenge_id", started.body["challenge_id"]},
                 {"signature", sign(started.body["data"], thumbprint)}});
  }
  // Runs a full login for the named certificate and returns its session token, or an empty string
  // after a recorded failure.
  std::string device_token(const std::string& certificate = "rsa-valid") const {
    const Exchange finished = login(certificate);
    EXPECT_EQ(finished.status, 200) << finished.body;
    return finished.body.value("token", "");
  }
  // The external sign-in through the provider's page; the redirect address.
  std::string oauth_redirect(const std::string& provider, int port, const std::string& verifier,
                             bool deny = false) const {
    // Only the challenge travels at start. The verifier stays with the caller until finish, and
    // with deny set the authorize step answers with an error redirect instead of a code.
    const Exchange started =
        post("/api/oauth/desktop/start",
             {{"provider", provider}, {"port", port}, {"challenge", s256(verifier)}});
    EXPECT_EQ(started.status, 200) << started.body;
    auto redirect = standin_->authorize(started.body.value("authorize_url", ""), deny);
    EXPECT_TRUE(redirect.has_value()) << redirect.error();
    return redirect.value_or("");
  }
  static std::string code_of(const std::string& redirect) {
    const auto at = redirect.find("?code=");
    return at == std::string::npos ? "" : redirect.substr(at + 6, redirect.find('&', at) - at - 6);
  }
  // Runs the external sign-in with the yandex provider and returns the account token. The port
  // only shapes the redirect address that the authorize step returns.
  std::string account_token() const {
    const std::string code = code_of(oauth_redirect("yandex", 40000, kVerifier));
    const Exchange finished =
        post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}});
    EXPECT_EQ(finished.status, 200) << finished.body;
    return finished.body.value("token", "");
  }
  // Session calls need both the bearer token and an X-Machine header equal to the machine_id the
  // token was issued for.
  static testing::HeaderList device_headers(const std::string& token,
                                            const std::string& machine = kMachine) {
    return {{"X-Machine", machine}, {"Authorization", "Bearer " + token}};
  }

  std::unique_ptr<Standin> standin_;
  std::unique_ptr<platform::CertificateStore> store_;
};

// Walks every key kind the store can sign with: RSA, EC and both GOST sizes. Each login asks for
// no contour or organisation, so each answer must report the certificate's own INN and no
// delegation.
TEST_F(StandinSignInTest, AcceptsLoginsSignedByTheStoreWithEveryKeyKind) {
  const struct {
    std::string certificate;
    std::string certificate_inn;
  } cases[] = {
      {"rsa-valid", "7701234567"},
      {"ec-valid", "500100732259"},
      {"gost256-valid", "7705123456"},
      {"gost512-valid", "7802345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    const std::string thumbprint = test_certs().get(c.certificate).thumbprint;
    const Exchange started = post("/api/device/login/start", start_body(thumbprint));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(started.body["data"].is_string());
    // No contour was asked for, so none may be echoed.
    EXPECT_FALSE(started.body.contains("contour")) << started.body;
    const Exchange finished =
        post("/api/device/login/finish", {{"challenge_id", started.body["challenge_id"]},
                                          {"signature", sign(started.body["data"], thumbprint)}});
    ASSERT_EQ(finished.status, 200) << finished.body;
    const json& answer = finished.body;
    EXPECT_TRUE(answer["token"].get<std::string>().starts_with(backend::kDeviceTokenPrefix));
    // The session must outlive the current time by more than a minute under the default rules.
    EXPECT_GT(answer["expires_at"].get<std::int64_t>(), unix_now() + 60);
    EXPECT_EQ(answer["certificate_verified"], true);
    EXPECT_EQ(answer["thumbprint"], thumbprint);
    EXPECT_EQ(answer["inn"], c.certificate_inn);
    EXPECT_EQ(answer["certificate_inn"], c.certificate_inn);
    EXPECT_TRUE(answer["delegation"].is_null());
    EXPECT_FALSE(answer.contains("contour"));

    // The new token must work for the cabinet list at once, with the certificate's organisation
    // listed first and already selected.
    const Exchange cabinets =
        call("GET", "/api/cabinets", std::nullopt, device_headers(answer["token"]));
    ASSERT_EQ(cabinets.status, 200) << cabinets.body;
    ASSERT_TRUE(cabinets.body.is_array() && !cabinets.body.empty()) << cabinets.body;
    EXPECT_EQ(cabinets.body[0]["inn"], c.certificate_inn);
    EXPECT_EQ(cabinets.body[0]["selected"], true);
  }
  // Each of the four cases made one start, one finish and one login. Members not named keep their
  // default value.
  EXPECT_EQ(standin_->sign_in_counts(),
            (testing::SignInCounts{.login_starts = 4, .login_finishes = 4, .logins = 4}));
}

// Every case starts a real challenge and signs it correctly, then spoils one part. Only that
// change can explain the refusal, and the table pins the status and code for each kind of
// spoiling.
TEST_F(StandinSignInTest, RefusesFinishesThatDoNotProveTheChallenge) {
  const std::string rsa = test_certs().get("rsa-valid").thumbprint;
  const std::string ec = test_certs().get("ec-valid").thumbprint;
  struct Attempt {
    std::string thumbprint;  // asked for at the start
    json challenge_id;
    std::string signature;
  };
  const struct {
    std::string name;
    // Receives the start's body, so a case can sign the challenge data with another certificate.
    std::function<void(Attempt&, const json& started)> spoil;
    long status;
    std::string code;
  } cases[] = {
      {"tampered signature",
       [](Attempt& a, const json&) { a.signature = flip_last_signature_byte(a.signature); }, 401,
       "signature_invalid"},
      {"another text signed",
       [&](Attempt& a, const json&) { a.signature = sign("Таврел · другой текст", rsa); }, 401,
       "signature_invalid"},
      {"signed by another certificate",
       [&](Attempt& a, const json& started) { a.signature = sign(started["data"], ec); }, 401,
       "thumbprint_mismatch"},
      {"unknown challenge", [](Attempt& a, const json&) { a.challenge_id = std::string(32, '0'); },
       401, "challenge_invalid"},
      {"challenge id of another type", [](Attempt& a, const json&) { a.challenge_id = 7; }, 400,
       "invalid_request"},
      {"signature not base64", [](Attempt& a, const json&) { a.signature = "not base64!"; }, 401,
       "signature_invalid"},
  };
  // Signing other text with the right certificate fails as signature_invalid, while the right text
  // signed by ec fails as thumbprint_mismatch, so the challenge remembers the thumbprint asked for
  // at start. A challenge id of the wrong JSON type is a 400 shape error, and unknown ids or bad
  // base64 are 401s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange started = post("/api/device/login/start", start_body(rsa));
    ASSERT_EQ(started.status, 200) << started.body;
    // Starts from a correct signature over this challenge's data.
    Attempt attempt{rsa, started.body["challenge_id"], sign(started.body["data"], rsa)};
    c.spoil(attempt, started.body);
    const Exchange finished =
        post("/api/device/login/finish",
             {{"challenge_id", attempt.challenge_id}, {"signature", attempt.signature}});
    EXPECT_EQ(finished.status, c.status) << finished.body;
    EXPECT_EQ(finished.body.value("code", ""), c.code) << finished.body;
    // Besides the machine-readable code, every refusal carries a human-readable error string.
    EXPECT_TRUE(finished.body.value("error", json()).is_string()) << finished.body;
  }
}

// A challenge can be finished only once. The second use of an identical, correct finish is
// refused, and a challenge whose finish failed cannot be retried either.
TEST_F(StandinSignInTest, ChallengeIsSpentByItsFirstFinish) {
  const std::string thumbprint = test_certs().get("ec-valid").thumbprint;
  const Exchange started = post("/api/device/login/start", start_body(thumbprint));
  ASSERT_EQ(started.status, 200);
  const json finish = {{"challenge_id", started.body["challenge_id"]},
                       {"signature", sign(started.body["data"], thumbprint)}};
  // The first finish succeeds and spends the challenge.
  EXPECT_EQ(post("/api/device/login/finish", finish).status, 200);
  const Exchange again = post("/api/device/login/finish", finish);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body["code"], "challenge_invalid");

  // A failed finish spends it too.
  const Exchange second = post("/api/device/login/start", start_body(thumbprint));
  // A short signature that cannot verify still counts as the challenge's one attempt.
  EXPECT_EQ(post("/api/device/login/finish",
                 {{"challenge_id", second.body["challenge_id"]}, {"signature", "AAAA"}})
                .status,
            401);
  // A correct signature made after the failed attempt is refused with challenge_invalid, not
  // accepted.
  const Exchange late =
      post("/api/device/login/finish", {{"challenge_id", second.body["challenge_id"]},
                                        {"signature", sign(second.body["data"], thumbprint)}});
  EXPECT_EQ(late.body["code"], "challenge_invalid");
}

TEST_F(StandinSignInTest, RefusesMalformedStarts) {
  const std::string thumbprint = test_certs().get("rsa-valid").thumbprint;
  // Copies the valid body, then overwrites or adds the given members.
  const auto with = [&](const json& change) {
    json body = start_body(thumbprint);
    body.update(change);
    return body;
  };
  const std::string lower = to_lower_ascii(thumbprint);
  const struct {
    std::string name;
    json body;
    long status;
    std::string code;
  } cases[] = {
      {"machine id in upper case", with({{"machine_id", std::string(64, 'A')}}), 400,
       "invalid_machine"},
      {"short machine id", with({{"machine_id", "abc"}}), 400, "invalid_machine"},
      {"thumbprint in lower case", with({{"thumbprint", lower}}), 400, "invalid_thumbprint"},
      {"unknown contour", with({{"contour", "test"}}), 400, "contour_not_allowed"},
      {"contour not a string", with({{"contour", 1}}), 400, "invalid_request"},
      {"organisation INN of 11 digits", with({{"organization_inn", "77012345678"}}), 400,
       "invalid_organization_inn"},
      {"extra member", with({{"device", "x"}}), 400, "invalid_request"},
      {"array", json::array(), 400, "invalid_request"},
  };
  // Under the default rules even the string contour "test" is refused as not allowed, the extra
  // "device" member is refused, and an 11-digit organisation INN is refused. The 10- and 12-digit
  // INNs elsewhere are accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.body.dump());
    const Exchange started = post("/api/device/login/start", c.body);
    EXPECT_EQ(started.status, c.status) << started.body;
    EXPECT_EQ(started.body.value("code", ""), c.code) << started.body;
  }
  // Each of the eight refused starts counts as exactly one login failure.
  EXPECT_EQ(standin_->sign_in_counts().login_failures, std::size(cases));
}

// The rules serve only the "sandbox" contour and mark INN 7802345678, which belongs to
// gost512-valid, as unknown there. They also give 7701234567, the INN of rsa-valid, a delegation
// from 7704218830. The cases test each rule with one certificate.
TEST_F(StandinSignInTest, ContourAndOrganisationFollowTheRules) {
  standin_->set_sign_in_rules({.contours = std::vector<std::string>{"sandbox"},
                               .unknown_participants = {{{"7802345678", "sandbox"}}},
                               .delegations = std::vector<testing::DelegationRule>{
                                   {.principal_inn = "7704218830",
                                    .agent_inn = "7701234567",
                                    .principal_name = "ООО «Северная мануфактура»"}}});
  const struct {
    std::string name;
    std::string certificate;
    json start;
    long status;
    std::string code;
    std::string inn;
  } cases[] = {
      {"served contour", "rsa-valid", {{"contour", "sandbox"}}, 200, "", "7701234567"},
      {"contour no longer served",
       "rsa-valid",
       {{"contour", "prod"}},
       400,
       "contour_not_allowed",
       ""},
      {"unknown participant",
       "gost512-valid",
       {{"contour", "sandbox"}},
       401,
       "participant_not_found",
       ""},
      {"own organisation",
       "rsa-valid",
       {{"contour", "sandbox"}, {"organization_inn", "7701234567"}},
       200,
       "",
       "7701234567"},
      {"organisation under a power of attorney",
       "rsa-valid",
       {{"contour", "sandbox"}, {"organization_inn", "7704218830"}},
       200,
       "",
       "7704218830"},
      {"organisation without a power of attorney",
       "ec-valid",
       {{"contour", "sandbox"}, {"organization_inn", "7704218830"}},
       403,
       "delegation_invalid",
       ""},
  };
  // Only the starts that succeed go on to a finish. Whichever exchange ends the case is compared
  // with the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thumbprint = test_certs().get(c.certificate).thumbprint;
    json start = start_body(thumbprint);
    start.update(c.start);
    const Exchange started = post("/api/device/login/start", start);
    Exchange result = started;
    if (started.status == 200) {
      // A successful start echoes the contour that was asked for.
      EXPECT_EQ(started.body["contour"], c.start["contour"]);
      result =
          post("/api/device/login/finish", {{"challenge_id", started.body["challenge_id"]},
                                            {"signature", sign(started.body["data"], thumbprint)}});
    }
    EXPECT_EQ(result.status, c.status) << result.body;
    EXPECT_EQ(result.body.value("code", ""), c.code) << result.body;
    // Only successful logins are checked further. They all use rsa-valid, so the certificate INN
    // is fixed and only inn and delegation vary.
    if (c.status != 200) continue;
    EXPECT_EQ(result.body["inn"], c.inn);
    EXPECT_EQ(result.body["contour"], "sandbox");
    EXPECT_EQ(result.body["certificate_inn"], "7701234567");
    // A delegation object appears only when the session acts for an organisation other than the
    // certificate's own.
    if (c.inn == "7704218830") {
      EXPECT_EQ(result.body["delegation"]["principal_inn"], "7704218830") << result.body;
      EXPECT_EQ(result.body["delegation"]["agent_inn"], "7701234567");
    } else {
      EXPECT_TRUE(result.body["delegation"].is_null());
    }
  }
}

// Refusals are queued and used in order. The first refuses the next two starts with 503. Only
// after it runs out does the second take effect, and it refuses at finish, here once.
TEST_F(StandinSignInTest, RefusalsFailTheNextLoginsAndAreCounted) {
  standin_->refuse_logins({.status = 503, .code = "backend_busy", .times = 2});
  standin_->refuse_logins({.status = 401, .code = "participant_not_found", .at_finish = true});
  for (int i = 0; i < 2; ++i) {
    // Each of the two start refusals ends the login before any finish.
    const Exchange refused = login("rsa-valid");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body["code"], "backend_busy");
  }
  const Exchange at_finish = login("rsa-valid");
  EXPECT_EQ(at_finish.status, 401);
  EXPECT_EQ(at_finish.body["code"], "participant_not_found");
  // With both refusals used up, the fourth login succeeds.
  EXPECT_EQ(login("rsa-valid").status, 200);
  // Four starts, two finishes (the third and fourth logins), one login, and three failures: two at
  // start and one at finish.
  EXPECT_EQ(standin_->sign_in_counts(),
            (testing::SignInCounts{
                .login_starts = 4, .login_finishes = 2, .logins = 1, .login_failures = 3}));

  // A refusal queued and then cleared before any login never fires. The counter reset means the
  // next login is counted alone.
  standin_->refuse_logins({.status = 429, .times = 5});
  standin_->clear_login_refusals();
  standin_->reset_sign_in_counts();
  EXPECT_EQ(login("rsa-valid").status, 200);
  EXPECT_EQ(standin_->sign_in_counts(),
            (testing::SignInCounts{.login_starts = 1, .login_finishes = 1, .logins = 1}));
}

// token is a live rsa-valid session, and other is an ec-valid session expired at once. The table
// covers each way a bearer or workstation can be missing, wrong, unknown or doubled. A
// 40-character key without the session prefix and without X-Machine is accepted as a workstation
// key.
TEST_F(StandinSignInTest, SessionCallsNeedTheirTokenOnItsWorkstation) {
  const std::string token = device_token();
  const std::string other = device_token("ec-valid");
  standin_->expire_token(other, seconds(0));
  const struct {
    std::string name;
    testing::HeaderList headers;
    long status;
    std::string code;
  } cases[] = {
      {"session token", device_headers(token), 200, ""},
      {"no credentials", {}, 401, "unauthorized"},
      {"no workstation", {{"Authorization", "Bearer " + token}}, 401, "machine_mismatch"},
      {"another workstation", device_headers(token, kOtherMachine), 401, "machine_mismatch"},
      {"expired session", device_headers(other), 401, "token_expired"},
      {"unknown session", device_headers(std::string(backend::kDeviceTokenPrefix) + "x"), 401,
       "token_invalid"},
      {"short key", {{"Authorization", "Bearer short"}}, 401, "token_invalid"},
      {"workstation key", {{"Authorization", "Bearer " + std::string(40, 'k')}}, 200, ""},
      {"two bearers",
       {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}},
       401,
       "invalid_authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case calls the same GET, so the bearer log below holds exactly one entry per case, in
    // table order.
    const Exchange cabinets = call("GET", "/api/cabinets", std::nullopt, c.headers);
    EXPECT_EQ(cabinets.status, c.status) << cabinets.body;
    if (c.status == 200) {
      EXPECT_TRUE(cabinets.body.is_array()) << cabinets.body;
    } else {
      EXPECT_EQ(cabinets.body.value("code", ""), c.code) << cabinets.body;
      EXPECT_TRUE(cabinets.body.value("error", json()).is_string());
    }
  }
  // bearer_tokens records the bearer of every matching request, refused ones included, with an
  // empty string when none was sent. Entry 1 is the no-credentials case, and entry 4 is the
  // expired session.
  const auto carried = standin_->bearer_tokens("GET", "/api/cabinets");
  ASSERT_EQ(carried.size(), std::size(cases));
  EXPECT_EQ(carried[0], token);
  EXPECT_EQ(carried[1], "");
  EXPECT_EQ(carried[4], other);

  // Expiring every token at once ends even the session that still worked above.
  standin_->expire_tokens(seconds(0));
  EXPECT_EQ(call("GET", "/api/cabinets", std::nullopt, device_headers(token)).body["code"],
            "token_expired");
}

// Selecting cabinet 102 must leave it the only selected cabinet. A later session of the same
// certificate keeps that choice.
TEST_F(StandinSignInTest, SelectsCabinetsOfTheSession) {
  const std::string token = device_token();
  const Exchange selected = post("/api/cabinets/102/select", json::object(), device_headers(token));
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(selected.body["id"], 102);
  EXPECT_EQ(selected.body["selected"], true);
  const Exchange listed = call("GET", "/api/cabinets", std::nullopt, device_headers(token));
  // Exactly one cabinet, 102, may be marked selected after the select.
  for (const json& cabinet : listed.body) {
    EXPECT_EQ(cabinet["selected"], cabinet["id"] == 102) << cabinet;
  }
  // A renewed session of the same certificate keeps the choice.
  const std::string renewed = device_token();
  // The test expects the second listed cabinet to be the chosen one in the renewed session too.
  EXPECT_EQ(call("GET", "/api/cabinets", std::nullopt, device_headers(renewed)).body[1]["selected"],
            true);
  // The window's select carries no body; the sign is allowed.
  HttpRequest bare{
      .method = "POST", .url = "/api/cabinets/+101/select", .headers = device_headers(token)};
  // The request carries no body and no Content-Type, and the id is written with a leading '+'. It
  // is still accepted.
  EXPECT_EQ(standin_->send(bare)->status, 200);
  // A numeric id that the session has no cabinet for is a cabinet_not_found refusal. A non-numeric
  // id gives 404 instead, so the route itself does not match.
  EXPECT_EQ(post("/api/cabinets/999/select", json::object(), device_headers(token)).body["code"],
            "cabinet_not_found");
  // Without credentials the select is refused before the cabinet is looked up.
  EXPECT_EQ(post("/api/cabinets/102/select", json::object()).status, 401);
  EXPECT_EQ(post("/api/cabinets/x/select", json::object(), device_headers(token)).status, 404);
}

// For each provider, the authorize address must carry the loopback redirect for the given port,
// the challenge and its method. The redirect must hand back a code, and the code must trade for an
// account token exactly once.
TEST_F(StandinSignInTest, ExternalSignInRoundTrip) {
  for (const std::string provider : {"google", "yandex"}) {
    SCOPED_TRACE(provider);
    const Exchange started =
        post("/api/oauth/desktop/start",
             {{"provider", provider}, {"port", 41234}, {"challenge", s256(kVerifier)}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string address = started.body["authorize_url"];
    EXPECT_TRUE(address.starts_with(provider == "google" ? backend::kGoogleAuthorizePrefix
                                                         : backend::kYandexAuthorizePrefix))
        << address;
    EXPECT_NE(address.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A41234%2Flocal%2Foauth%2Fdone"),
              std::string::npos)
        << address;
    EXPECT_NE(address.find("code_challenge=" + s256(kVerifier)), std::string::npos);
    EXPECT_NE(address.find("code_challenge_method=S256"), std::string::npos);
    // No space, CR or LF, so the address can be passed as a single argument or header line.
    EXPECT_EQ(address.find_first_of(" \r\n"), std::string::npos);

    const auto redirect = standin_->authorize(address);
    ASSERT_TRUE(redirect.has_value()) << redirect.error();
    EXPECT_TRUE(redirect->starts_with("http://127.0.0.1:41234/local/oauth/done?code="))
        << *redirect;
    const std::string code = code_of(*redirect);
    // The test requires codes of exactly 43 characters.
    EXPECT_EQ(code.size(), 43u) << *redirect;
    // The provider decides each start once.
    EXPECT_FALSE(standin_->authorize(address).has_value());

    const Exchange finished =
        post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}});
    ASSERT_EQ(finished.status, 200) << finished.body;
    // Account tokens carry their own prefix, distinct from device tokens, and stay within 200
    // characters.
    EXPECT_TRUE(
        finished.body["token"].get<std::string>().starts_with(backend::kAccountTokenPrefix));
    EXPECT_LE(finished.body["token"].get<std::string>().size(), 200u);
    EXPECT_GT(finished.body["expires_at"].get<std::int64_t>(), unix_now());
    EXPECT_EQ(finished.body["account"]["provider"], provider);
    // Under the default rules an external sign-in lands in cabinet 201.
    EXPECT_EQ(finished.body["cabinet_id"], 201);
    // A spent code is refused as invalid_grant.
    const Exchange again =
        post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body["code"], "invalid_grant");
  }
  // Two starts and four finishes, the two reuses included, of which two signed in.
  EXPECT_EQ(standin_->sign_in_counts(),
            (testing::SignInCounts{.oauth_starts = 2, .oauth_finishes = 4, .oauth_sign_ins = 2}));
}

// Each finish case gets a fresh redirect code, so a code spent in one case cannot affect the next.
// A verifier of the right length but wrong hash, a short verifier and an unknown code are all
// invalid_grant. A missing verifier is invalid_request.
TEST_F(StandinSignInTest, ExternalSignInRefusals) {
  const struct {
    std::string name;
    json finish;  // "code" filled in from the redirect when it is null
    std::string code;
  } finishes[] = {
      {"wrong verifier", {{"verifier", std::string(64, 'f')}}, "invalid_grant"},
      {"verifier too short", {{"verifier", "abc"}}, "invalid_grant"},
      {"unknown code", {{"code", std::string(43, 'A')}, {"verifier", kVerifier}}, "invalid_grant"},
      {"no verifier", json::object(), "invalid_request"},
  };
  for (const auto& c : finishes) {
    SCOPED_TRACE(c.name);
    const std::string code = code_of(oauth_redirect("google", 40000, kVerifier));
    json body = c.finish;
    // The redirect's code is used unless the case brings its own.
    if (!body.contains("code")) body["code"] = code;
    const Exchange refused = post("/api/oauth/desktop/finish", body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.body.value("code", ""), c.code);
    EXPECT_TRUE(refused.body.value("error", json()).is_string());
    // The correct verifier cannot rescue a code after a wrong one was tried.
    if (c.name == "wrong verifier") {
      // The code was spent by the failed attempt.
      EXPECT_EQ(post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}}).status,
                400);
    }
  }
  // A denied authorize still redirects to the loopback address, carrying error=access_denied and
  // no code.
  const std::string denied = oauth_redirect("google", 40000, kVerifier, /*deny=*/true);
  EXPECT_TRUE(denied.starts_with("http://127.0.0.1:40000/local/oauth/done?error=access_denied"))
      << denied;

  const struct {
    std::string name;
    json start;
    std::string code;
  } starts[] = {
      {"unknown provider",
       {{"provider", "vk"}, {"port", 1}, {"challenge", s256(kVerifier)}},
       "provider_unknown"},
      {"port zero",
       {{"provider", "google"}, {"port", 0}, {"challenge", s256(kVerifier)}},
       "invalid_port"},
      {"port as text",
       {{"provider", "google"}, {"port", "80"}, {"challenge", s256(kVerifier)}},
       "invalid_port"},
      {"short challenge",
       {{"provider", "google"}, {"port", 80}, {"challenge", "abc"}},
       "invalid_challenge"},
  };
  // Starts are checked for a known provider, a port above zero given as a JSON number ("80" as
  // text is refused), and a challenge of proper length.
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    const Exchange refused = post("/api/oauth/desktop/start", c.start);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.body.value("code", ""), c.code);
  }
}

// The account token alone can list and select its single cabinet 201. Linking needs a device
// session in the bearer and a live account token in X-Orvik-Account. Logout needs the account
// token in the bearer, and after logout that account token fails both as a bearer and as a link
// header.
TEST_F(StandinSignInTest, AccountCabinetsLinkAndLogout) {
  const std::string session = device_token();
  const std::string account = account_token();
  const testing::HeaderList account_headers = {{"Authorization", "Bearer " + account}};

  const Exchange cabinets = call("GET", "/api/cabinets", std::nullopt, account_headers);
  ASSERT_EQ(cabinets.status, 200) << cabinets.body;
  ASSERT_EQ(cabinets.body.size(), 1u);
  EXPECT_EQ(cabinets.body[0]["id"], 201);
  EXPECT_EQ(post("/api/cabinets/201/select", json::object(), account_headers).body["selected"],
            true);

  auto link_headers = device_headers(session);
  link_headers.emplace_back("X-Orvik-Account", account);
  // An account bearer cannot link. The device session must be the bearer.
  EXPECT_EQ(post("/api/account/link", json::object(), account_headers).body["code"],
            "device_token_required");
  EXPECT_EQ(post("/api/account/link", json::object(), device_headers(session)).body["code"],
            "account_missing");
  // A device token in the account header is recognised as not being an account token.
  auto wrong_account = device_headers(session);
  wrong_account.emplace_back("X-Orvik-Account", session);
  EXPECT_EQ(post("/api/account/link", json::object(), wrong_account).body["code"],
            "account_invalid");
  const Exchange linked = post("/api/account/link", json::object(), link_headers);
  ASSERT_EQ(linked.status, 200) << linked.body;
  const json tokens = standin_->tokens();
  const auto entry =
      std::ranges::find_if(tokens, [&](const json& t) { return t["token"] == session; });
  ASSERT_NE(entry, tokens.end());
  EXPECT_EQ((*entry)["linked_account"], "yandex:58820417");

  // A device session cannot log out an account.
  EXPECT_EQ(post("/api/account/logout", json::object(), device_headers(session)).body["code"],
            "account_token_required");
  EXPECT_EQ(post("/api/account/logout", json::object(), account_headers).status, 200);
  EXPECT_EQ(call("GET", "/api/cabinets", std::nullopt, account_headers).body["code"],
            "token_invalid");
  EXPECT_EQ(post("/api/account/link", json::object(), link_headers).body["code"],
            "account_invalid");
  // Both logout attempts are logged in order, the refused device bearer first.
  EXPECT_EQ(standin_->bearer_tokens("POST", "/api/account/logout"),
            (std::vector<std::string>{session, account}));
}

// Device sessions live 61 seconds, account tokens are issued already expired, and account sign-ins
// get no cabinet.
TEST_F(StandinSignInTest, AccountWithoutCabinetAndShortLives) {
  standin_->set_sign_in_rules({.device_token_life = seconds(61),
                               .account_token_life = seconds(0),
                               .account_cabinet_id = std::optional<std::int64_t>()});
  const Exchange login_answer = login("ec-valid");
  ASSERT_EQ(login_answer.status, 200);
  const std::int64_t expires_at = login_answer.body["expires_at"];
  // The two reads of unix_now bracket the issue time, so expires_at must fall between now+60 and
  // now+61.
  EXPECT_GE(expires_at, unix_now() + 60);
  EXPECT_LE(expires_at, unix_now() + 61);

  const std::string code = code_of(oauth_redirect("google", 40000, kVerifier));
  const Exchange finished =
      post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}});
  ASSERT_EQ(finished.status, 200);
  // With no account cabinet configured, the member is left out, not set to null.
  EXPECT_FALSE(finished.body.contains("cabinet_id")) << finished.body;
  // A token issued with no life left is refused at once.
  EXPECT_EQ(call("GET", "/api/cabinets", std::nullopt,
                 {{"Authorization", "Bearer " + finished.body["token"].get<std::string>()}})
                .body["code"],
            "token_expired");
  // Resetting the rules does not bring back the code that the successful finish spent.
  standin_->reset_sign_in_rules();
  EXPECT_EQ(post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}}).status,
            400);
}

TEST_F(StandinSignInTest, BrowserScriptFollowsTheProvidersRedirect) {
  // The stand-in's own port stands in for the program's gate: the redirect lands in its log.
  const Exchange started =
      post("/api/oauth/desktop/start",
           {{"provider", "google"}, {"port", standin_->port()}, {"challenge", s256(kVerifier)}});
  ASSERT_EQ(started.status, 200);
  const testing::TempDir dir;
  const auto script = dir.path() / "xdg-open";
  standin_->write_browser_script(script);
  const auto run = testing::run_program(script, {started.body["authorize_url"].get<std::string>()});
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  const json log = standin_->requests();
  // Finds the logged callback request whose target carries a code.
  const auto callback = std::ranges::find_if(log, [](const json& record) {
    return record["target"].get<std::string>().starts_with("/local/oauth/done?code=");
  });
  ASSERT_NE(callback, log.end()) << log;
  const std::string code = code_of((*callback)["target"].get<std::string>());
  // The code that reached the callback through the script must trade for a token like one from
  // authorize.
  EXPECT_EQ(post("/api/oauth/desktop/finish", {{"code", code}, {"verifier", kVerifier}}).status,
            200);
}

TEST(StandinSignInWithoutCaTest, FinishIsUnavailable) {
  auto standin = Standin::start();
  ASSERT_TRUE(standin.has_value()) << standin.error();
  const std::string thumbprint = test_certs().get("rsa-valid").thumbprint;
  auto started =
      (*standin)->send({.method = "POST",
                        .url = "/api/device/login/start",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = json{{"machine_id", kMachine}, {"thumbprint", thumbprint}}.dump()});
  ASSERT_TRUE(started.has_value());
  const json challenge = json::parse(started->body);
  auto finished = (*standin)->send(
      {.method = "POST",
       .url = "/api/device/login/finish",
       .headers = {{"Content-Type", "application/json"}},
       .body = json{{"challenge_id", challenge["challenge_id"]}, {"signature", "AAAA"}}.dump()});
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->status, 503) << finished->body;
}

}  // namespace
}  // namespace orvik
