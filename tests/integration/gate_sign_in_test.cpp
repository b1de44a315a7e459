// The sign-in routes of the gate over real sockets, in front of the stand-in backend: certificate
// login and logout, the state object in both modes, the certificate list, the proxied calls'
// credentials, external sign-in through a system browser opener found on PATH, and the account's
// cabinets.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "account/account.hpp"
#include "backend/token_forms.hpp"
#include "certificates/certificate_provider.hpp"
#include "common/files.hpp"
#include "platform/posix/certificate_folder_store.hpp"
#include "session/session_manager.hpp"
#include "support/background_program.hpp"
#include "support/gate_rig.hpp"
#include "fakes/scoped_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace orvik {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::GateRig;
using testing::GateRigOptions;
using testing::RawReply;
using testing::Standin;
using testing::test_certs;

// Key used in token mode; proxied calls must carry exactly this string as their bearer token.
const std::string kApiToken = "workstation-key-0123456789abcdef0123456789";

// Parses with exceptions off, so a body that is not JSON gives a discarded value and the checks on
// it fail instead of throwing.
json body_of(const RawReply& reply) { return json::parse(reply.body, nullptr, false); }

// Thumbprint of a named certificate from the shared test set.
std::string thumbprint(std::string_view name) { return test_certs().get(name).thumbprint; }

