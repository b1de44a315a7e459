#include "account/external_sign_in.hpp"

#include <gtest/gtest.h>

namespace orvik::account {
namespace {

// The expected challenge was made apart from the program:
//   printf %s VERIFIER | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '='
TEST(PkceTest, ChallengeOfAKnownVerifier) {
  EXPECT_EQ(pkce_challenge("dBjjJ9-aZjQ1aqHhUe7E3DFz8J7gsM9pQA_0fLFBGvM"),
            "P__ZSqdD3d3E104Ro2EYg9OEiyV1zhcXRznhmfIpicU");
}

}  // namespace
}  // namespace orvik::account
