#include "engine/AccountSignIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "engine/OAuthTokens.h"
#include "mail/ImapClient.h"

extern char** environ;

namespace {

// Reads what the child prints until it closes its end or the time is up.
bool ReadOutput(int fd, std::string& output, std::chrono::steady_clock::time_point until) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd ready {
      fd, POLLIN, 0
    };
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    if (output.size() < AccountSignIn::kMaxOutput) output.append(buffer, static_cast<size_t>(n));
  }
}

std::string FirstLine(const std::string& output) {
  const size_t end = output.find_first_of("\r\n");
  std::string line = output.substr(0, end);
  const size_t first = line.find_first_not_of(" \t");
  const size_t last = line.find_last_not_of(" \t");
  return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

}  // namespace

bool AccountSignIn::RunTokenCommand(const std::string& command, std::string& token,
                                    std::string& why) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    why = strerror(errno);
    return false;
  }
  FileDescriptor read_end(ends[0]), write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.Close();
  if (spawned != 0) {
    why = std::string("cannot run /bin/sh: ") + strerror(spawned);
    return false;
  }
  std::string output;
  const bool ended =
      ReadOutput(read_end.get(), output,
                 std::chrono::steady_clock::now() + std::chrono::seconds(kCommandSeconds));
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  token = FirstLine(output);
  if (!ended)
    why = "it took longer than " + std::to_string(kCommandSeconds) + " s";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    why = "it ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  else if (token.empty())
    why = "it printed no token";
  else
    return true;
  token.clear();
  return false;
}

NetError AccountSignIn::FetchToken(const AccountInfo& account, OAuthTokens* tokens, bool refused,
                                   std::string& token) {
  if (!account.token_command.empty() || tokens == nullptr) {
    std::string why = "the account has neither a token command nor an OAuth2 sign-in";
    if (!account.token_command.empty() && RunTokenCommand(account.token_command, token, why))
      return NetError::kNone;
    VLOG(LOG_ERROR, "%s: the token command gave no access token: %s", account.user.c_str(),
         why.c_str());
    return NetError::kNoToken;
  }
  return tokens->Token(refused, token);
}

bool AccountSignIn::Open(ImapClient& client, const AccountInfo& account, OAuthTokens* tokens) {
  SaslSignIn::Method method = SaslSignIn::Method::kPassword;
  if (!SaslSignIn::Parse(account.sign_in, method)) {
    VLOG(LOG_ERROR, "%s: unknown sign-in method %s", account.user.c_str(), account.sign_in.c_str());
    client.Fail(NetError::kLoginRefused);
    return false;
  }
  client.sign_in = method;
  if (!SaslSignIn::UsesToken(method))
    return client.Connect(account.host, account.port, account.ssl_flag != 0) &&
           client.Login(account.user, account.pwd);
  // A token may expire between the command and the sign-in, or be revoked before its time: a
  // refused one is asked for anew once, on a new session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string token;
    const NetError got = FetchToken(account, tokens, attempt > 0, token);
    if (got != NetError::kNone) {
      client.Close();
      client.Fail(got);
      return false;
    }
    if (client.Connect(account.host, account.port, account.ssl_flag != 0) &&
        client.Login(account.user, token))
      return true;
    if (client.error() != NetError::kAuthFailed) return false;
    client.Close();
  }
  return false;
}