// Each test calls start first: every helper below reaches the gate through rig_, which start
// creates.
class GateSignInTest : public ::testing::Test {
 protected:
  // A gate with a certificate session over the test store, or in token mode.
  void start(bool token_mode = false) {
    // bin_ goes first on PATH, so an xdg-open written there is found before any other.
    environment_.set("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
    store_ = platform::make_folder_certificate_store(test_certs().store());
    // provider_ is kept so tests can wait for its background key checks and pass it to the rig.
    provider_ = std::make_shared<certificates::CertificateProvider>(*store_);
    GateRigOptions options{.standin = {.signing_ca = test_certs().signing_ca()},
                           .certificates = provider_};
    // Token mode sets only the API key and no session factory. Certificate mode builds a
    // SessionManager that remembers the chosen thumbprint in profile_.
    if (token_mode) {
      options.api_token = kApiToken;
    } else {
      // The factory gets the rig's sign-in backend client by reference and stores its address in
      // the config, so the session depends on that client.
      options.session = [this](const backend::BackendClient& sign_in_backend,
                               std::shared_ptr<certificates::CertificateProvider> certificates) {
        return std::make_unique<session::SessionManager>(session::SessionConfig{
            .backend = &sign_in_backend,
            .remembered_file = profile_ / "certificate.thumbprint",
            .certificates = std::move(certificates),
        });
      };
    }
    rig_ = std::make_unique<GateRig>(std::move(options));
  }

  // A system browser opener that follows the authorisation to the gate's callback.
  void browser_follows(bool deny = false) const {
    rig_->standin->write_browser_script(bin_ / "xdg-open", deny);
  }
  // One that opens nothing.
  void browser_stays_closed() const {
    (void)bin_.write("xdg-open", "#!/bin/sh\nexit 0\n");
    // Owner read, write and execute: the script must be executable to be run from PATH.
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  // Empty until the opener has written its page, so callers poll it.
  std::string browser_page() const { return read_file(bin_ / "xdg-open.page").value_or(""); }

  RawReply login(const json& body) const {
    return rig_->window("POST", "/local/login", body.dump());
  }
  json state() const { return body_of(rig_->window("GET", "/local/state")); }
  RawReply callback(const std::string& query) const {
    // Sent without the cookie, like a browser arriving from outside the window.
    return rig_->send("GET", "/local/oauth/done" + query, {{"Host", rig_->host}});
  }
  RawReply oauth_start(const std::string& provider) const {
    return rig_->window("POST", "/local/oauth/start", json{{"provider", provider}}.dump());
  }
  // The bearer token of the last proxied GET of `path`.
  std::string last_bearer(const std::string& path) const {
    const auto tokens = rig_->standin->bearer_tokens("GET", path);
    // "(no request)" never equals a real or empty token, so a missing request fails the
    // comparisons instead of matching.
    return tokens.empty() ? "(no request)" : tokens.back();
  }
  // Signs in with the external account through the opener; the account's token.
  std::string sign_in_externally() {
    browser_follows();
    const RawReply started = oauth_start("yandex");
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(body_of(started), json({{"ok", true}}));
    // The opener runs apart from the request and may finish after oauth_start answers, so the test
    // waits up to 30 seconds for the closing tag.
    EXPECT_TRUE(eventually([&] { return browser_page().find("</html>") != std::string::npos; },
                           std::chrono::seconds(30)))
        << browser_page();
    // Token the account now holds; it is empty if the sign-in did not finish.
    return rig_->account().external_account.token();
  }

  // Members are destroyed in reverse order, so rig_ goes before provider_, store_ and the
  // directories the gate uses.
  testing::ScopedEnvironment environment_;
  testing::TempDir bin_;
  testing::TempDir profile_;
  std::unique_ptr<platform::CertificateStore> store_;
  std::shared_ptr<certificates::CertificateProvider> provider_;
  std::unique_ptr<GateRig> rig_;
};

TEST_F(GateSignInTest, LoginShowsTheSessionAndProxiedCallsCarryItsToken) {
  start();
  // Before login: certificate mode, with no signature and no connection.
  json before = state();
  EXPECT_EQ(before["mode"], "certificate");
  EXPECT_EQ(before["signature"], false);
  EXPECT_EQ(before["connected"], false);
  EXPECT_FALSE(account::has_credentials(rig_->account()));

  // Logs in with the valid RSA certificate on the sandbox contour. The answer is the full state
  // object, whose member names are checked next.
  const RawReply reply = login({{"thumbprint", thumbprint("rsa-valid")}, {"contour", "sandbox"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json answer = body_of(reply);
  std::vector<std::string> members;
  for (const auto& [name, value] : answer.items()) members.push_back(name);
  // Sorted, so the check does not depend on the order in which the gate writes members.
  std::ranges::sort(members);
  const std::vector<std::string> expected = {
      "account",       "certificate_inn",    "code",      "connected", "contour",
      "contours",      "delegation",         "desktop",   "error",     "inn",
      "key_available", "key_message",        "key_state", "mode",      "oauth_providers",
      "remembered",    "remembered_contour", "signature", "thumbprint"};
  EXPECT_EQ(members, expected) << answer;
  EXPECT_EQ(answer["signature"], true);
  EXPECT_EQ(answer["connected"], true);
  EXPECT_TRUE(account::has_credentials(rig_->account()));
  EXPECT_EQ(answer["thumbprint"], thumbprint("rsa-valid"));
  EXPECT_EQ(answer["contour"], "sandbox");
  EXPECT_EQ(answer["inn"], "7701234567");
  // The thumbprint remembered in profile_; it is still reported after logout below.
  EXPECT_EQ(answer["remembered"], thumbprint("rsa-valid"));
  EXPECT_EQ(answer["remembered_contour"], "sandbox");
  EXPECT_EQ(answer["contours"], json({"prod", "sandbox"}));
  EXPECT_EQ(answer["account"], nullptr);
  // The key status cache was emptied before the login: the first look is "checking".
  EXPECT_EQ(answer["key_state"], "checking");
  EXPECT_EQ(answer["key_available"], nullptr);
  // Blocks until the provider's key check is done, so the next state shows its result.
  provider_->wait_for_refreshes();
  const json later = state();
  EXPECT_EQ(later["key_state"], "ready") << later;
  EXPECT_EQ(later["key_available"], true);

  // Token of the certificate session; proxied calls must carry it.
  const std::string session_token = rig_->account().session->snapshot().token;
  const RawReply proxied = rig_->window("GET", "/api/cabinets");
  EXPECT_EQ(proxied.status, 200) << proxied.body;
  EXPECT_EQ(last_bearer("/api/cabinets"), session_token);

  const RawReply out = rig_->window("POST", "/local/logout");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(body_of(out)["signature"], false);
  EXPECT_EQ(body_of(out)["remembered"], thumbprint("rsa-valid"));
  (void)rig_->window("GET", "/api/cabinets");
  // After logout the proxied call carries an empty bearer, not the old token.
  EXPECT_EQ(last_bearer("/api/cabinets"), "");
}

// Errors without a "code" member are refusals of the request's shape. Errors with a code come from
// the login attempt itself.
TEST_F(GateSignInTest, LoginRequestsAndFailures) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string code;
  };
  const std::string rsa = thumbprint("rsa-valid");
  const std::string bad = "Неверный запрос подключения.";
  // A request with an unknown member or wrong types is refused as bad, while null contour and null
  // organization_inn count as absent. An unknown contour and a certificate with no usable key fail
  // with a code.
  const Case cases[] = {
      {"", 400, bad, ""},
      {"[]", 400, bad, ""},
      {"{", 400, bad, ""},
      {R"({"thumbprint":")" + rsa + R"(","extra":1})", 400, bad, ""},
      {R"({"thumbprint":1})", 400, bad, ""},
      {R"({"contour":"prod"})", 400, bad, ""},
      {R"({"thumbprint":")" + rsa + R"(","contour":5})", 400, bad, ""},
      {R"({"thumbprint":")" + rsa + R"(","padding":")" + std::string(4040, 'x') + "\"}", 400, bad,
       ""},
      {R"({"thumbprint":")" + rsa + R"(","contour":"test"})", 401, "Неизвестный контур.",
       "login_failed"},
      {R"({"thumbprint":")" + thumbprint("rsa-expired") + "\"}", 401,
       std::string(session::session_messages::kCertificateNotFound), "key_missing"},
      {R"({"thumbprint":")" + rsa + R"(","contour":null,"organization_inn":null})", 200, "", ""},
  };
  // All cases share one session; only the last one logs in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    const RawReply reply = rig_->window("POST", "/local/login", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) continue;
    const json answer = body_of(reply);
    EXPECT_EQ(answer["error"], c.error);
    if (c.code.empty()) {
      EXPECT_FALSE(answer.contains("code")) << answer;
    } else {
      EXPECT_EQ(answer["code"], c.code);
    }
  }
  // A body one byte over the limit is refused before anything is read into a login.
  std::string over = R"({"thumbprint":")" + rsa + "\"}";
  // Spaces go before the closing brace, so the JSON stays valid and only its size changes: the
  // body becomes exactly 4097 bytes.
  over.insert(over.size() - 1, std::string(4097 - over.size(), ' '));
  ASSERT_EQ(over.size(), 4097U);
  EXPECT_EQ(rig_->window("POST", "/local/login", over).status, 400);
  // One space fewer leaves 4096 bytes, which is accepted, so 4096 is the largest login body.
  over.erase(over.size() - 2, 1);
  EXPECT_EQ(rig_->window("POST", "/local/login", over).status, 200);

  // Local routes are bound to their method: logout by GET and state by POST are unknown routes.
  EXPECT_EQ(rig_->window("GET", "/local/logout").status, 404);
  EXPECT_EQ(rig_->window("POST", "/local/state").status, 404);
  // With the cookie, a same-site request is still refused on a local route.
  const RawReply same_site =
      rig_->send("GET", "/local/state",
                 {{"Host", rig_->host}, {"Cookie", rig_->cookie}, {"Sec-Fetch-Site", "same-site"}});
  EXPECT_EQ(same_site.status, 403);
}

