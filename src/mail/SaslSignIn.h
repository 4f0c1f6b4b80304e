#pragma once

#include <string>

// How a session signs in, and the SASL messages of each way (RFC 4616 PLAIN, RFC 7628
// OAUTHBEARER, and XOAUTH2 as Google and Microsoft define it). The messages go on the wire in
// base64; the secret is the password or the OAuth2 access token.
class SaslSignIn {
 public:
  enum class Method {
    kPassword,     // AUTHENTICATE PLAIN where the server offers it, LOGIN otherwise
    kPlain,        // AUTHENTICATE PLAIN only
    kLogin,        // LOGIN only
    kXoauth2,      // AUTHENTICATE XOAUTH2 with an access token
    kOauthBearer,  // AUTHENTICATE OAUTHBEARER with an access token
  };

  // The method's name as the command line and the catalog write it ("password", "plain",
  // "login", "xoauth2", "oauthbearer"); false for another name.
  static bool Parse(const std::string& name, Method& method);
  static const char* Name(Method method);
  static bool UsesToken(Method method) {
    return method == Method::kXoauth2 || method == Method::kOauthBearer;
  }
  // The SASL mechanism's name in AUTHENTICATE.
  static const char* Mechanism(Method method);

  // The client's first message, base64 encoded.
  static std::string InitialResponse(Method method, const std::string& user,
                                     const std::string& secret, const std::string& host, int port);
  // What the client sends after a token method's error challenge: the server then ends the
  // exchange with its NO.
  static std::string ErrorReply(Method method);
  // The reason a token method's error challenge gives (its JSON "status" and the like), in one
  // line; "" when the challenge carries none.
  static std::string ChallengeReason(const std::string& challenge);
};
