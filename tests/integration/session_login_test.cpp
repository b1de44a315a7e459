// The certificate session against the stand-in backend over real sockets: logins signed by the
// store's own keys and checked against the test CA, the finish-answer checks, the error codes,
// renewal, the remembered certificate, resume and logout.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include "backend/backend_client.hpp"
#include "backend/token_forms.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "session/session_manager.hpp"
#include "support/standin.hpp"
#include "fakes/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace orvik::session {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Standin;
using testing::test_certs;

const std::string kMachine(64, 'a');

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SessionLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Standin::start({.signing_ca = test_certs().signing_ca()});
    ASSERT_TRUE(started.has_value()) << started.error();
    standin_ = std::move(*started);
    use_store(test_certs().store());
  }

  // The session over a store folder; its clock is the system's moved by offset_ seconds, or
  // fixed_ when set.
  void use_store(const std::filesystem::path& folder) {
    store_ = platform::make_folder_certificate_store(folder);
    provider_ = std::make_shared<certificates::CertificateProvider>(*store_);
    backend_ = std::make_unique<backend::BackendClient>(standin_->origin(), kMachine, no_tokens_);
    session_ = std::make_shared<SessionManager>(SessionConfig{
        .backend = backend_.get(),
        .remembered_file = remembered_file(),
        .certificates = provider_,
        .clock =
            [this] {
              const double fixed = fixed_.load();
              return fixed > 0 ? fixed : system_now() + offset_.load();
            },
    });
  }

  std::filesystem::path remembered_file() const { return profile_ / "certificate.thumbprint"; }
  std::string remembered_content() const { return read_file(remembered_file()).value_or("(none)"); }

  static std::string thumbprint(std::string_view name) { return test_certs().get(name).thumbprint; }

  // Lets the next finish answer be `answer` (the start and the signature stay real).
  void script_finish(const json& answer) const {
    standin_->script({{"method", "POST"},
                      {"path", "/api/device/login/finish"},
                      {"status", 200},
                      {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                      {"body", answer.dump()},
                      {"times", 1}});
  }

  std::unique_ptr<Standin> standin_;
  backend::NoTokens no_tokens_;
  std::unique_ptr<backend::BackendClient> backend_;
  testing::TempDir profile_;
  std::unique_ptr<platform::CertificateStore> store_;
  std::shared_ptr<certificates::CertificateProvider> provider_;
  std::shared_ptr<SessionManager> session_;
  std::atomic<double> offset_{0};
  std::atomic<double> fixed_{0};
};

// Connects with a contour but no organisation INN, so the remembered file holds the thumbprint and
// the contour only, and the token's expiry and machine id come straight from what Standin issued.
TEST_F(SessionLoginTest, ConnectLogsInAndRemembersTheCertificate) {
  const std::string rsa = thumbprint("rsa-valid");
  ASSERT_TRUE(session_->connect(rsa, "sandbox", std::nullopt).has_value())
      << session_->snapshot().last_error_message;
  const SessionState state = session_->snapshot();
  EXPECT_TRUE(session_->is_logged_in());
  EXPECT_TRUE(state.token.starts_with(backend::kDeviceTokenPrefix));
  EXPECT_EQ(state.thumbprint, rsa);
  EXPECT_EQ(state.inn, "7701234567");
  EXPECT_EQ(state.certificate_inn, "7701234567");
  EXPECT_EQ(state.contour, "sandbox");
  EXPECT_TRUE(state.delegation.is_null());
  EXPECT_EQ(state.last_error_message, "");
  // The remembered file holds the thumbprint, then the contour after one space; with no contour it
  // is the thumbprint alone, as the later tests show.
  EXPECT_EQ(remembered_content(), rsa + " sandbox");
  EXPECT_EQ(std::filesystem::status(remembered_file()).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the remembered certificate is the user's alone";

  // This test makes exactly one login, so Standin lists exactly one issued token.
  const auto issued = standin_->tokens();
  ASSERT_EQ(issued.size(), 1U) << issued;
  EXPECT_EQ(issued[0]["token"], state.token);
  EXPECT_EQ(issued[0]["machine_id"], kMachine);
  EXPECT_EQ(issued[0]["expires_at"], state.expires_at);
  // The token is far from expiry here, so current_token hands back the stored token without
  // logging in again.
  const auto token = session_->current_token();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, state.token);
}