// The listing holds the store's usable certificates and leaves out expired, not-yet-valid and
// keyless ones.
TEST_F(GateSignInTest, CertificateListShowsTheStore) {
  start();
  const RawReply reply = rig_->window("GET", "/local/certificates");
  ASSERT_EQ(reply.status, 200);
  const json answer = body_of(reply);
  // On success the error is an empty string, not a missing member.
  EXPECT_EQ(answer["error"], "");
  // No remembered certificate: classified without a chosen one.
  EXPECT_EQ(answer["code"], "ready") << answer;
  std::vector<std::string> listed;
  for (const json& item : answer["items"]) listed.push_back(item["thumbprint"]);
  for (const char* usable : {"rsa-valid", "ec-valid", "gost256-valid", "gost512-valid"}) {
    EXPECT_NE(std::ranges::find(listed, thumbprint(usable)), listed.end()) << usable;
  }
  for (const char* unusable : {"rsa-expired", "ec-not-yet-valid", "rsa-without-key"}) {
    EXPECT_EQ(std::ranges::find(listed, thumbprint(unusable)), listed.end()) << unusable;
  }
  for (const json& item : answer["items"]) {
    if (item["thumbprint"] != thumbprint("rsa-valid")) continue;
    // The store's RFC 2253 escapes do not reach the fields.
    EXPECT_EQ(item["organization"], "ООО \"Ромашка\"") << item;
    EXPECT_EQ(item["person"], "Иванов Иван Иванович") << item;
    EXPECT_EQ(item["inn"], "7701234567") << item;
    const std::string label = item["label"];
    // The label ends with the validity end date and the thumbprint's tail from index 32 on.
    EXPECT_TRUE(label.ends_with(" · до " + item["valid_to"].get<std::string>() + " · " +
                                thumbprint("rsa-valid").substr(32)))
        << label;
  }

  // The remembered certificate's key is gone: its status says so.
  ASSERT_TRUE(write_file(profile_ / "certificate.thumbprint", thumbprint("rsa-without-key")));
  const json missing = body_of(rig_->window("GET", "/local/certificates"));
  EXPECT_EQ(missing["code"], "key_missing") << missing;
  // The state's key_state follows the same classification.
  EXPECT_EQ(state()["key_state"], "key_missing");
}

