#pragma once

// The control API of sign-in, beside the request log and scripts (loopback only, never logged):
//   GET  /__standin/oauth/authorize?{query of an authorize_url}[&standin_deny=1]
//        the provider's page: 303 to the program's callback with a fresh code (or
//        error=access_denied), the address also as the text body
//   POST /__standin/oauth/authorize {"authorize_url", "deny"?} -> {"redirect"}
//   GET  /__standin/tokens                  every issued token with its grant
//   POST /__standin/tokens/expire {"token"?, "in_seconds"} -> {"changed"}; without "token", all
//   GET, POST, DELETE /__standin/sign-in/rules     see SignInPolicy::change_rules
//   POST, DELETE /__standin/sign-in/refusals       see SignInPolicy::add_refusal
//   GET, DELETE /__standin/sign-in/counts          login and external sign-in exchanges

namespace orvik::standin {

class DesktopOauth;
class Dispatcher;
class SignInPolicy;
class TokenBook;

// Everything given must outlive the routes.
void add_sign_in_control_routes(Dispatcher& dispatcher, DesktopOauth& oauth, TokenBook& tokens,
                                SignInPolicy& policy);

}  // namespace orvik::standin