// Each connect replaces the previous login; no contour is asked, so the remembered file ends up
// holding only the latest thumbprint.
TEST_F(SessionLoginTest, EveryKeyKindSignsTheChallenge) {
  for (const char* name : {"rsa-valid", "ec-valid", "gost256-valid", "gost512-valid"}) {
    const auto connected = session_->connect(thumbprint(name), std::nullopt, std::nullopt);
    EXPECT_TRUE(connected.has_value()) << name << ": " << connected.error().message;
    EXPECT_EQ(session_->verified_thumbprint(), thumbprint(name)) << name;
    EXPECT_EQ(remembered_content(), thumbprint(name)) << name;
  }
}

// Turns the thumbprint into lower case with a space after every four characters, for example
// "ABCDEFGH" becomes "abcd efgh ". A space may also trail at the end, and the session must still
// find the certificate and report the canonical thumbprint.
TEST_F(SessionLoginTest, AThumbprintInLowerCaseWithSpacesFindsTheCertificate) {
  std::string written;
  for (char c : thumbprint("ec-valid")) {
    written += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (written.size() % 5 == 4) written += ' ';
  }
  ASSERT_TRUE(session_->connect(written, std::nullopt, std::nullopt).has_value()) << written;
  EXPECT_EQ(session_->verified_thumbprint(), thumbprint("ec-valid"));
}

// Request checks come before the store: the contour names are case-sensitive, so "test" and "PROD"
// are unknown while "prod" is accepted elsewhere. An organisation INN of 11 or 9 digits is refused
// before any request reaches Standin.
TEST_F(SessionLoginTest, RequestChecksComeBeforeTheStore) {
  struct Case {
    std::optional<std::string> contour;
    std::optional<std::string> organization_inn;
    std::string message;
  };
  const Case cases[] = {
      {"test", std::nullopt, "Неизвестный контур."},
      {"PROD", std::nullopt, "Неизвестный контур."},
      {"prod", "77042188301", "Укажите ИНН организации-доверителя."},
      {std::nullopt, "770421883", "Укажите ИНН организации-доверителя."},
  };
  // Logs in first, so each refused request can be shown to leave the existing login and the
  // recorded error untouched.
  ASSERT_TRUE(session_->connect(thumbprint("rsa-valid"), std::nullopt, std::nullopt).has_value());
  // The counts are reset after the good login, so the zero checked at the end counts only the
  // refused requests.
  standin_->reset_sign_in_counts();
  for (const Case& c : cases) {
    const auto connected =
        session_->connect(thumbprint("rsa-valid"), c.contour, c.organization_inn);
    ASSERT_FALSE(connected.has_value())
        << c.contour.value_or("-") << " " << c.organization_inn.value_or("-");
    // These early refusals carry an empty code, unlike the backend failures in the next test.
    EXPECT_EQ(connected.error(), (LoginError{c.message, ""}));
    // Nothing changed: still logged in, no error recorded.
    EXPECT_TRUE(session_->is_logged_in());
    EXPECT_EQ(session_->snapshot().last_error_message, "");
  }
  EXPECT_EQ(standin_->sign_in_counts().login_starts, 0U);
}

