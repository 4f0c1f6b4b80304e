#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "engine/AccountSignIn.h"
#include "support/TempHome.h"

namespace {

// True once `pid` has left (or lingers only as a zombie nobody reaps in this container).
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t state = line.rfind(") ");
    if (state != std::string::npos && line[state + 2] == 'Z') return true;
    struct timespec pause {
      0, 10 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);  // the kill is the kernel's to finish
  }
  return false;
}

// The token is the command's first line as soon as it is whole: a helper left behind holding the
// output keeps no one waiting; a command that hangs is ended with everything it started.
TEST(AccountSignInTest, TokenCommandsEndWhole) {
  struct Case {
    const char* name;
    const char* command;
    bool ok;
    const char* token;
    const char* why;
  };
  const Case cases[] = {
      {"plain", "echo '  tok-1 '", true, "tok-1", ""},
      {"helper left holding the output", "echo tok-2; sleep 30 2>/dev/null & exit 0", true, "tok-2",
       ""},
      {"still running after its line", "echo tok-3; sleep 30", true, "tok-3", ""},
      {"fails after its line", "echo tok-4; exit 3", false, "", "it ended with status 3"},
      {"no line", "printf ''", false, "", "it printed no token"},
      {"token without a line end", "printf tok-5", true, "tok-5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token, why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AccountSignIn::RunTokenCommand(c.command, token, why, 20), c.ok) << why;
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(why, c.why);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "waited for the helper, not for the line";
  }
}

TEST(AccountSignInTest, AHangingCommandIsKilledWithItsChildren) {
  TempHome home;
  const std::string pids = home.Path("pids");
  std::string token, why;
  EXPECT_FALSE(AccountSignIn::RunTokenCommand("sleep 300 & echo $! > " + pids + "; sleep 300",
                                              token, why, 1));
  EXPECT_EQ(why, "it took longer than 1 s");
  std::ifstream file(pids);
  pid_t helper = 0;
  ASSERT_TRUE(file >> helper);
  EXPECT_TRUE(Gone(helper)) << "the command's own child lives on";
}

}  // namespace