TEST_F(GateSignInTest, TokenModeHasNoCertificateSession) {
  start(/*token_mode=*/true);
  // In token mode the state is a fixed four-member object. A certificate login is refused with
  // 409, logout returns the same object, and the key is the bearer.
  const json answer = state();
  EXPECT_EQ(answer, json({{"desktop", true},
                          {"mode", "token"},
                          {"connected", true},
                          {"contours", {"prod", "sandbox"}}}));
  const RawReply refused = login({{"thumbprint", thumbprint("rsa-valid")}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body_of(refused)["error"],
            "Это рабочее место подключено ключом доступа, сертификат выбирать не нужно.");
  // A malformed body is still a 400 in token mode: its shape is checked before the mode.
  EXPECT_EQ(rig_->window("POST", "/local/login", "{\"x\":1}").status, 400);
  const RawReply out = rig_->window("POST", "/local/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(body_of(out), answer);
  EXPECT_TRUE(account::has_credentials(rig_->account()));
  EXPECT_EQ(rig_->window("GET", "/api/cabinets").status, 200);
  EXPECT_EQ(last_bearer("/api/cabinets"), kApiToken);
  EXPECT_EQ(rig_->standin->sign_in_counts().login_starts, 0U);
}

TEST_F(GateSignInTest, ExternalSignInMergesCabinetsAndSwitchesCredentials) {
  start();
  ASSERT_EQ(login({{"thumbprint", thumbprint("rsa-valid")}}).status, 200);
  // The certificate session's token, which selection later brings back.
  const std::string session_token = rig_->account().session->snapshot().token;
  // Without an account the cabinets come from the backend unchanged.
  const json backend_cabinets = body_of(rig_->window("GET", "/api/cabinets"));
  ASSERT_TRUE(backend_cabinets.is_array() && !backend_cabinets.empty()) << backend_cabinets;

  // External sign-in through the opener; the state then shows the account next to the signature.
  const std::string account_token = sign_in_externally();
  EXPECT_NE(browser_page().find("Вход выполнен"), std::string::npos) << browser_page();
  // Account tokens start with the backend's account-token prefix.
  ASSERT_TRUE(account_token.starts_with(backend::kAccountTokenPrefix));
  const json signed_in = state();
  EXPECT_EQ(signed_in["account"]["provider"], "yandex") << signed_in;
  EXPECT_EQ(signed_in["signature"], true);
  // The account was linked to the certificate session.
  bool linked = false;
  for (const json& token : rig_->standin->tokens()) {
    if (token["token"] == session_token) linked = !token["linked_account"].is_null();
  }
  EXPECT_TRUE(linked) << rig_->standin->tokens();

  rig_->standin->clear_requests();
  // Merged list: the backend's cabinets in their order, then the account's cabinet appended last.
  json merged = body_of(rig_->window("GET", "/api/cabinets"));
  ASSERT_EQ(merged.size(), backend_cabinets.size() + 1) << merged;
  for (std::size_t i = 0; i < backend_cabinets.size(); ++i) {
    EXPECT_EQ(merged[i], backend_cabinets[i]) << i;
  }
  EXPECT_EQ(merged.back()["id"], 201);
  EXPECT_EQ(merged.back()["selected"], false);
  // The merge fetched cabinets twice: first with the session token, then with the account token.
  EXPECT_EQ(rig_->standin->bearer_tokens("GET", "/api/cabinets"),
            (std::vector<std::string>{session_token, account_token}));

  // Selecting the account's cabinet 201 switches proxied calls to the account token, as the health
  // check below shows.
  const RawReply selected = rig_->window("POST", "/api/cabinets/201/select");
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(body_of(selected)["selected"], true);
  EXPECT_EQ(body_of(selected)["id"], 201);
  merged = body_of(rig_->window("GET", "/api/cabinets"));
  // Only the appended account cabinet is selected.
  for (std::size_t i = 0; i + 1 < merged.size(); ++i) EXPECT_EQ(merged[i]["selected"], false);
  EXPECT_EQ(merged.back()["selected"], true);
  (void)rig_->window("GET", "/api/health");
  EXPECT_EQ(last_bearer("/api/health"), account_token);

  // Selecting a certificate cabinet goes to the backend and brings the session token back.
  const std::string own = "/api/cabinets/" + backend_cabinets[0]["id"].dump() + "/select";
  EXPECT_EQ(rig_->window("POST", own).status, 200);
  EXPECT_EQ(rig_->standin->bearer_tokens("POST", own).back(), session_token);
  (void)rig_->window("GET", "/api/health");
  EXPECT_EQ(last_bearer("/api/health"), session_token);

  // A second callback finds no pending sign-in.
  const RawReply again = callback("?code=" + std::string(43, 'A'));
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Вход не ожидался или устарел. Начните вход в окне Таврела заново."),
            std::string::npos);

  // Signing out of the account tells the backend and leaves the account's cabinet.
  const RawReply out = rig_->window("POST", "/local/oauth/logout");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(body_of(out)["account"], nullptr);
  EXPECT_EQ(body_of(out)["signature"], true);
  const json tokens = rig_->standin->tokens();
  const auto account_entry = std::ranges::find_if(
      tokens, [&](const json& token) { return token["token"] == account_token; });
  ASSERT_NE(account_entry, tokens.end()) << tokens;
  // The backend marked the account token revoked.
  EXPECT_EQ((*account_entry)["revoked"], true) << *account_entry;
  // The cabinets are again the backend's list, unchanged.
  EXPECT_EQ(body_of(rig_->window("GET", "/api/cabinets")), backend_cabinets);
}

// Refused callbacks: none pending, one too old, malformed codes, and a code the backend rejects.
// None leaves an account token.
TEST_F(GateSignInTest, CallbackFailures) {
  start();
  const std::string not_expected =
      "Вход не ожидался или устарел. Начните вход в окне Таврела заново.";
  const std::string bad_code = "Код входа неверен. Начните вход в окне Таврела заново.";
  // The opener exits at once, so each started sign-in stays pending until the test calls the
  // callback itself.
  browser_stays_closed();

  // No sign-in was started.
  RawReply reply = callback("?code=" + std::string(43, 'a'));
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find(not_expected), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("Не удалось войти"), std::string::npos);
  // The error page carries its own content policy that allows inline styles only.
  EXPECT_EQ(reply.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'");

  // A pending sign-in 600 seconds old is worth nothing.
  ASSERT_EQ(oauth_start("google").status, 200);
  // 600 seconds after the start the pending sign-in has already lapsed.
  rig_->clock_seconds += 600;
  reply = callback("?code=" + std::string(43, 'a'));
  EXPECT_NE(reply.body.find(not_expected), std::string::npos) << reply.body;

  // A malformed code uses the pending sign-in up.
  for (const std::string& query : std::vector<std::string>{
           "?code=short", "?error=access_denied&state=x", "?code=" + std::string(42, 'a') + "%2B",
           "?code=" + std::string(44, 'a')}) {
    ASSERT_EQ(oauth_start("google").status, 200);
    // 599 seconds is still inside the limit, so the refusal is about the code, not its age.
    rig_->clock_seconds += 599;
    reply = callback(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_NE(reply.body.find(bad_code), std::string::npos) << query << reply.body;
    reply = callback("?code=" + std::string(43, 'a'));
    EXPECT_NE(reply.body.find(not_expected), std::string::npos) << query;
  }

  // A code the backend does not know: its own message.
  ASSERT_EQ(oauth_start("google").status, 200);
  // A well-formed code reaches the backend, and its refusal message is shown.
  reply = callback("?code=" + std::string(43, 'a'));
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Код входа недействителен или уже использован."), std::string::npos)
      << reply.body;

  // The callback is for GET on the gate's own host only.
  EXPECT_EQ(rig_->send("POST", "/local/oauth/done?code=x", {{"Host", rig_->host}}).status, 403);
  EXPECT_EQ(rig_->send("GET", "/local/oauth/done?code=x", {{"Host", "localhost"}}).status, 403);
  // No callback left an account behind.
  EXPECT_EQ(rig_->account().external_account.token(), "");
}

// A start call that took long counts from its answer: 700 seconds after the request but 200 after
// the answer, the callback still reaches the backend.
TEST_F(GateSignInTest, PendingSignInLivesFromTheBackendsAnswer) {
  start();
  browser_stays_closed();
  // The start call is held for 300 ms; meanwhile the clock moves 500 seconds.
  rig_->standin->script({{"method", "POST"},
                         {"path", "/api/oauth/desktop/start"},
                         {"delay_ms", 300},
                         {"body", json{{"authorize_url", std::string(backend::kYandexAuthorizePrefix) +
                                                             "?client_id=x"}}
                                      .dump()}});
  rig_->standin->clear_requests();
  std::jthread clock_mover([this](std::stop_token stop) {
    while (!stop.stop_requested() &&
           rig_->standin->bearer_tokens("POST", "/api/oauth/desktop/start").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rig_->clock_seconds += 500;  // while the backend answers
  });
  ASSERT_EQ(oauth_start("yandex").status, 200);
  clock_mover.join();
  // 700 seconds after the request but 200 after the answer: the code still reaches the backend,
  // which refuses it with its own message.
  rig_->clock_seconds += 200;
  const RawReply reply = callback("?code=" + std::string(43, 'a'));
  EXPECT_NE(reply.body.find("Код входа недействителен или уже использован."), std::string::npos)
      << reply.body;
}

TEST_F(GateSignInTest, FinishAnswerChecks) {
  start();
  browser_stays_closed();
  // Expiry values come from real time, so now + 3600 lies ahead and now - 1 lies behind.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const json good = {{"token", "tvrl.ac1.scripted"},
                     {"expires_at", now + 3600},
                     {"account", {{"id", "google:1"}, {"provider", "google"}}},
                     {"cabinet_id", 7}};
  // A copy of the good answer with one member replaced.
  const auto with = [&](const char* name, json value) {
    json answer = good;
    answer[name] = std::move(value);
    return answer;
  };
  struct Case {
    std::string name;
    json answer;
    bool accepted;
    std::optional<std::int64_t> cabinet_id;
  };
  // A missing, negative or textual cabinet still accepts the account, just without a cabinet. A
  // fractional or negative expiry is refused. The token must keep the "tvrl.ac1" prefix, be at
  // most 200 bytes ("tvrl.ac1" is 8 bytes, plus 192) and contain no blank or line break.
  const Case cases[] = {
      {"as expected", good, true, 7},
      {"no cabinet",
       [&] {
         json a = good;
         a.erase("cabinet_id");
         return a;
       }(),
       true,
       {}},
      {"negative cabinet", with("cabinet_id", -7), true, {}},
      {"cabinet as text", with("cabinet_id", "7"), true, {}},
      {"expired", with("expires_at", now - 1), false, {}},
      {"expiry with a fraction", with("expires_at", now + 3600.5), false, {}},
      {"expiry negative", with("expires_at", -5), false, {}},
      {"token of another kind", with("token", "tvrl.dev1.scripted"), false, {}},
      {"token of the prefix only", with("token", "tvrl.ac1"), true, 7},
      {"token of 200 bytes", with("token", "tvrl.ac1" + std::string(192, 'x')), true, 7},
      {"token of 201 bytes", with("token", "tvrl.ac1" + std::string(193, 'x')), false, {}},
      {"token with a blank", with("token", "tvrl.ac1 x"), false, {}},
      {"token with a line break", with("token", "tvrl.ac1\r\nX-Evil: 1"), false, {}},
      {"account not an object", with("account", "google:1"), false, {}},
      {"array", json::array({good}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig_->account().external_account.take();
    // "times" 1: the scripted answer is used once.
    rig_->standin->script({{"method", "POST"},
                           {"path", "/api/oauth/desktop/finish"},
                           {"status", 200},
                           {"body", c.answer.dump()},
                           {"times", 1}});
    // Each case starts a new sign-in, so the callback finds one pending.
    ASSERT_EQ(oauth_start("google").status, 200);
    const RawReply reply = callback("?code=" + std::string(43, 'a'));
    const auto account = rig_->account().external_account.current();
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_NE(reply.body.find("Вход выполнен"), std::string::npos);
      ASSERT_TRUE(account.has_value());
      EXPECT_EQ(account->token, c.answer["token"].get<std::string>());
      EXPECT_EQ(account->cabinet_id, c.cabinet_id);
      // The account description is kept as the backend sent it.
      EXPECT_EQ(account->description, c.answer["account"]);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find("Сервер вернул неверный ответ входа."), std::string::npos)
          << reply.body;
      // A refused answer leaves no account.
      EXPECT_FALSE(account.has_value());
    }
  }
}

TEST_F(GateSignInTest, StartFailures) {
  start();
  struct Case {
    std::string body;
    std::string error;
  };
  // An unknown provider, a wrong type, a non-object and an empty body all get the same message.
  const Case cases[] = {
      {R"({"provider":"vk"})", "Неизвестный способ входа."},
      {R"({"provider":1})", "Неизвестный способ входа."},
      {"[]", "Неизвестный способ входа."},
      {"", "Неизвестный способ входа."},
  };
  for (const Case& c : cases) {
    const RawReply reply = rig_->window("POST", "/local/oauth/start", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(body_of(reply)["error"], c.error) << c.body;
  }
  // No opener on PATH.
  environment_.set("PATH", "/nonexistent");
  RawReply reply = oauth_start("google");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_of(reply)["error"], "Не удалось открыть браузер для входа.");

  // An authorisation address the program does not accept.
  for (const std::string& address : std::vector<std::string>{
           "https://evil.example/o/oauth2/v2/auth?x=1", "https://oauth.yandex.ru/authorize?a b",
           "http://oauth.yandex.ru/authorize?x"}) {
    rig_->standin->script({{"method", "POST"},
                           {"path", "/api/oauth/desktop/start"},
                           {"status", 200},
                           {"body", json{{"authorize_url", address}}.dump()},
                           {"times", 1}});
    reply = oauth_start("yandex");
    EXPECT_EQ(body_of(reply)["error"], "Сервер вернул неверный адрес входа.") << address;
  }
  // A 500 from the start endpoint gets the connection message.
  rig_->standin->script({{"method", "POST"},
                         {"path", "/api/oauth/desktop/start"},
                         {"status", 500},
                         {"body", "oops"},
                         {"times", 1}});
  reply = oauth_start("yandex");
  EXPECT_EQ(body_of(reply)["error"], "Не удалось начать вход. Проверьте подключение к интернету.");
}

}  // namespace
}  // namespace orvik