// Each case logs in with ec-valid, arranges Standin, then connects with the case's certificate.
// stays_logged_in is true only where the certificate could not be found in the store: that failure
// comes before the old login is dropped.
TEST_F(SessionLoginTest, FailuresGiveTheirCodes) {
  struct Case {
    std::string name;
    std::string certificate;
    std::optional<std::string> organization_inn;
    std::function<void(const Standin&)> arrange;
    std::string message;
    std::string code;
    bool stays_logged_in;  // the failure came before the session was reset
  };
  using namespace backend::login_messages;
  const Case cases[] = {
      {"expired certificate",
       "rsa-expired",
       std::nullopt,
       {},
       std::string(session_messages::kCertificateNotFound),
       "key_missing",
       true},
      {"certificate without key",
       "rsa-without-key",
       std::nullopt,
       {},
       std::string(session_messages::kCertificateNotFound),
       "key_missing",
       true},
      {"participant not found", "rsa-valid", std::nullopt,
       [](const Standin& s) {
         // Marks the INN of rsa-valid's certificate as an unknown participant.
         s.set_sign_in_rules(
             {.unknown_participants =
                  std::vector<std::pair<std::string, std::string>>{{"7701234567", ""}}});
       },
       std::string(kParticipantNotFound), "participant_not_found", false},
      {"503 at start", "rsa-valid", std::nullopt,
       [](const Standin& s) { s.refuse_logins({.status = 503}); }, std::string(kUnavailable),
       "login_failed", false},
      {"401 participant at finish", "rsa-valid", std::nullopt,
       [](const Standin& s) {
         // Unlike the 503 case, this refusal comes at the finish step, after the challenge has
         // been signed.
         s.refuse_logins({.status = 401, .code = "participant_not_found", .at_finish = true});
       },
       std::string(kParticipantNotFound), "participant_not_found", false},
      {"no power of attorney",
       "rsa-valid",
       "7704218830",
       {},
       std::string(kDelegationInvalid),
       "login_failed",
       false},
      {"contour refused", "rsa-valid", std::nullopt,
       [](const Standin& s) {
         s.set_sign_in_rules({.contours = std::vector<std::string>{"prod"}});
       },
       std::string(kContourNotAllowed), "login_failed", false},
      // Refused by the chain check before the challenge is signed: the chain's own reason.
      {"untrusted root", "rsa-untrusted-root", std::nullopt, {},
       "Корневой сертификат удостоверяющего центра не входит в доверенные на этом компьютере. "
       "Подключение не завершено.",
       "signing_unavailable", false},
      {"no chain", "ec-unknown-issuer", std::nullopt, {},
       "Не удалось построить цепочку сертификата до доверенного корневого удостоверяющего центра. "
       "Подключение не завершено.",
       "signing_unavailable", false},
      {"expired intermediate", "ec-expired-intermediate", std::nullopt, {},
       "Срок действия сертификата удостоверяющего центра в цепочке сертификата закончился или ещё "
       "не наступил. Подключение не завершено.",
       "signing_unavailable", false},
  };
  // The "no power of attorney" case asks for an organisation INN while no delegation rule is set,
  // so the login is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's rules and refusals are cleared before the ec-valid login that follows;
    // otherwise that login itself could fail and stop the test.
    standin_->reset_sign_in_rules();
    standin_->clear_login_refusals();
    ASSERT_TRUE(session_->connect(thumbprint("ec-valid"), std::nullopt, std::nullopt).has_value());
    if (c.arrange) c.arrange(*standin_);
    // Only the contour-refused case asks for "sandbox", because its rule allows "prod" alone; the
    // other cases ask for no contour.
    const std::optional<std::string> contour =
        c.name == "contour refused" ? std::optional<std::string>("sandbox") : std::nullopt;
    const auto connected =
        session_->connect(thumbprint(c.certificate), contour, c.organization_inn);
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().message, c.message);
    EXPECT_EQ(connected.error().code, c.code);
    const SessionState state = session_->snapshot();
    EXPECT_EQ(state.last_error_message, c.message);
    EXPECT_EQ(state.last_error_code, c.code);
    EXPECT_EQ(state.logged_in(), c.stays_logged_in);
  }
}

