#include "engine/AccountSignIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "engine/OAuthTokens.h"
#include "mail/ImapClient.h"

extern char** environ;

namespace {

std::string FirstLine(const std::string& output) {
  const size_t end = output.find_first_of("\r\n");
  std::string line = output.substr(0, end);
  const size_t first = line.find_first_not_of(" \t");
  const size_t last = line.find_last_not_of(" \t");
  return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

// Takes what the command prints until its first line is whole or the output closes; false when
// the output closed (nothing more will come).
bool ReadSome(int fd, std::string& output, int wait_ms) {
  struct pollfd ready {
    fd, POLLIN, 0
  };
  const int polled = poll(&ready, 1, wait_ms);
  if (polled <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  if (output.size() < AccountSignIn::kMaxOutput) output.append(buffer, static_cast<size_t>(n));
  return true;
}

// The command's shell in a process group of its own, so that the whole of it can be ended.
pid_t Spawn(const std::string& command, int out_fd, std::string& why) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/bin/sh", &actions, &attributes,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned == 0) return child;
  why = std::string("cannot run /bin/sh: ") + strerror(spawned);
  return -1;
}

}  // namespace

bool AccountSignIn::RunTokenCommand(const std::string& command, std::string& token,
                                    std::string& why, int seconds) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    why = strerror(errno);
    return false;
  }
  FileDescriptor read_end(ends[0]), write_end(ends[1]);
  const pid_t child = Spawn(command, write_end.get(), why);
  write_end.Close();
  if (child < 0) return false;
  // The token is the first line as soon as it is whole; the command's own end gives its
  // status. A helper it leaves behind holding the output is no reason to wait.
  // A command still running kLineGraceMs after its line gives the line; its status then is
  // not waited for.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string output;
  bool open = true, ended = false, line = false;
  int status = 0;
  while (!ended && std::chrono::steady_clock::now() < until) {
    if (open && !line) {
      open = ReadSome(read_end.get(), output, 20);
      line = output.find_first_of("\r\n") != std::string::npos;
      if (line)
        until = std::min(
            until, std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineGraceMs));
    } else {
      struct pollfd none {};
      poll(&none, 0, 20);
    }
    const pid_t done = waitpid(child, &status, WNOHANG);
    ended = done == child || (done < 0 && errno != EINTR);
  }
  if (ended && open) ReadSome(read_end.get(), output, 0);  // printed just before the end
  if (!ended) {
    kill(-child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (line) status = 0;
  }
  token = FirstLine(output);
  if (!ended && !line)
    why = "it took longer than " + std::to_string(seconds) + " s";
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
