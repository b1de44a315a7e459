/*
 * Table-driven check that each backend failure maps to the expected user message and that the code
 * always stays empty.
 */
#include "backend/login_post.hpp"

#include <gtest/gtest.h>

namespace orvik::backend {
namespace {

using namespace login_messages;

TEST(LoginPostTest, FailureMapping) {
  const struct {
    BackendError error;
    std::string_view message;
  } cases[] = {
      {BackendError::transport("Connection refused"), kServer},
      {BackendError::invalid(std::string(http::kAnswerTooLarge)), kVerify},
      {BackendError::invalid(std::string(http::kAnswerNotJson)), kVerify},
      {BackendError::http_status(401, ""), kUnauthorized},
      {BackendError::http_status(403, "{}"), kForbidden},
      {BackendError::http_status(429, ""), kTooManyAttempts},
      {BackendError::http_status(503, "<html>"), kUnavailable},
      {BackendError::http_status(500, ""), kOther},
      {BackendError::http_status(302, ""), kOther},
      {BackendError::http_status(401, R"({"code":"participant_not_found"})"), kParticipantNotFound},
      {BackendError::http_status(403, R"({"code":"participant_not_found"})"), kParticipantNotFound},
      {BackendError::http_status(404, R"({"code":"participant_not_found"})"), kOther},
      {BackendError::http_status(403, R"({"code":"delegation_invalid","error":"x"})"),
       kDelegationInvalid},
      {BackendError::http_status(401, R"({"code":"delegation_invalid"})"), kUnauthorized},
      {BackendError::http_status(400, R"({"code":"contour_not_allowed"})"), kContourNotAllowed},
      {BackendError::http_status(403, R"({"code":"contour_not_allowed"})"), kForbidden},
      {BackendError::http_status(400, R"({"error":"bad"})"), kOther},
      {BackendError::http_status(400, R"(["contour_not_allowed"])"), kOther},
      {BackendError::http_status(403, R"({"code":["delegation_invalid"]})"), kForbidden},
  };
  for (const auto& c : cases) {
    const LoginError error = login_error_for(c.error);
    // Printing the error text and body identifies which case failed.
    EXPECT_EQ(error.message, c.message) << c.error.text() << " " << c.error.body;
    EXPECT_EQ(error.code, "") << c.error.text() << " " << c.error.body;
  }
}

}  // namespace
}  // namespace orvik::backend
