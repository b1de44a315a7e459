/*
 * Exercises the signing-job checks through signing_result, using a fake certificate store that
 * records each sign call's kind, size and detached flag. A table test varies the login, allowed
 * organisations, announced list and a store failure. Fixture tests without a login or list cover
 * failure bodies and a binary job. They also check jobs read from raw text by read_job_answer,
 * whose result must equal that of the same text parsed as a tree.
 */
#include "signer/signing_job.hpp"

#include <gtest/gtest.h>

#include "certificates/certificate_provider.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "fakes/fake_certificate_store.hpp"

namespace orvik::signer {
namespace {

using nlohmann::json;

constexpr std::string_view kLoginThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view kOtherThumbprint = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The two entries have different inns, so an allowed list can admit one thumbprint and refuse the
// other.
json announced() {
  return json::array({
      {{"thumbprint", kLoginThumbprint}, {"inn", "7700000001"}},
      {{"thumbprint", kOtherThumbprint}, {"inn", "7700000002"}},
  });
}

// No "encoding" and detached false: a UTF-8 text job whose 32-character lower-case id passes the
// id check.
json text_job(std::string_view thumbprint) {
  return {{"type", "sign"},
          {"id", "0123456789abcdef0123456789abcdef"},
          {"data", "привет"},
          {"detached", false},
          {"thumbprint", thumbprint}};
}

// What a job is checked against beyond its own members: the login (none without a certificate
// session), the allowed organisations and the store's answer.
TEST(SigningJobTest, LoginAllowedOrganisationsAndTheStoreDecide) {
  struct Case {
    std::string name;
    json job;
    std::optional<std::string> login;
    config::AllowedOrganisations allowed;
    std::optional<platform::ComError> store_error;
    // Empty means the job must be signed.
    std::string expected_error;  // empty: signed
  };
  // Names only the inn announced with kLoginThumbprint.
  const std::set<std::string> first_only{"7700000001"};
  // The lower-case case passes because the job thumbprint is upper-cased; an empty login refuses
  // every thumbprint; a nullopt login admits any announced one.
  const Case cases[] = {
      {"login certificate, lower case", text_job(to_lower_ascii(kLoginThumbprint)),
       std::string(kLoginThumbprint), std::nullopt, std::nullopt, ""},
      {"announced but not the login certificate", text_job(kOtherThumbprint),
       std::string(kLoginThumbprint), std::nullopt, std::nullopt, std::string(kNotLoginCertificate)},
      {"logged out", text_job(kLoginThumbprint), std::string(), std::nullopt, std::nullopt,
       std::string(kNotLoginCertificate)},
      {"API token: any announced certificate", text_job(kOtherThumbprint), std::nullopt,
       std::nullopt, std::nullopt, ""},
      {"organisation allowed", text_job(kLoginThumbprint), std::nullopt, first_only, std::nullopt,
       ""},
      {"organisation not allowed", text_job(kOtherThumbprint), std::nullopt, first_only,
       std::nullopt, std::string(kNotAllowedHere)},
      {"not announced", text_job("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), std::nullopt,
       std::nullopt, std::nullopt, std::string(kNotAllowedHere)},
      {"the store refuses", text_job(kLoginThumbprint), std::string(kLoginThumbprint),
       std::nullopt, platform::ComError{std::string(platform::kNoPrivateKey), std::nullopt, ""},
       std::string(platform::kNoPrivateKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so sign_calls counts only that case's calls.
    testing::FakeCertificateStore store;
    if (c.store_error) store.set_signature(std::unexpected(*c.store_error));
    const certificates::CertificateProvider certificates(store);
    const json list = announced();
    const JobChecks checks{.allowed = c.allowed, .login_thumbprint = c.login, .announced = list};

    const json body = signing_result(c.job, checks, certificates, "session-1");
    EXPECT_EQ(body["session"], "session-1");
    EXPECT_EQ(body["id"], c.job["id"]);
    if (c.expected_error.empty()) {
      // A text result carries no "encoding" or "data_sha256", only id, signature and session.
      EXPECT_EQ(body, (json{{"id", c.job["id"]}, {"signature", "c2lnbmF0dXJl"}, {"session", "session-1"}}));
      ASSERT_EQ(store.sign_calls().size(), 1U);
      EXPECT_EQ(store.sign_calls()[0].kind, "text");
      EXPECT_EQ(store.sign_calls()[0].size, 12U);  // the UTF-8 bytes of "привет"
      EXPECT_FALSE(store.sign_calls()[0].detached);
    } else {
      EXPECT_EQ(body["error"], c.expected_error);
      // The store is reached only when every check passed, which here is just the store-refusal
      // case.
      EXPECT_EQ(store.sign_calls().size(), c.store_error ? 1U : 0U);
    }
  }
}

// A store that signs everything, the announced list above, no login and no allowed list.
class SigningJobWithoutLoginTest : public ::testing::Test {
 protected:
  testing::FakeCertificateStore store;
  const certificates::CertificateProvider certificates{store};
  const json list = announced();
  // An empty allowed list together with a nullopt login skips both checks.
  const config::AllowedOrganisations none;
  const std::optional<std::string> no_login;
  const JobChecks checks{.allowed = none, .login_thumbprint = no_login, .announced = list};
};

TEST_F(SigningJobWithoutLoginTest, AFailureBodyRepeatsTheIdAsReceived) {

  json numbered = text_job(kLoginThumbprint);
  // A failed id check still repeats the id as the number 7, not as a string.
  numbered["id"] = 7;
  EXPECT_EQ(signing_result(numbered, checks, certificates, "s"),
            (json{{"id", 7}, {"error", kBadJobId}, {"session", "s"}}));
  json without_id = text_job(kLoginThumbprint);
  without_id.erase("id");
  EXPECT_EQ(signing_result(without_id, checks, certificates, "s"),
            (json{{"id", nullptr}, {"error", kBadJobId}, {"session", "s"}}));
  // Neither refused job reaches the store.
  EXPECT_TRUE(store.sign_calls().empty());
}

TEST_F(SigningJobWithoutLoginTest, ABinaryJobSignsTheDecodedBytesAndRepeatsItsHash) {
  // byte_length 5 and this hash describe the decoded document; both come back unchanged in the
  // result.
  const std::string hash = sha256_hex("hello");
  const json job{{"type", "sign"},         {"id", "0123456789abcdef0123456789abcdef"},
                 {"encoding", "base64"},   {"data", "aGVsbG8="},
                 {"detached", true},       {"byte_length", 5},
                 {"data_sha256", hash},    {"thumbprint", kLoginThumbprint}};

  EXPECT_EQ(signing_result(job, checks, certificates, "s"),
            (json{{"id", job["id"]},
                  {"signature", "c2lnbmF0dXJl"},
                  {"session", "s"},
                  {"encoding", "base64"},
                  {"data_sha256", hash}}));
  ASSERT_EQ(store.sign_calls().size(), 1U);
  EXPECT_EQ(store.sign_calls()[0].kind, "binary");
  EXPECT_EQ(store.sign_calls()[0].size, 5U);
  EXPECT_TRUE(store.sign_calls()[0].detached);
}

// A job read from its text as the signer reads it is checked as its tree is: the last member of a
// name counts, and the document is the top-level "data" string alone. Each job's result is also
// the one its tree gets.
TEST_F(SigningJobWithoutLoginTest, AJobReadFromItsTextIsCheckedAsItsTree) {
  // 300 bytes divide by 3, so the base64 text has 400 characters and no padding.
  const std::string bytes(300, '\xFF');
  const std::string data = base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));  // "////..."
  std::string escaped;  // each "/" written "\/", as some encoders do
  for (const char c : data) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // Holds every member but byte_length and data, so each case can choose those.
  const std::string head = R"({"type": "sign", "id": "0123456789abcdef0123456789abcdef", )"
                           R"("detached": true, "encoding": "base64", "thumbprint": ")" +
                           std::string(kLoginThumbprint) + R"(", "data_sha256": ")" +
                           sha256_hex(bytes) + R"(", )";
  const std::string length = R"("byte_length": 300, )";
  const std::string document = R"("data": ")" + data + R"(")";
  std::string cyrillic;
  // Each "ё" takes 2 UTF-8 bytes, so this document is 400 bytes; its size is checked at the end.
  for (int i = 0; i < 200; ++i) cyrillic += "ё";
  struct Case {
    std::string name;
    std::string text;
    std::string_view error;  // empty: signed
  };
  // With a repeated member the last one counts, as in the parsed tree. A byte_length of 2^64 or
  // 1e30 is not a 64-bit integer and fails the length check.
  const std::vector<Case> cases = {
      {"the document", head + length + document + "}", ""},
      {"the document with escaped slashes", head + length + R"("data": ")" + escaped + R"("})", ""},
      {"data repeated, a number last", head + length + document + R"(, "data": 5})", kBadJobShape},
      {"data repeated, the document last", head + length + R"("data": 5, )" + document + "}", ""},
      {"data an object holding the document", head + length + R"("data": {)" + document + "}}",
       kBadJobShape},
      {"data an array", head + length + R"("data": [")" + data + R"("]})", kBadJobShape},
      {"the document below the top level", head + length + R"("job": {)" + document + "}}",
       kBadJobShape},
      {"byte_length beyond 64 bits",
       head + R"("byte_length": 18446744073709551616, )" + document + "}", kBadLengthOrHash},
      {"byte_length 1e30", head + R"("byte_length": 1e30, )" + document + "}", kBadLengthOrHash},
      {"byte_length repeated, the right one last",
       head + R"("byte_length": 1, "byte_length": 300, )" + document + "}", ""},
      {"id repeated, a number last", head + length + document + R"(, "id": 7})", kBadJobId},
      {"a text document",
       R"({"type": "sign", "id": "0123456789abcdef0123456789abcdef", )"
       R"("detached": false, "thumbprint": ")" +
           std::string(kLoginThumbprint) + R"(", "data": ")" + cyrillic + R"("})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_job_answer(c.text);
    // Every text must be readable, including those whose jobs are later refused.
    ASSERT_TRUE(read);
    const json body = signing_result(std::move(*read), checks, certificates, "s");
    // The streaming read and the parsed tree must give the same body.
    EXPECT_EQ(body, signing_result(json::parse(c.text), checks, certificates, "s"));
    if (c.error.empty()) {
      EXPECT_TRUE(body.contains("signature")) << body.dump();
    } else {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  const auto& calls = store.sign_calls();
  ASSERT_FALSE(calls.empty());
  // The first signed case is the 300-byte binary document; the last is the 400-byte Cyrillic text.
  EXPECT_EQ(calls.front().size, 300U);
  EXPECT_EQ(calls.back().size, cyrillic.size());
}

}  // namespace
}  // namespace orvik::signer