// The clock is fixed at a whole second, so at() gives exact expiries. The boundary is the renewal
// margin: 61 s ahead is accepted, 60 s is refused. Every refusal gives kVerify with code
// login_failed and leaves the session logged out.
TEST_F(SessionLoginTest, FinishAnswerChecks) {
  const std::string rsa = thumbprint("rsa-valid");
  const double now = std::floor(system_now());
  fixed_ = now;
  // Returns an integer so the JSON expiry has no fraction; the fraction case adds 0.5 to a double
  // instead.
  const auto at = [now](double seconds_from_now) {
    return static_cast<std::int64_t>(now + seconds_from_now);
  };
  const json good = {{"token", "tvrl.dev1.scripted-token"},
                     {"expires_at", at(3600)},
                     {"inn", "7701234567"},
                     {"certificate_verified", true},
                     {"thumbprint", rsa}};
  // Both helpers copy the good answer and change one field, so each case differs from the accepted
  // answer in exactly one way.
  const auto with = [&](const char* name, json value) {
    json answer = good;
    answer[name] = std::move(value);
    return answer;
  };
  const auto without = [&](const char* name) {
    json answer = good;
    answer.erase(name);
    return answer;
  };
  struct Case {
    std::string name;
    json answer;
    bool accepted;
    std::optional<std::string> contour;
    std::optional<std::string> organization_inn;
  };
  // The answered thumbprint must match the one asked for exactly; a lower-case copy is refused
  // even though connect accepts lower case as input.
  const std::string lower = to_lower_ascii(rsa);
  const Case cases[] = {
      {"as expected", good, true, {}, {}},
      {"expires in 61 s", with("expires_at", at(61)), true, {}, {}},
      {"expires in 60 s", with("expires_at", at(60)), false, {}, {}},
      {"expires in the past", with("expires_at", at(-10)), false, {}, {}},
      {"expiry with a fraction", with("expires_at", now + 3600.5), false, {}, {}},
      {"expiry as text", with("expires_at", std::to_string(at(3600))), false, {}, {}},
      {"expiry beyond 64 bits", with("expires_at", 18446744073709551615ULL), false, {}, {}},
      {"thumbprint in lower case", with("thumbprint", lower), false, {}, {}},
      {"no thumbprint", without("thumbprint"), false, {}, {}},
      {"not verified", with("certificate_verified", false), false, {}, {}},
      {"verified as text", with("certificate_verified", "true"), false, {}, {}},
      {"token without prefix", with("token", "tvrl.dev2.scripted-token"), false, {}, {}},
      {"token of the prefix only", with("token", "tvrl.dev1."), true, {}, {}},
      {"token with a line break", with("token", "tvrl.dev1.a\r\nX-Evil: 1"), false, {}, {}},
      {"token missing", without("token"), false, {}, {}},
      {"contour not asked for", with("contour", "prod"), false, {}, {}},
      {"contour answered", with("contour", "sandbox"), true, "sandbox", {}},
      {"contour differs", with("contour", "prod"), false, "sandbox", {}},
      {"contour left out", good, false, "sandbox", {}},
      {"organisation INN differs", good, false, {}, "7704218830"},
      {"organisation INN answered", with("inn", "7704218830"), true, {}, "7704218830"},
      {"array", json::array({good}), false, {}, {}},
  };
  using backend::login_messages::kVerify;
  // script_finish covers only the next finish request, so each case's connect gets its own
  // scripted answer while the start and the signature are real.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_finish(c.answer);
    const auto connected = session_->connect(rsa, c.contour, c.organization_inn);
    EXPECT_EQ(connected.has_value(), c.accepted);
    // For accepted answers, the session must keep exactly the scripted token. This includes the
    // prefix-only token "tvrl.dev1.".
    if (c.accepted) {
      EXPECT_EQ(session_->snapshot().token, c.answer["token"].get<std::string>());
    } else if (!connected) {
      EXPECT_EQ(connected.error(), (LoginError{std::string(kVerify), "login_failed"}));
      EXPECT_FALSE(session_->is_logged_in());
    }
  }
}

