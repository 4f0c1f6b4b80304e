#pragma once

#include <string>

#include "catalog/Records.h"

class ImapClient;

// Connects a session and signs it in as the account says: with its password, or with the
// access token its token command prints (a tool of the user's own that keeps OAuth2 tokens
// fresh, run again for every sign-in, as mail programs that take such a command do).
class AccountSignIn {
 public:
  // False with the session's error set; a token command that gives no token is kNoToken. A
  // token the server refuses is asked for once more, on a new session.
  static bool Open(ImapClient& client, const AccountInfo& account);
  // Runs `command` with /bin/sh and gives the first line it prints, trimmed. False, with `why`,
  // when it cannot be run, fails, prints nothing, or takes longer than kCommandSeconds.
  static bool RunTokenCommand(const std::string& command, std::string& token, std::string& why);

  static constexpr int kCommandSeconds = 60;
  static constexpr size_t kMaxOutput = 64 * 1024;
};
