#include <gtest/gtest.h>

#include "mail/ServerPause.h"

// The providers' ways of saying "slow down", told apart from refusals that fail a file.
TEST(ServerPauseTest, ProvidersAnswers) {
  struct Case {
    const char* answer;
    bool asked;
    long long ms;
    bool too_many_sessions;
  };
  const Case cases[] = {
      {"A0003 NO [THROTTLED] Too many requests", true, 0, false},
      {"A0003 NO [UNAVAILABLE] Server busy, try later", true, 0, false},
      {"A0003 NO [OVERQUOTA] Account exceeded command or bandwidth limits. http://x", true, 0,
       false},
      {"A0003 NO Request is throttled. Suggested Backoff Time: 1500 milliseconds", true, 1500,
       false},
      {"A0003 NO Suggested Backoff Time: 99999999999999 milliseconds", true, 86400000, false},
      {"* BYE Session expired, please login again.", true, 0, false},
      {"* BYE Maximum number of connections from user+IP exceeded "
       "(mail_max_userip_connections=3)",
       true, 0, true},
      {"A0001 NO [LIMIT] Too many simultaneous connections. (Failure)", true, 0, true},
      // Refusals of the message itself, and ordinary failures: no pause.
      {"A0003 NO [OVERQUOTA] Quota exceeded (mailbox for user is full)", false, 0, false},
      {"A0003 NO [TOOBIG] Message too large", false, 0, false},
      {"A0003 NO [LIMIT] Message size exceeds limit", false, 0, false},
      {"A0003 NO [AUTHENTICATIONFAILED] Invalid credentials", false, 0, false},
      {"* BYE Logging out", false, 0, false},
      // Words inside another code's answer or a message's text are not a pause.
      {"A0003 NO [TRYCREATE] [THROTTLED] mailbox missing", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const ServerPause pause = ServerPause::Read(c.answer);
    EXPECT_EQ(pause.asked, c.asked);
    EXPECT_EQ(pause.ms, c.ms);
    EXPECT_EQ(pause.too_many_sessions, c.too_many_sessions);
  }
}