// The scripted token expires 61 s after the fixed clock. It is kept at that moment, but one second
// later only 60 s remain, and current_token logs in again.
TEST_F(SessionLoginTest, RenewsWithinSixtySecondsOfExpiry) {
  const std::string rsa = thumbprint("rsa-valid");
  const double now = std::floor(system_now());
  fixed_ = now;
  script_finish({{"token", "tvrl.dev1.first"},
                 {"expires_at", static_cast<std::int64_t>(now) + 61},
                 {"certificate_verified", true},
                 {"thumbprint", rsa}});
  ASSERT_TRUE(session_->connect(rsa, std::nullopt, std::nullopt).has_value());
  // The counts start after the first login, so the expected values count the renewal alone.
  standin_->reset_sign_in_counts();

  auto token = session_->current_token();  // expires in 61 s: kept
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "tvrl.dev1.first");
  EXPECT_EQ(standin_->sign_in_counts().login_finishes, 0U);

  fixed_ = now + 1;  // expires in 60 s: renewed by a new login
  token = session_->current_token();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_NE(*token, "tvrl.dev1.first");
  EXPECT_TRUE(token->starts_with(backend::kDeviceTokenPrefix));
  EXPECT_EQ(standin_->sign_in_counts().logins, 1U);
  // The renewal asked for no contour, so the remembered file holds the thumbprint alone.
  EXPECT_EQ(remembered_content(), rsa);
}

// Six threads call current_token together while the token is near expiry. They must all receive
// the same renewed token, and Standin must see one login start and one login.
TEST_F(SessionLoginTest, ThreadsAskingAtOnceCauseOneLogin) {
  ASSERT_TRUE(
      session_->connect(thumbprint("gost256-valid"), std::nullopt, std::nullopt).has_value());
  const std::string old_token = session_->snapshot().token;
  standin_->reset_sign_in_counts();
  // Moves the clock 3570 s forward, which the test takes as bringing the token within 60 s of its
  // expiry.
  offset_ = 3600 - 30;  // the token now expires within 60 s
  // The renewed token lives 7200 s, so under the moved clock it is not itself within 60 s of
  // expiry.
  standin_->set_sign_in_rules({.device_token_life = seconds(7200)});

  constexpr int kThreads = 6;
  // Every thread waits on the latch, so all six calls to current_token start together.
  std::latch start(kThreads);
  std::vector<std::expected<std::string, std::string>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, so the vector needs no lock.
      tokens[static_cast<std::size_t>(i)] = session_->current_token();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& token : tokens) {
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(*token, session_->snapshot().token);
    EXPECT_NE(*token, old_token);
  }
  const testing::SignInCounts counts = standin_->sign_in_counts();
  EXPECT_EQ(counts.login_starts, 1U);
  EXPECT_EQ(counts.logins, 1U);
}

// Renewal runs over a copy of the test store, so the certificate can be deleted without touching
// the shared store.
TEST_F(SessionLoginTest, RenewalWithTheCertificateRemovedKeepsTheOldToken) {
  testing::TempDir folder;
  const auto& ec = test_certs().get("ec-valid");
  std::filesystem::copy(test_certs().store(), folder.path(),
                        std::filesystem::copy_options::recursive);
  use_store(folder.path());
  ASSERT_TRUE(session_->connect(ec.thumbprint, std::nullopt, std::nullopt).has_value());
  const SessionState before = session_->snapshot();

  // Removes both the certificate file and its key, which is named after the certificate with
  // ".key" added.
  std::filesystem::remove(folder / ec.file);
  std::filesystem::remove(folder / (ec.name + ".key"));
  offset_ = 3600 - 30;
  standin_->reset_sign_in_counts();
  // Two attempts show the failure repeats: the old token and expiry stay, the session stays logged
  // in, and Standin is never asked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto token = session_->current_token();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), session_messages::kCertificateGone);
    const SessionState after = session_->snapshot();
    EXPECT_EQ(after.token, before.token);
    EXPECT_EQ(after.expires_at, before.expires_at);
    EXPECT_TRUE(session_->is_logged_in());
  }
  EXPECT_EQ(standin_->sign_in_counts().login_starts, 0U);
}

