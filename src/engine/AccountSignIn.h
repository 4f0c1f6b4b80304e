#pragma once

#include <string>

#include "catalog/Records.h"
#include "mail/NetError.h"

class ImapClient;
class OAuthTokens;

// Connects a session and signs it in as the account says: with its password, with the access
// token its token command prints (a tool of the user's own that keeps OAuth2 tokens fresh, run
// again for every sign-in, as mail programs that take such a command do), or with the access
// token its own OAuth2 grant gives (`tokens`).
class AccountSignIn {
 public:
  // False with the session's error set; no token to be had is kNoToken, a revoked grant
  // kSignInAgain. A token the server refuses is asked for once more (the grant's refreshed),
  // on a new session.
  static bool Open(ImapClient& client, const AccountInfo& account, OAuthTokens* tokens = nullptr);
  // Runs `command` with /bin/sh and gives the first line it prints, trimmed. False, with `why`,
  // when it cannot be run, fails, prints nothing, or takes longer than `seconds` (then its whole
  // process group is killed).
  static bool RunTokenCommand(const std::string& command, std::string& token, std::string& why,
                              int seconds = kCommandSeconds);

  static constexpr int kCommandSeconds = 60;
  static constexpr int kLineGraceMs = 2000;
  static constexpr size_t kMaxOutput = 64 * 1024;

 private:
  static NetError FetchToken(const AccountInfo& account, OAuthTokens* tokens, bool refused,
                             std::string& token);
};
