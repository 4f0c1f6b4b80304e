#pragma once

#include <string>

// What a server's refusal says about going on: providers answer too many requests, too many
// bytes or too many sessions with words of their own ("[THROTTLED]", Gmail's "[OVERQUOTA]
// Account exceeded command or bandwidth limits", Microsoft's "Request is throttled. Suggested
// Backoff Time: N milliseconds", "BYE Session expired", Dovecot's "Maximum number of
// connections"). Such an answer asks for a pause, not a failure of what was being done.
struct ServerPause {
  bool asked = false;
  long long ms = 0;                // the pause the server named; 0: ours to choose
  bool too_many_sessions = false;  // the account has more sessions than the server allows

  // Reads a tagged NO or BAD, or an untagged BYE, as the server sent it.
  static ServerPause Read(const std::string& answer);
};