// A renewal refused with 503 returns the backend's message and keeps the old token. The next call
// succeeds with a new token, so the refusal covered only the first attempt.
TEST_F(SessionLoginTest, FailedRenewalGivesTheLoginMessageAndTriesAgainNextTime) {
  ASSERT_TRUE(session_->connect(thumbprint("rsa-valid"), std::nullopt, std::nullopt).has_value());
  const std::string old_token = session_->snapshot().token;
  offset_ = 3600 - 30;
  // The renewed token is given a 7200 s life, so the moved clock does not place it within the
  // renewal margin.
  standin_->set_sign_in_rules({.device_token_life = seconds(7200)});
  standin_->refuse_logins({.status = 503});
  auto token = session_->current_token();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), backend::login_messages::kUnavailable);
  EXPECT_EQ(session_->snapshot().token, old_token);
  token = session_->current_token();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_NE(*token, old_token);
}

// Logout clears the token and its expiry but keeps the last recorded error and the remembered
// file. Afterwards current_token succeeds with an empty string rather than failing.
TEST_F(SessionLoginTest, LogoutKeepsTheLastErrorAndTheRememberedFile) {
  ASSERT_TRUE(session_->connect(thumbprint("rsa-valid"), "prod", std::nullopt).has_value());
  session_->record_error({"Ошибка", "login_failed"});
  session_->logout();
  EXPECT_FALSE(session_->is_logged_in());
  const SessionState state = session_->snapshot();
  EXPECT_EQ(state.token, "");
  EXPECT_EQ(state.expires_at, 0);
  EXPECT_EQ(state.last_error_message, "Ошибка");
  EXPECT_EQ(state.last_error_code, "login_failed");
  EXPECT_EQ(remembered_content(), thumbprint("rsa-valid") + " prod");
  const auto token = session_->current_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "");
}

// The delegation rule lets the certificate's INN act for 7704218830. A remembered file holds the
// thumbprint, then optionally the contour, then optionally an organisation INN. Without a contour
// the state has "", and without an INN the certificate's own INN is used.
TEST_F(SessionLoginTest, ResumeUsesTheRememberedFile) {
  const std::string rsa = thumbprint("rsa-valid");
  standin_->set_sign_in_rules({.delegations = std::vector<testing::DelegationRule>{
                                   {.principal_inn = "7704218830", .agent_inn = "7701234567"}}});
  struct Case {
    std::string file;
    bool resumed;
    std::string contour;
    std::string inn;
  };
  // The cases show: an unknown contour such as "other" is dropped while the INN is kept;
  // characters stuck to the thumbprint ("ZZ") do not stop the resume; an INN with a non-digit, a
  // missing file, or an expired certificate prevents it.
  const Case cases[] = {
      {"", false, "", ""},
      {rsa + "\n", true, "", "7701234567"},
      {rsa + " sandbox 7704218830", true, "sandbox", "7704218830"},
      {rsa + " sandbox", true, "sandbox", "7701234567"},
      {rsa + " other 7704218830", true, "", "7704218830"},
      {rsa + " 7704218830", true, "", "7704218830"},
      {rsa + "ZZ prod", true, "prod", "7701234567"},
      {rsa + " prod Ж", false, "", ""},
      {thumbprint("rsa-expired"), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts logged out with no remembered file, so nothing carries over from the case
    // before.
    session_->logout();
    std::filesystem::remove(remembered_file());
    // An empty file in a case means no file at all is written.
    if (!c.file.empty()) {
      ASSERT_TRUE(write_file(remembered_file(), c.file).has_value());
    }
    const bool resumed = session_->resume();
    const SessionState state = session_->snapshot();
    EXPECT_EQ(resumed, c.resumed);
    EXPECT_EQ(state.logged_in(), c.resumed);
    EXPECT_EQ(state.contour, c.contour);
    EXPECT_EQ(state.inn, c.inn);
    // A failed resume leaves no error for the window.
    EXPECT_EQ(state.last_error_message, "");
    EXPECT_EQ(state.last_error_code, "");
  }
}

}  // namespace
}  // namespace orvik::session
