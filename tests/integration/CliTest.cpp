// velquor-cli end to end, as a user runs it, against the Dovecot fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/Base64.h"
#include "app/FileDescriptor.h"
#include "app/ProgramHome.h"
#include "catalog/CatalogStore.h"
#include "catalog/SqlDatabase.h"
#include "catalog/SqlQuery.h"
#include "cli/CliFormat.h"
#include "engine/DownloadWorker.h"
#include "engine/KeyMessage.h"
#include "engine/OAuthTokens.h"
#include "engine/SyncEngine.h"
#include "engine/TableSync.h"
#include "engine/WorkerLock.h"
#include "mail/ImapClient.h"
#include "mail/NetError.h"
#include "message/Md5Digest.h"
#include "message/TextCodec.h"
#include "support/ByteProxy.h"
#include "support/DovecotServer.h"
#include "support/EngineHarness.h"
#include "support/HttpTestServer.h"
#include "support/ScriptedServer.h"
#include "support/TempHome.h"

// Runs the built command-line program as a child process against a local mail server and checks
// what a user can observe: exit code, printed text, files on disk and messages left in the
// mailbox. The fixture gives a test its server and a temporary directory in which short names such
// as "a" and "b" are separate program homes; two homes with the same user share one mailbox. Tests
// run a command to its end with RunCli, or use StartCli and WaitExit when they must act while it
// runs. Several change the catalog or the mailbox themselves between two commands, so the order of
// those steps is part of the test. The children inherit `environ`, so a variable set with setenv
// reaches them until it is unset.
extern char** environ;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Callers that want one hit per line pass text that cannot overlap itself.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// `code` stays -1 when the program could not be started and is also -1 when a signal ended it. The
// tests expect 0, 1, 2, 130 or 143, so neither case can pass for an ordinary exit.
struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Builds the path from the running test binary instead of the current directory, so the tests can
// be started from anywhere. With the binary at /b/tests/t and "../src/cli/x" the result is
// /b/tests/../src/cli/x. readlink writes no terminating zero, which is why the string is built
// from the returned length; a failed call counts as length 0.
std::string ProgramBeside(const std::string& relative) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, static_cast<size_t>(n > 0 ? n : 0));
  return dir.substr(0, dir.rfind('/')) + "/" + relative;
}

// Takes over the descriptor: it reads to the end of the data and closes it. On a pipe the end
// comes when the last write end is closed, so a caller must first close its own copy of that end
// or this waits for ever.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs velquor-cli with the arguments and the text on standard input; `bound`: as a user whom
// file modes bind (root without its right to pass them), so that an unreadable file is one.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = "",
                 bool bound = false) {
  std::string cli = ProgramBeside("../src/cli/velquor-cli");
  std::vector<std::string> wrapped = args;
  if (bound && geteuid() == 0) {
    wrapped.insert(wrapped.begin(),
                   {"--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all", cli});
    cli = "/usr/bin/setpriv";
  }
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The program keeps only its standard streams: one that goes on in the background must not
  // hold the pipes' other copies open.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv = {const_cast<char*>(cli.c_str())};
  for (const std::string& arg : wrapped) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  CliResult result;
  if (spawned != 0) return result;
  if (write(in[1], input.data(), input.size()) < 0) result.err = "stdin not written";
  close(in[1]);
  result.out = ReadAll(out[0]);
  result.err += ReadAll(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs velquor-cli on a terminal of its own (standard output and error); what the terminal
// received comes in `out`.
CliResult RunOnTerminal(const std::vector<std::string>& args, const std::string& typed = "") {
  CliResult result;
  int terminal = -1, child_side = -1;
  // openpty gives two linked ends: the program works on `child_side` as on a real terminal, and
  // the test reads and types at `terminal`.
  if (openpty(&terminal, &child_side, nullptr, nullptr, nullptr) != 0) return result;
  const std::string cli = ProgramBeside("../src/cli/velquor-cli");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With `typed`, the terminal is standard input too and the lines are typed at it.
  if (typed.empty())
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, child_side, 0);
  // Output and error share the one terminal, so their texts arrive mixed in `out` in the order
  // they were written, and `err` of the result stays empty.
  posix_spawn_file_actions_adddup2(&actions, child_side, 1);
  posix_spawn_file_actions_adddup2(&actions, child_side, 2);
  posix_spawn_file_actions_addclose(&actions, terminal);
  std::vector<char*> argv = {const_cast<char*>(cli.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy has to go, since the read loop ends once the last holder of this side has
  // closed it. Left open here, the loop would still wait after the program has exited.
  close(child_side);
  if (spawned != 0) {
    close(terminal);
    return result;
  }
  // The lines are typed in one go, before the program has asked for them; the terminal keeps them
  // and hands them out line by line. A call with "x\ny\ny\n" thus answers three prompts in turn.
  if (!typed.empty() && write(terminal, typed.data(), typed.size()) < 0) result.code = -1;
  char buffer[4096];
  ssize_t n;
  while ((n = read(terminal, buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<size_t>(n));
  close(terminal);  // the read ends with EIO once the program has gone
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Starts velquor-cli without waiting for it; its standard error goes to `err_path`, its
// standard output to `out_path` (when given).
pid_t StartCli(const std::vector<std::string>& args, const std::string& err_path,
               const std::string& out_path = "/dev/null") {
  // Standard input is /dev/null, so a command that wants an answer finds the end of input and does
  // not hang. The two output files are emptied on opening, which lets a test read them while the
  // program is still writing without seeing text of an earlier run. The caller owns the process
  // and must reap it with WaitExit or waitpid.
  const std::string cli = ProgramBeside("../src/cli/velquor-cli");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> argv = {const_cast<char*>(cli.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A failed start is reported as -1, and callers assert that the id is above 0 before they use
  // it. That check matters, because kill(-1, signal) would signal each process the user may reach.
  if (posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the process; its exit code, or -1 when it did not end within `limit`.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  // The steady clock does not jump when the system time is set, so the limit holds. WNOHANG makes
  // waitpid return at once while the process lives, which turns the loop into a look every 20 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the limit the process is killed and then reaped, so it neither goes on working in the
  // temporary home nor stays as a zombie. The caller sees -1, the same value as for a process
  // ended by a signal.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The objects of a JSON array of flat objects (what ls --json writes), values as text; false
// when the text is not such an array.
bool ParseJsonList(const std::string& text, std::vector<std::map<std::string, std::string>>& list) {
  // `at` is the one reading position that the three helpers below share and move forward. Objects
  // are added to `list` as soon as each is complete, so after a false result the list may already
  // hold the earlier ones.
  size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  // Skips white space and then consumes the character only if it is the one asked for. After a
  // refusal the position stands at the character that did not fit, so a caller may try another
  // one, as the check for an empty array does.
  auto take = [&](char c) {
    skip();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // Appends to `out` without clearing it, so callers pass an empty string. Bytes outside escapes
  // are copied as they are, which keeps UTF-8 names whole.
  auto string = [&](std::string& out) {
    if (!take('"')) return false;
    for (; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] != '\\') {
        out += text[at];
        continue;
      }
      const char c = text[++at];
      if (c == 'u') {
        // `at` stands on the 'u', so the four hex digits begin one further on. Adding 4 leaves it
        // on the last digit, and the loop's own step moves past it.
        unsigned point = std::stoul(text.substr(at + 1, 4), nullptr, 16);
        at += 4;
        if (point < 0x80) {
          out += static_cast<char>(point);
        } else if (point < 0x800) {
          // The value is written as UTF-8, in two bytes below 0x800 and in three from there on.
          // 0xE9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
          out += static_cast<char>(0xC0 | point >> 6);
          out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
          // Three-byte form: 0x7167 gives E7 85 A7, from the top four bits (7), the middle six (5)
          // and the low six (0x27).
          out += static_cast<char>(0xE0 | point >> 12);
          out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
          out += static_cast<char>(0x80 | (point & 0x3F));
        }
      } else {
        // An escaped quote or backslash stands for itself; n and t are turned into the control
        // characters they name.
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      }
    }
    return take('"');
  };
  if (!take('[')) return false;
  // An empty array is a valid answer and leaves the list as it was. It is settled here because the
  // loop below demands at least one object.
  if (take(']')) return true;
  do {
    if (!take('{')) return false;
    std::map<std::string, std::string> object;
    do {
      std::string key, value;
      if (!string(key) || !take(':')) return false;
      skip();
      if (at < text.size() && text[at] == '"') {
        if (!string(value)) return false;
      } else {
        // A bare value is taken as a run of digits and minus signs and kept as text, so sizes
        // beyond 32 bits are compared without conversion. Words such as true or null leave the
        // value empty and make the whole parse fail.
        while (at < text.size() &&
               (isdigit(static_cast<unsigned char>(text[at])) || text[at] == '-'))
          value += text[at++];
        if (value.empty()) return false;
      }
      object[key] = value;
    } while (take(','));
    if (!take('}')) return false;
    list.push_back(object);
  } while (take(','));
  // Something other than white space after the closing bracket makes the result false, so stray
  // text printed behind the JSON is noticed.
  return take(']') && (skip(), at == text.size());
}

// Gives the modification time in whole seconds, the precision the tests set and compare. A missing
// file gives -1, which matches none of the times used.
time_t TimeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mtime : -1;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure here makes googletest skip the test body, so a server that did not load
    // shows as one clear message instead of many failed commands.
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  // Puts the option in front of the command. The same short name leads to the same directory
  // throughout a test, so accounts, queues and listings carry over from one run to the next, and a
  // new name is an installation that knows nothing yet.
  std::vector<std::string> In(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", temp_.Path(home)});
    return args;
  }

  // `port` 0 is the server's; another one is a relay in front of it.
  CliResult AddAccount(const std::string& home, const std::string& user,
                       const std::string& password = "secret\n", int port = 0) {
    return RunCli(In(home, {"account", "add", user, "localhost",
                            std::to_string(port != 0 ? port : server_.plain_port), "--part-size",
                            "1", "--password-stdin"}),
                  password);
  }

  // The account of `user` in home "h", and an empty folder to mount its disk at.
  void MountPointFor(const std::string& user, std::string& mountpoint) {
    ASSERT_EQ(AddAccount("h", user).code, 0);
    mountpoint = temp_.Path("mnt");
    std::filesystem::create_directories(mountpoint);
  }

  DovecotServer server_;
  TempHome temp_;
};

// Three ways for a login to fail must each give exit 1 and their own reason, and the account list
// afterwards shows that none of them left an account behind. Exit 1 stands for an operation that
// failed, exit 2 for a command line that was not accepted.
TEST_F(CliTest, WrongPasswordOrServerStoresNothing) {
  const std::string user = DovecotServer::User(60);
  CliResult wrong = AddAccount("h", user, "not-the-password\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("cannot log in to localhost:" + std::to_string(server_.plain_port) +
                           " as " + user + ": " + NetErrorEnglish(NetError::kAuthFailed)),
            std::string::npos)
      << wrong.err;
  // Port 1 has no listener on a test machine, so the connection is refused before any password is
  // sent.
  CliResult closed =
      RunCli(In("h", {"account", "add", user, "localhost", "1", "--password-stdin"}), "secret\n");
  EXPECT_EQ(closed.code, 1);
  EXPECT_NE(closed.err.find(NetErrorEnglish(NetError::kRefused)), std::string::npos);
  // The plain port offers no encryption. With --require-tls the command has to stop instead of
  // going on in the clear, even though the password is right.
  CliResult no_tls =
      RunCli(In("h", {"account", "add", user, "localhost", std::to_string(server_.plain_port),
                      "--require-tls", "--password-stdin"}),
             "secret\n");
  EXPECT_EQ(no_tls.code, 1);
  EXPECT_NE(no_tls.err.find(NetErrorEnglish(NetError::kTlsRequired)), std::string::npos);
  CliResult list = RunCli(In("h", {"account", "list"}));
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "") << "nothing was saved";
  // These are wrong as written: a port above 65535, a part size that is too large, an unknown
  // command and an unknown option. They must give 2 and not 1, which lets a script tell its own
  // mistake from a server's refusal.
  const std::vector<std::vector<std::string>> usage = {
      {"account", "add", user, "localhost", "70000", "--password-stdin"},
      {"account", "add", user, "localhost", "143", "--part-size", "2048", "--password-stdin"},
      {"frobnicate"},
      {"ls", "--no-such-option"},
  };
  for (const auto& args : usage) EXPECT_EQ(RunCli(In("h", args), "secret\n").code, 2);
}

// A refused sign-in shows the server's words and what the address's provider needs; a known
// provider's address needs no host; one that takes only OAuth2 says so before connecting.
TEST_F(CliTest, ProvidersNeedsAreTold) {
  // The script plays a server that expects this exact login line and refuses it with words of its
  // own. Finish returns an empty text when the conversation went as written, so the check on it
  // also proves that the program logged in just once and in this form.
  ScriptedServer server(
      {"S: * OK [CAPABILITY IMAP4rev1] ready", "C: A0001 login someone@163.com secret",
       "S: A0001 NO [AUTHENTICATIONFAILED] LOGIN Login error user suspended", "DRAIN 200"});
  CliResult refused = RunCli(In("p", {"account", "add", "someone@163.com", "127.0.0.1",
                                      std::to_string(server.port()), "--password-stdin"}),
                             "secret\n");
  EXPECT_EQ(server.Finish(), "");
  EXPECT_EQ(refused.code, 1);
  // The first text must come from the server's reply, the other two from the advice kept for the
  // provider of the address. Seeing them together shows that neither replaces the other.
  for (const char* said : {"the server said: NO [AUTHENTICATIONFAILED] LOGIN Login error",
                           "NetEase 163: switch IMAP on (Settings", "授权码"})
    EXPECT_NE(refused.err.find(said), std::string::npos) << said << "\n" << refused.err;
  CliResult oauth_only = RunCli(In("p", {"account", "add", "someone@outlook.com"}), "secret\n");
  EXPECT_EQ(oauth_only.code, 1);
  EXPECT_NE(oauth_only.err.find("Microsoft: Microsoft accounts refuse passwords"),
            std::string::npos)
      << oauth_only.err;
  // The missing token command is a mistake in the arguments, so it gives 2 before a connection
  // matters; port 1 would otherwise have led to exit 1.
  CliResult token_needed = RunCli(
      In("p", {"account", "add", "someone@example.com", "127.0.0.1", "1", "--auth", "xoauth2"}));
  EXPECT_EQ(token_needed.code, 2);
  EXPECT_NE(token_needed.err.find("--auth xoauth2 needs --token-command CMD"), std::string::npos)
      << token_needed.err;
  EXPECT_EQ(RunCli(In("p", {"account", "list"})).out, "") << "nothing was saved";
}

// --oauth with a device code, as on a machine without a browser: the page and the code are
// printed, the account is saved with the grant once the server took its token, and it has no
// password to change. Without a client id nothing starts.
TEST_F(CliTest, OAuthSignInWithADeviceCode) {
  const std::string user = DovecotServer::User(20);
  // Stands in for the provider: /device hands out the code pair, and other paths answer with a
  // token that the mail server accepts for this user. An interval of one second keeps the
  // program's polling short. The handler refers to `user`, which must therefore be declared before
  // the endpoint and outlive it.
  HttpTestServer endpoint([&](const HttpTestServer::Request& request) {
    if (request.path == "/device")
      return HttpTestServer::Answer{
          200,
          "{\"device_code\": \"dev-1\", \"user_code\": \"WXYZ-1234\", \"verification_uri\": "
          "\"https://microsoft.com/devicelogin\", \"expires_in\": 60, \"interval\": 1}"};
    return HttpTestServer::Answer{
        200, "{\"access_token\": \"" + DovecotServer::GoodToken(user) +
                 "\", \"refresh_token\": \"refresh-1\", \"expires_in\": 3600}"};
  });
  ASSERT_TRUE(endpoint.Start());
  const std::vector<std::string> add = {
      "account", "add",        user,       "127.0.0.1", std::to_string(server_.oauth_port),
      "--oauth", "--provider", "microsoft"};
  // The same arguments are run before an id is configured. Nothing may be saved by this attempt,
  // since the later run adds the same account in the same home.
  CliResult no_client = RunCli(In("o", add));
  EXPECT_EQ(no_client.code, 1);
  EXPECT_NE(no_client.err.find("no OAuth2 client id is set for microsoft"), std::string::npos)
      << no_client.err;
  {
    // Points the provider's token and device addresses at the local endpoint by writing the
    // settings into this home. The block closes the store before the program opens the same
    // catalog.
    AccountStore settings(0, nullptr, ProgramHome::At(temp_.Path("o")));
    for (const auto& [field, path] : {std::pair{"token_url", "/token"}, {"device_url", "/device"}})
      ASSERT_TRUE(
          settings.SetTextSetting(OAuthTokens::SettingKey("microsoft", field), endpoint.Url(path)));
  }
  std::vector<std::string> with_id = add;
  with_id.insert(with_id.end(), {"--device", "--client-id", "our-app"});
  CliResult added = RunCli(In("o", with_id));
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.err.find("open https://microsoft.com/devicelogin and enter the code WXYZ-1234"),
            std::string::npos)
      << added.err;
  EXPECT_EQ(added.out, "account " + user + " added\n");
  // An account that signs in with a grant has no password to replace, so the command must refuse
  // even when a password is offered. The ls after it shows that the refusal left the account
  // usable.
  CliResult password = RunCli(In("o", {"account", "password", user}), "secret\n");
  EXPECT_EQ(password.code, 1);
  EXPECT_NE(password.err.find("signs in with microsoft"), std::string::npos) << password.err;
  EXPECT_EQ(RunCli(In("o", {"ls", "/"})).code, 0);
}

// Follows files through the whole path: home "a" queues and uploads, home "b" learns of them from
// the mailbox alone and downloads them. Then "b" renames and removes, and "a" must see it after a
// sync.
TEST_F(CliTest, PutSyncListGetOnTwoHomes) {
  const std::string user = DovecotServer::User(61);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("src");
  std::filesystem::create_directories(src + "/tree/sub");
  // Two parts of 1 MiB and 17 bytes more, so a third, very short part has to be handled too.
  std::string big(2 * 1048576 + 17, '\0');
  // The pattern repeats every 1792 bytes, and 1048576 is not a multiple of that (256 are left
  // over). Two parts therefore differ, and a file put together in the wrong order would not
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  WriteWholeFile(src + "/single.txt", "one file");
  WriteWholeFile(src + "/tree/big.bin", big);
  WriteWholeFile(src + "/tree/sub/note.txt", "deep");
  ASSERT_EQ(RunCli(In("a", {"mkdir", "/docs"})).code, 0);
  // Without --sync a put just queues the files; the sync after it moves them. The folder argument
  // keeps its name and lands as /docs/tree.
  CliResult put = RunCli(In("a", {"put", src + "/single.txt", src + "/tree", "/docs"}));
  ASSERT_EQ(put.code, 0) << put.err;
  CliResult sync = RunCli(In("a", {"sync", "--until-idle", "--timeout", "120"}));
  ASSERT_EQ(sync.code, 0) << sync.err;
  EXPECT_NE(sync.out.find("uploaded /docs/tree/big.bin\n"), std::string::npos) << sync.out;
  // The total is 2097169 + 8 + 4 = 2097181 bytes, which is shown as 2.0 MiB.
  EXPECT_NE(sync.out.find("uploaded 3 files, 2.0 MiB in "), std::string::npos) << sync.out;

  ASSERT_EQ(AddAccount("b", user).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  CliResult ls = RunCli(In("b", {"ls", "/docs/tree"}));
  EXPECT_EQ(ls.code, 0);
  // The size column is twelve characters wide and is followed by two spaces; the folder line
  // checked below ends in a slash.
  EXPECT_NE(ls.out.find("     2.0 MiB  "), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("  sub/\n"), std::string::npos) << ls.out;
  const std::string out = temp_.Path("out");
  CliResult get = RunCli(In("b", {"get", "/docs", out, "--sync", "--timeout", "120"}));
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(ReadWholeFile(out + "/docs/tree/big.bin") == big);
  EXPECT_EQ(ReadWholeFile(out + "/docs/tree/sub/note.txt"), "deep");
  EXPECT_EQ(ReadWholeFile(out + "/docs/single.txt"), "one file");

  // Changes made in one home reach the other, published as they are made.
  CliResult moved = RunCli(In("b", {"mv", "/docs/single.txt", "renamed.txt"}));
  // A target without a slash is a new name in the same folder, so the file stays in /docs. An
  // empty error text means that the change was published at once and no note about a later sync
  // was needed.
  ASSERT_EQ(moved.code, 0);
  EXPECT_EQ(moved.err, "");
  CliResult folder = RunCli(In("b", {"rm", "/docs/tree/sub"}));
  EXPECT_EQ(folder.code, 1) << "a folder goes only with -r";
  EXPECT_NE(folder.err.find("rm -r"), std::string::npos) << folder.err;
  CliResult removed = RunCli(In("b", {"rm", "-r", "/docs/tree/sub"}));
  ASSERT_EQ(removed.code, 0);
  EXPECT_EQ(removed.err, "");
  // Home "a" did not make these changes itself. Only after reading the newer folder table may its
  // listing show the new name, drop the old one and refuse the removed folder.
  ASSERT_EQ(RunCli(In("a", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  CliResult after = RunCli(In("a", {"ls", "/docs"}));
  EXPECT_NE(after.out.find("renamed.txt"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("single.txt"), std::string::npos) << after.out;
  EXPECT_EQ(RunCli(In("a", {"ls", "/docs/tree/sub"})).code, 1);
}

// A change made here that a merge cannot keep (the file was deleted and its trash emptied
// elsewhere) is said where the user looks: on standard error with its path and why, and in
// status.
TEST_F(CliTest, WhatAMergeLostIsSaid) {
  const std::string user = DovecotServer::User(92);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("f.txt");
  WriteWholeFile(src, "renamed here, emptied there");
  ASSERT_EQ(RunCli(In("a", {"put", src, "/", "--sync", "--timeout", "120"})).code, 0);
  ASSERT_EQ(AddAccount("b", user).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  {
    // A rename made in b's catalog that b has not published yet.
    SqlDatabase db;
    db.Open(ProgramHome::At(temp_.Path("b")).CatalogPath(), 1000);
    db.Execute("update file set file_name='g.txt' where file_name='f.txt'");
  }
  ASSERT_EQ(RunCli(In("a", {"rm", "/f.txt"})).code, 0);
  ASSERT_EQ(RunCli(In("a", {"trash", "empty"})).code, 0);
  ASSERT_EQ(RunCli(In("a", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  CliResult sync = RunCli(In("b", {"sync", "--until-idle", "--timeout", "120"}));
  EXPECT_NE(sync.err.find("lost in a merge: /g.txt: deleted elsewhere and emptied from the trash"),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(sync.err.find("kept because"), std::string::npos) << "never said kept, then lost";
  CliResult status = RunCli(In("b", {"status"}));
  EXPECT_NE(status.out.find(": /g.txt: deleted elsewhere and emptied from the trash"),
            std::string::npos)
      << status.out;
}

// Commands that cannot be carried out must fail before anything enters the queue. The status line
// and the empty listing after the loop prove this for the whole row of failures together.
TEST_F(CliTest, BadPutsQueueNothing) {
  const std::string user = DovecotServer::User(62);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  WriteWholeFile(temp_.Path("fine.txt"), "fine");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The root has no last path component, so there is nothing to name it by; the name of 1100
  // letters is longer than a Linux file system takes, so a download could not create it.
  const Case cases[] = {
      {{"put", temp_.Path("missing.txt"), "/"}, "missing.txt: No such file or directory"},
      {{"put", "/", "/"}, "cannot put /: it has no name to store it under"},
      {{"put", temp_.Path("fine.txt"), "/" + std::string(1100, 'n')},
       "a name on the disk cannot hold"},
      {{"get", "/nothing.txt", temp_.Path("dl")}, "no remote file or folder /nothing.txt"},
      {{"rm", "/nothing.txt"}, "no remote file or folder /nothing.txt"},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(In("a", c.args));
    EXPECT_EQ(result.code, 1) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  CliResult status = RunCli(In("a", {"status"}));
  EXPECT_NE(status.out.find("0 upload parts, 0 download parts"), std::string::npos) << status.out;
  EXPECT_EQ(RunCli(In("a", {"ls"})).out, "");

  // A home that never synced reads the disk before a get, uploads queued there or not.
  ASSERT_EQ(AddAccount("b", user).code, 0);
  // The queued upload gives the catalog of "b" some content without its ever having read the
  // mailbox. The next get must still look there first, and may report the missing path only
  // afterwards.
  ASSERT_EQ(RunCli(In("b", {"put", temp_.Path("fine.txt"), "/"})).code, 0);
  CliResult unread = RunCli(In("b", {"get", "/nothing.txt", temp_.Path("dl")}));
  EXPECT_EQ(unread.code, 1);
  EXPECT_NE(unread.err.find("no remote file or folder /nothing.txt"), std::string::npos)
      << unread.err;

  // A catalog that cannot be read is not a home without accounts.
  const std::string catalog = ProgramHome::At(temp_.Path("a")).CatalogPath();
  // 8192 times "x" is not an SQLite file. The commands must say that the catalog cannot be read;
  // answering "no account" would tempt the user to start afresh on top of it. Home "a" cannot be
  // used after this line, so this check stands last.
  WriteWholeFile(catalog, std::string(8192, 'x'));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls"}, {"status"}, {"account", "list"}}) {
    CliResult broken = RunCli(In("a", args));
    EXPECT_EQ(broken.code, 1) << args[0];
    EXPECT_NE(broken.err.find("cannot read the catalog " + catalog), std::string::npos)
        << broken.err;
    EXPECT_EQ(broken.err.find("no account"), std::string::npos) << broken.err;
  }
}

// With two accounts and no default, a command has to refuse and list both names rather than pick
// one. Naming an account, setting a default or removing the other account each resolves the doubt,
// and the steps try them in that order.
TEST_F(CliTest, SeveralAccountsNeedAChoice) {
  ASSERT_EQ(AddAccount("m", DovecotServer::User(63)).code, 0);
  ASSERT_EQ(AddAccount("m", DovecotServer::User(64)).code, 0);
  CliResult ls = RunCli(In("m", {"ls"}));
  EXPECT_EQ(ls.code, 1);
  EXPECT_NE(ls.err.find(DovecotServer::User(63)), std::string::npos);
  EXPECT_NE(ls.err.find(DovecotServer::User(64)), std::string::npos);
  EXPECT_EQ(RunCli(In("m", {"-a", DovecotServer::User(64), "ls"})).code, 0);
  EXPECT_EQ(RunCli(In("m", {"ls", "-a", DovecotServer::User(63)})).code, 0)
      << "options stand anywhere";
  EXPECT_EQ(RunCli(In("m", {"account", "default", DovecotServer::User(64)})).code, 0);
  EXPECT_EQ(RunCli(In("m", {"ls"})).code, 0) << "the default account needs no -a";
  // The new port has no listener. `account set` tries the login with the changed values first, so
  // the stored port stays as it was, which the listing below confirms.
  CliResult wrong = RunCli(In("m", {"account", "set", DovecotServer::User(64), "--port", "1"}));
  EXPECT_EQ(wrong.code, 1) << "a change that cannot log in is not saved";
  CliResult changed = RunCli(In(
      "m", {"account", "set", DovecotServer::User(64), "--part-size", "3", "--host", "127.0.0.1"}));
  EXPECT_EQ(changed.code, 0) << changed.err;
  CliResult list = RunCli(In("m", {"account", "list"}));
  // The columns are user, host, port, security, part size and the default mark, separated by tabs.
  // The host is the new one while the port is still the original.
  EXPECT_NE(list.out.find(DovecotServer::User(64) + "\t127.0.0.1\t" +
                          std::to_string(server_.plain_port) + "\tplain\t3 MB\tdefault\n"),
            std::string::npos)
      << list.out;
  // With the other account gone the remaining one needs no choice.
  EXPECT_EQ(RunCli(In("m", {"account", "remove", DovecotServer::User(63)})).code, 0);
  EXPECT_EQ(RunCli(In("m", {"ls"})).code, 0);
}

}  // namespace

namespace {

TEST_F(CliTest, OneProcessAtATimeRunsTheWorkers) {
  const std::string user = DovecotServer::User(57);
  ASSERT_EQ(AddAccount("h", user).code, 0);
  WorkerLock held;  // as a desktop program or a cron sync of the same home would hold it
  // The test process itself holds the lock of account 1, the first id in a new home. The program
  // then meets a lock owned by another process, as it would next to a second running copy.
  ASSERT_TRUE(held.Acquire(SyncEngine::WorkerLockPath(ProgramHome::At(temp_.Path("h")), 1)));
  // Both the run that ends when idle and the one that goes on must stop at the lock. The whole
  // error text is compared, so no further message may appear beside it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync", "--until-idle", "--timeout", "30"},
        std::vector<std::string>{"sync", "--timeout", "30"}}) {
    CliResult sync = RunCli(In("h", args));
    EXPECT_EQ(sync.code, 1);
    EXPECT_EQ(sync.err, "velquor-cli: another velquor process is already syncing " + user +
                            " in this program home\n");
  }
  EXPECT_EQ(RunCli(In("h", {"ls"})).code, 0) << "reading the disk needs no workers";
  EXPECT_EQ(RunCli(In("h", {"status"})).code, 0);
  // Releasing the lock and syncing with success shows that the refusal came from the lock alone
  // and that the refused runs left nothing behind.
  held.Release();
  EXPECT_EQ(RunCli(In("h", {"sync", "--until-idle", "--timeout", "60"})).code, 0);
}

// Waits until `done` holds, looking every 20 ms for at most `limit`.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// While another process runs the account (a sync here, as the window does), put --sync and
// get --sync follow its transfers and succeed; when it is killed midway, the command takes the
// workers over and finishes alone.
TEST_F(CliTest, CommandsFollowTheProcessThatRunsTheAccount) {
  const std::string user = DovecotServer::User(9);
  ByteProxy link(server_.plain_port, 2 * 1048576);
  ASSERT_EQ(AddAccount("h", user, "secret\n", link.port()).code, 0);
  const std::string socket = temp_.Path("h/conf/engine-1.sock");
  const pid_t runner = StartCli(In("h", {"sync"}), temp_.Path("runner.err"));
  ASSERT_GT(runner, 0);
  ASSERT_TRUE(Within(std::chrono::seconds(20), [&] { return std::filesystem::exists(socket); }));
  EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The runner's own work (a file queued without a run, which it takes up) is not the
  // follower's to report.
  WriteWholeFile(temp_.Path("slow.bin"), std::string(3 * 1048576, 's'));
  ASSERT_EQ(RunCli(In("h", {"put", temp_.Path("slow.bin"), "/"})).code, 0);
  WriteWholeFile(temp_.Path("small.txt"), "followed");
  const CliResult put = RunCli(In("h", {"put", "--sync", temp_.Path("small.txt"), "/"}));
  EXPECT_EQ(put.code, 0) << put.err;
  EXPECT_NE(put.err.find("following its transfers"), std::string::npos) << put.err;
  EXPECT_NE(put.out.find("uploaded /small.txt\n"), std::string::npos) << put.out;
  EXPECT_EQ(put.out.find("slow.bin"), std::string::npos) << put.out;
  const CliResult get = RunCli(In("h", {"get", "--sync", "/small.txt", temp_.Path("dl")}));
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_NE(get.out.find("downloaded /small.txt\n"), std::string::npos) << get.out;
  EXPECT_EQ(ReadWholeFile(temp_.Path("dl/small.txt")), "followed");

  const std::string big(6 * 1048576, 'b');
  WriteWholeFile(temp_.Path("big.bin"), big);
  const std::string err = temp_.Path("big.err");
  const pid_t follower =
      StartCli(In("h", {"put", "--sync", temp_.Path("big.bin"), "/"}), err, temp_.Path("big.out"));
  ASSERT_GT(follower, 0);
  ASSERT_TRUE(Within(std::chrono::seconds(20),
                     [&] { return ReadWholeFile(err).find("following") != std::string::npos; }));
  kill(runner, SIGKILL);
  waitpid(runner, nullptr, 0);
  EXPECT_EQ(WaitExit(follower, std::chrono::seconds(120)), 0) << ReadWholeFile(err);
  EXPECT_NE(ReadWholeFile(err).find("this run goes on alone"), std::string::npos)
      << ReadWholeFile(err);
  EXPECT_NE(ReadWholeFile(temp_.Path("big.out")).find("uploaded /big.bin\n"), std::string::npos)
      << ReadWholeFile(temp_.Path("big.out"));
  const CliResult back = RunCli(In("h", {"get", "--sync", "/big.bin", temp_.Path("back")}));
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_TRUE(ReadWholeFile(temp_.Path("back/big.bin")) == big);
}

// The rate a summary gives ("... (1.2 MiB/s)") in bytes a second; -1 when there is none.
double SummaryRate(const std::string& out, const std::string& summary) {
  // Looks for the summary first and for the bracket after it, so a bracket in an earlier line is
  // not read by mistake. From "uploaded 1 file, 6.0 MiB in 5 s (1.2 MiB/s)" the result is 1.2 *
  // 1048576 = 1258291.2.
  const size_t at = out.find(summary);
  const size_t open = at == std::string::npos ? at : out.find(" (", at);
  if (open == std::string::npos) return -1;
  double value = 0;
  char unit[8] = {};
  // The set of letters stops at the slash, so the unit is read without it; seven letters at most
  // leave room for the closing zero in `unit`.
  if (sscanf(out.c_str() + open, " (%lf %7[KMGiB]/s)", &value, unit) != 2) return -1;
  const std::map<std::string, double> scale = {
      {"B", 1}, {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}};
  return scale.count(unit) != 0 ? value * scale.at(unit) : -1;
}

// An upload interrupted on a slow link says what it stored; the run that finishes it gives the
// rate of the bytes it moved itself, which the link bounds.
TEST_F(CliTest, AnInterruptedRunCountsWhatItStored) {
  const std::string user = DovecotServer::User(6);
  constexpr unsigned long long kLink = 512 * 1024;
  ByteProxy link(server_.plain_port, kLink);
  ASSERT_EQ(AddAccount("h", user, "secret\n", link.port()).code, 0);
  WriteWholeFile(temp_.Path("six.bin"), std::string(6 * 1048576, 'v'));
  const std::string out = temp_.Path("put.out");
  pid_t pid = StartCli(In("h", {"put", "--sync", "--transfers", "1", temp_.Path("six.bin"), "/"}),
                       temp_.Path("put.err"), out);
  ASSERT_GT(pid, 0);
  // Two parts and a half have crossed the link (a part is 1.4 MB as a message).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (link.up() < 3500000 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), 130);
  const std::string interrupted = ReadWholeFile(out);
  EXPECT_NE(interrupted.find("uploaded 0 files, 0 B in "), std::string::npos) << interrupted;
  EXPECT_NE(interrupted.find("of 1 unfinished file stored"), std::string::npos) << interrupted;

  const CliResult rest =
      RunCli(In("h", {"sync", "--until-idle", "--transfers", "1", "--timeout", "120"}));
  EXPECT_EQ(rest.code, 0) << rest.err;
  EXPECT_NE(rest.out.find("uploaded 1 file, 6.0 MiB in "), std::string::npos) << rest.out;
  const double rate = SummaryRate(rest.out, "uploaded 1 file");
  EXPECT_GT(rate, 0) << rest.out;
  EXPECT_LT(rate, 1.2 * kLink) << "the parts stored before were not moved again: " << rest.out;
}

// A server that trickles a byte at a time, goes silent or goes away mid-literal keeps the
// workers busy for ever: a signal ends the run within two seconds with 130 or 143, --timeout
// ends it by its deadline, and the catalog is left as it was.
TEST_F(CliTest, SignalsAndDeadlinesEndAStuckRun) {
  const std::string user = "someone@example.com";
  const std::vector<std::string> session = {"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi",
                                            "C: A0001 login " + user + " secret",
                                            "S: A0001 OK [CAPABILITY IMAP4rev1] in"};
  // The account check also looks for an encrypted disk of the account.
  std::vector<std::string> checked = session;
  checked.insert(checked.end(), {"C: A0002 select velquor-enc", "S: A0002 NO [NONEXISTENT] none"});
  const std::vector<std::string> selected = {"C: A0002 select velquor", "S: * 1 EXISTS",
                                             "S: * OK [UIDVALIDITY 9] ok", "S: A0002 OK selected",
                                             "C: A0003 uid fetch 1:* (uid)"};
  struct Case {
    const char* name;
    std::vector<std::string> server;
    int signal;  // 0: end by --timeout
    int code;
    const char* said;
  };
  const Case cases[] = {
      {"sigint",
       {"TRICKLE 300"},
       SIGINT,
       130,
       "interrupted; 0 upload parts and 0 download parts left queued"},
      {"sigterm", {"TRICKLE 300"}, SIGTERM, 143, "terminated; 0 upload parts"},
      {"trickle", {"TRICKLE 300"}, 0, 1, "gave up after 2 seconds"},
      {"silent", {"DRAIN 30000"}, 0, 1, "gave up after 2 seconds"},
      {"cut literal",
       {"S: * 1 FETCH (UID 7)", "S: A0003 OK done", "C: A0004 uid fetch 7 (rfc822.header)",
        "S: * 1 FETCH (UID 7 RFC822.HEADER {400}", "S+ Subject: only a part", "CLOSE"},
       0,
       1,
       "gave up after 2 seconds"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> transcript = checked;
    transcript.push_back("ACCEPT");  // the account check's session ends, the worker's begins
    transcript.insert(transcript.end(), session.begin(), session.end());
    transcript.insert(transcript.end(), selected.begin(), selected.end());
    transcript.insert(transcript.end(), c.server.begin(), c.server.end());
    ScriptedServer server(transcript);
    const std::string home = c.name;
    ASSERT_EQ(RunCli(In(home, {"account", "add", user, "127.0.0.1", std::to_string(server.port()),
                               "--password-stdin"}),
                     "secret\n")
                  .code,
              0)
        << c.name;
    std::vector<std::string> args = In(home, {"sync", "--until-idle"});
    if (c.signal == 0) args.insert(args.end(), {"--timeout", "2"});
    const std::string err = temp_.Path(home + ".err");
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = StartCli(args, err);
    ASSERT_GT(pid, 0);
    // A signal comes while the worker is stuck in the server's last answer.
    if (c.signal != 0) {
      ASSERT_TRUE(server.Reached(transcript.size() - c.server.size(), std::chrono::seconds(30)))
          << c.name;
    }
    const auto asked = std::chrono::steady_clock::now();
    if (c.signal != 0) kill(pid, c.signal);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(10)), c.code) << c.name;
    // The promise is two seconds after a signal, and the deadline the run was given; the
    // margin beyond is for start-up and stop on a loaded machine under a sanitizer.
    const auto margin = std::chrono::milliseconds(2000);
    if (c.signal != 0)
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2) + margin)
          << c.name;
    else
      EXPECT_LT(std::chrono::steady_clock::now() - started,
                std::chrono::seconds(2) + std::chrono::seconds(2) + margin)
          << c.name << ": the deadline, then the stop";
    const std::string said = ReadWholeFile(err);
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    CliResult status = RunCli(In(home, {"status"}));
    EXPECT_EQ(status.code, 0) << c.name;
    EXPECT_EQ(status.out,
              user + ": 0 upload parts, 0 download parts, 0 folder-table changes pending\n");
    EXPECT_EQ(RunCli(In(home, {"ls"})).code, 0) << c.name;
  }

  // A server gone for good: --retries gives up after that many failed retries in a row.
  std::string port;
  {
    ScriptedServer server(checked);
    port = std::to_string(server.port());
    ASSERT_EQ(RunCli(In("gone", {"account", "add", user, "127.0.0.1", port, "--password-stdin"}),
                     "secret\n")
                  .code,
              0);
  }
  CliResult made = RunCli(In("gone", {"mkdir", "/later"}));
  EXPECT_EQ(made.code, 0);
  EXPECT_NE(made.err.find("the change reaches other installations with the next sync"),
            std::string::npos)
      << made.err;
  WriteWholeFile(temp_.Path("waits.txt"), "waits");
  CliResult gone =
      RunCli(In("gone", {"put", temp_.Path("waits.txt"), "/", "--sync", "--retries", "1", "-q"}));
  EXPECT_EQ(gone.code, 1);
  for (const char* said : {"retrying (--retries N or --timeout SECONDS gives up)",
                           "gave up after 2 failed tries to reach the mailbox of someone@",
                           "1 upload parts and 0 download parts left queued"})
    EXPECT_NE(gone.err.find(said), std::string::npos) << said << "\n" << gone.err;
}

// A refused password stops the transfers until `account password` saves one the server takes.
TEST_F(CliTest, RefusedPasswordWaitsForANewOne) {
  // The password stays correct here; the mark in the catalog alone says that the server refused
  // it. The test thus sees whether the program respects the mark, without having to provoke a
  // refusal first.
  const std::string user = DovecotServer::User(67);
  ASSERT_EQ(AddAccount("h", user).code, 0);
  ProgramHome program = ProgramHome::At(temp_.Path("h"));
  AccountInfo account;
  ASSERT_TRUE(CatalogStore(0, nullptr, program).GetAccountByUser(user, account));
  // Sets the state that a refused login leaves behind. Both stores are temporary objects and are
  // closed again before the program runs.
  EXPECT_TRUE(
      CatalogStore(0, nullptr, program).SetAccountState(AccountStore::kAuthFailed, account.id, 1));
  CliResult status = RunCli(In("h", {"status"}));
  EXPECT_NE(status.out.find("the server refused the password"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  CliResult sync = RunCli(In("h", {"sync", "--until-idle"}));
  EXPECT_EQ(sync.code, 1);
  // The sync is started without --timeout, so ending within three seconds must be its own
  // decision. Waiting would be useless, as a refused password is not accepted later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(sync.err.find("account password " + user), std::string::npos) << sync.err;
  // The new password is tried on the server before it is saved. After this refusal the old one is
  // still stored, and the next call with the right one clears the mark.
  CliResult wrong = RunCli(In("h", {"account", "password", user, "--password-stdin"}), "nope\n");
  EXPECT_EQ(wrong.code, 1) << "a password the server refuses is not saved";
  CliResult changed =
      RunCli(In("h", {"account", "password", user, "--password-stdin"}), "secret\n");
  EXPECT_EQ(changed.code, 0) << changed.err;
  EXPECT_EQ(RunCli(In("h", {"status"})).out.find("refused"), std::string::npos);
  EXPECT_EQ(RunCli(In("h", {"sync", "--until-idle", "--timeout", "30"})).code, 0);
}

// Downloads that fail say why, exit 1 and leave no working file; a link planted at the working
// file's name is never followed; a failed first download does not spoil a second one into
// another folder; a read-only home changes nothing and says so.
TEST_F(CliTest, DownloadsFailHonestly) {
  const std::string user = DovecotServer::User(69);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("src");
  std::filesystem::create_directories(src);
  std::string big(5 * 1048576 / 2, '\0');
  // 2.5 MiB make three parts, the last one half full, in a pattern that does not consist of equal
  // blocks.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 101);
  WriteWholeFile(src + "/big.bin", big);
  WriteWholeFile(src + "/small.txt", "small");
  ASSERT_EQ(RunCli(In("a", {"put", src + "/big.bin", src + "/small.txt", "/", "--sync"})).code, 0);
  ASSERT_EQ(AddAccount("b", user).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "60"})).code, 0);

  const std::string linked = temp_.Path("linked");
  std::filesystem::create_directories(linked);
  WriteWholeFile(temp_.Path("victim"), "keep");
  // The link stands where the download keeps its bytes before the file is complete. A program that
  // simply opened that name for writing would overwrite "victim" outside the target folder.
  ASSERT_EQ(symlink(temp_.Path("victim").c_str(),
                    DownloadWorker::WorkingPath(linked + "/small.txt").c_str()),
            0);
  CliResult got = RunCli(In("b", {"get", "/small.txt", linked, "--sync", "--timeout", "60"}));
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(ReadWholeFile(temp_.Path("victim")), "keep") << "the link was not followed";
  EXPECT_EQ(ReadWholeFile(linked + "/small.txt"), "small");
  EXPECT_NE(got.out.find("downloaded 1 file, 5 B in "), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("; 0 failed"), std::string::npos) << got.out;

  const std::string full = temp_.Path("full");
  std::filesystem::create_directories(full);
  // A file system of 1 MiB cannot hold the 2.5 MiB file, so writing really runs out of space.
  // Mounting needs privileges; where it is not possible the test fails openly instead of leaving
  // this case out in silence.
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") == 0) {
    CliResult failed = RunCli(In("b", {"get", "/big.bin", full, "--sync", "--timeout", "60"}));
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("download of /big.bin failed: "), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find(strerror(ENOSPC)), std::string::npos) << failed.err;
    EXPECT_NE(failed.out.find("downloaded 0 files, 0 B in "), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("; 1 failed"), std::string::npos) << failed.out;
    // Neither the working file nor the final name may exist afterwards. A half file under the
    // final name would look like a finished download.
    EXPECT_FALSE(std::filesystem::exists(DownloadWorker::WorkingPath(full + "/big.bin")))
        << "no working file is left";
    EXPECT_FALSE(std::filesystem::exists(full + "/big.bin"));
    // Unmounted at once, because the temporary directory could not be removed with a file system
    // still mounted inside.
    umount(full.c_str());
  } else {
    ADD_FAILURE() << "a 1 MB tmpfs cannot be mounted here: " << strerror(errno);
  }
  const std::string again = temp_.Path("again");
  // The same file goes to another folder after the failure. Comparing all bytes makes sure that no
  // part is taken as done just because the failed run had fetched it.
  CliResult second = RunCli(In("b", {"get", "/big.bin", again, "--sync", "--timeout", "60"}));
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(ReadWholeFile(again + "/big.bin") == big) << "whole, whatever failed before";

  // The replacement is as long as the original, eight base64 characters for five bytes, so sizes
  // still agree and the digest alone can tell. rfind takes the last match, which is the one in the
  // message body.
  ASSERT_TRUE(RewritePart(server_, user, "small.txt", [](std::string& text) {
    size_t at = text.rfind("c21hbGw=");  // "small" becomes "smell"
    if (at != std::string::npos) text.replace(at, 8, "c21lbGw=");
  }));
  CliResult spoiled =
      RunCli(In("b", {"get", "/small.txt", temp_.Path("spoiled"), "--sync", "--timeout", "60"}));
  EXPECT_EQ(spoiled.code, 1);
  EXPECT_NE(spoiled.err.find("do not match the file's digest"), std::string::npos) << spoiled.err;
  EXPECT_FALSE(std::filesystem::exists(temp_.Path("spoiled/small.txt")));
  EXPECT_FALSE(
      std::filesystem::exists(DownloadWorker::WorkingPath(temp_.Path("spoiled/small.txt"))));
}

// A sparse file of 5 GiB goes up and comes back whole: sizes, offsets and parts past 2^31 and
// 2^32, its size and time listed as they are.
TEST_F(CliTest, FileOfFiveGibibytesRoundTrips) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "5 GiB through the sanitizers takes too long; the optimised build runs it";
#endif
  const std::string src = temp_.Path("src");
  std::filesystem::create_directories(src);
  const std::string big = src + "/disk.img";
  // 5 * 2^30 = 5368709120, more than a 32-bit number holds, signed or unsigned.
  const int64_t total = int64_t{5} << 30;
  // The marks sit where a narrow offset would go wrong. The second begins three bytes before 2^31,
  // so 3 of its 11 bytes lie below the boundary and 8 above it; the last one, four bytes long,
  // ends exactly at the end of the file.
  const std::map<int64_t, std::string> marks = {{0, "first"},
                                                {(int64_t{1} << 31) - 3, "across 2^31"},
                                                {(int64_t{1} << 32) + 5, "past 2^32"},
                                                {total - 4, "last"}};
  {
    FileDescriptor fd(open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    // Setting the length without writing leaves a hole that reads as zeros, so the source takes
    // hardly any space on the disk. The marks are then written into it.
    ASSERT_EQ(ftruncate(fd.get(), total), 0);
    for (const auto& [at, text] : marks)
      ASSERT_EQ(pwrite(fd.get(), text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  }
  const time_t before = time(nullptr);
  // Parts of 512 MiB cut the file into ten, since 5120 / 512 = 10, so the boundary at 2^31 falls
  // between the fourth and the fifth part and the mark there spans both.
  ASSERT_EQ(RunCli(In("a", {"account", "add", DovecotServer::kBigUser, "localhost",
                            std::to_string(server_.plain_port), "--part-size", "512",
                            "--password-stdin"}),
                   "secret\n")
                .code,
            0);
  CliResult put = RunCli(In("a", {"put", big, "/", "--sync", "--timeout", "900"}));
  ASSERT_EQ(put.code, 0) << put.err;

  CliResult listed = RunCli(In("a", {"ls", "-l", "/"}));
  EXPECT_NE(listed.out.find("5368709120  "), std::string::npos) << listed.out;
  std::vector<std::map<std::string, std::string>> entries;
  ASSERT_TRUE(ParseJsonList(RunCli(In("a", {"ls", "--json", "/"})).out, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["size"], "5368709120");
  EXPECT_GE(std::stoll(entries[0]["time"]), before);
  EXPECT_LE(std::stoll(entries[0]["time"]), time(nullptr));
  // The source is removed before the download, which frees the path and shows that what comes back
  // is read from the mailbox.
  std::filesystem::remove(big);

  const std::string out = temp_.Path("out");
  CliResult got = RunCli(In("a", {"get", "/disk.img", out, "--sync", "--timeout", "900"}));
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(std::filesystem::file_size(out + "/disk.img"), static_cast<uintmax_t>(total));
  FileDescriptor back(open((out + "/disk.img").c_str(), O_RDONLY | O_CLOEXEC));
  // Reading just the marks and the total size avoids going through 5 GiB again. A part written at
  // the wrong offset would leave zeros where a mark belongs.
  for (const auto& [at, text] : marks) {
    std::string read(text.size(), '\0');
    EXPECT_EQ(pread(back.get(), read.data(), read.size(), at), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(read, text) << "at " << at;
  }
  std::filesystem::remove(out + "/disk.img");
}

// A home on a read-only file system lists, but every change fails with the reason.
TEST_F(CliTest, ReadOnlyHomeChangesNothing) {
  // The home is filled while it can be written: an account, a folder and a stored file, so that
  // each command tried later has something real to work on.
  const std::string user = DovecotServer::User(70);
  ASSERT_EQ(AddAccount("h", user).code, 0);
  ASSERT_EQ(RunCli(In("h", {"mkdir", "/kept"})).code, 0);
  WriteWholeFile(temp_.Path("one.txt"), "one");
  ASSERT_EQ(RunCli(In("h", {"put", temp_.Path("one.txt"), "/", "--sync"})).code, 0);
  const std::string frozen = temp_.Path("frozen");
  std::filesystem::create_directories(frozen);
  // A read-only mount is used because mode bits do not stop root. If it cannot be made, the test
  // fails with the reason and does not go on in a writable directory.
  if (mount("tmpfs", frozen.c_str(), "tmpfs", 0, "size=64m") != 0) {
    ADD_FAILURE() << "a tmpfs cannot be mounted here: " << strerror(errno);
    return;
  }
  // Copy first, remount afterwards: once the file system is read-only, nothing could be copied
  // into it.
  std::filesystem::copy(temp_.Path("h"), frozen, std::filesystem::copy_options::recursive);
  ASSERT_EQ(mount("tmpfs", frozen.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64m"), 0);
  // Does what In does, but for this directory, which is already a full path.
  auto in = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", frozen});
    return args;
  };
  CliResult listed = RunCli(in({"ls"}));
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("kept"), std::string::npos);
  // get and sync belong in this list because they need to write the queue or the lock even if they
  // change nothing remote.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rm", "-r", "/kept"},
                                               {"mkdir", "/new"},
                                               {"mv", "/kept", "other"},
                                               {"get", "/one.txt", temp_.Path("out")},
                                               {"sync", "--until-idle"}}) {
    CliResult result = RunCli(in(args));
    EXPECT_EQ(result.code, 1) << args[0];
    EXPECT_NE(result.err.find(strerror(EROFS)), std::string::npos) << args[0] << ": " << result.err;
    // A lock file that cannot be opened for writing is not a lock held by someone else. The
    // message has to name the read-only file system and must not send the user looking for another
    // process.
    EXPECT_EQ(result.err.find("already syncing"), std::string::npos) << result.err;
  }
  umount(frozen.c_str());
}

TEST_F(CliTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // how standard output begins
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: velquor-cli [--home DIR]"},
      {{"help"}, 0, "usage: velquor-cli [--home DIR]"},
      {{"help", "put"}, 0, "usage: velquor-cli put [--update]"},
      {{"put", "-h"}, 0, "usage: velquor-cli put [--update]"},
      {{"rm", "--help"}, 0, "usage: velquor-cli rm [-r|-R] [-f]"},
      {{"--version"}, 0, "velquor-cli 0."},
      {{"help", "frobnicate"}, 2, ""},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(c.args);
    EXPECT_EQ(result.code, c.code) << c.args.back();
    // rfind with start 0 can match only at the beginning, so this tests how the output starts. It
    // does not search the rest of a long help text.
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << c.args.back() << ": " << result.out;
  }
  // Each of these commands has to explain itself without a home, an account or a server, as no
  // such option is given. The usage line must carry the command's own name.
  for (const char* command : {"account", "ls", "du", "mkdir", "put", "get", "rm", "mv", "sync",
                              "status", "queue", "check", "quota", "help"}) {
    CliResult result = RunCli({command, "-h"});
    EXPECT_EQ(result.code, 0) << command;
    EXPECT_EQ(result.out.rfind(std::string("usage: velquor-cli ") + command, 0), 0u) << command;
  }
  for (const char* command : {"put", "get", "sync"}) {
    const std::string help = RunCli({command, "-h"}).out;
    EXPECT_NE(help.find("[--timeout SECONDS]"), std::string::npos) << command;
    EXPECT_NE(help.find("[--retries N]"), std::string::npos) << command;
  }
  CliResult man = RunCli({"man"});
  EXPECT_EQ(man.out.rfind(".TH VELQUOR-CLI 1", 0), 0u);
  // In manual page source a hyphen that is to be printed as a minus sign is written with a
  // backslash, which is why the expected text looks different from the help.
  EXPECT_NE(man.out.find("velquor\\-cli put [\\-\\-update]"), std::string::npos);
  for (const char* shell : {"bash", "zsh"}) {
    CliResult script = RunCli({"completion", shell});
    EXPECT_EQ(script.code, 0);
    EXPECT_NE(script.out.find("--update"), std::string::npos) << shell;
    const std::string path = temp_.Path(std::string("completion.") + shell);
    WriteWholeFile(path, script.out);
    if (std::string(shell) == "bash") {
      // bash -n reads the script and checks its syntax without running it, so a broken completion
      // script is found without loading it into a shell.
      EXPECT_EQ(system(("bash -n " + path).c_str()), 0);
    }
  }
}

// The password comes from a file, the environment or standard input, never from argv.
TEST_F(CliTest, PasswordSourcesAndFolderPaths) {
  const std::string user = DovecotServer::User(77);
  WriteWholeFile(temp_.Path("pw"), "secret\n");
  const std::string port = std::to_string(server_.plain_port);
  // A password file that cannot be read must end the command with a message. Treating it as an
  // empty password would lead to a misleading refusal by the server.
  CliResult missing = RunCli(
      In("h", {"account", "add", user, "localhost", port, "--password-file", temp_.Path("nope")}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot read the password from"), std::string::npos);
  EXPECT_EQ(RunCli(In("h", {"account", "add", user, "localhost", port, "--password-file",
                            temp_.Path("pw")}))
                .code,
            0);
  // The children inherit the variable. The first call succeeds and the second fails with a
  // different value, which shows that the variable is really read; it is removed before the checks
  // so that no later command picks it up.
  setenv("VELQUOR_PASSWORD", "secret", 1);
  CliResult changed = RunCli(In("h", {"account", "password", user}));
  setenv("VELQUOR_PASSWORD", "wrong", 1);
  CliResult refused = RunCli(In("h", {"account", "password", user}));
  unsetenv("VELQUOR_PASSWORD");
  EXPECT_EQ(changed.code, 0) << changed.err;
  EXPECT_EQ(refused.code, 1);

  // -p does two things, as with mkdir of the shell: it makes missing parents and accepts a folder
  // that is already there. The four calls check both with and without it.
  EXPECT_EQ(RunCli(In("h", {"mkdir", "/a/b/c"})).code, 1) << "no parent without -p";
  EXPECT_EQ(RunCli(In("h", {"mkdir", "-p", "/a/b/c"})).code, 0);
  EXPECT_EQ(RunCli(In("h", {"mkdir", "-p", "/a/b/c"})).code, 0) << "an existing folder is fine";
  EXPECT_EQ(RunCli(In("h", {"mkdir", "/a"})).code, 1) << "but not without -p";
  EXPECT_NE(RunCli(In("h", {"ls", "/a/b"})).out.find("c"), std::string::npos);
}

// ls shows the file's own time and binary sizes, quotes misleading names, lists one file, and
// writes JSON that parses back; a second home shows the same before which it says it never
// synced.
TEST_F(CliTest, ListingsShowWhatIsStored) {
  // The program prints local time, so the zone is fixed for the comparisons of printed times and
  // removed again at the end of the test.
  setenv("TZ", "UTC", 1);
  const std::string user = DovecotServer::User(78);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("d");
  std::filesystem::create_directories(src + "/sub/deeper");
  // The names are those a plain listing could mislead with: a leading space, a trailing space,
  // quotes, and characters outside ASCII, which must not be quoted. "empty" is the file without
  // content and must be listed as 0 B.
  const std::vector<std::string> names = {" lead.txt", "trail ", "照片 🎉.txt", "empty",
                                          "say \"hi\""};
  for (const std::string& name : names)
    WriteWholeFile(src + "/" + name, name == "empty" ? "" : "x");
  WriteWholeFile(src + "/sub/deeper/three.bin", std::string(3 * 1048576 / 2, 'z'));
  ASSERT_EQ(RunCli(In("a", {"put", src, "/", "--sync", "-q"})).code, 0);

  CliResult ls = RunCli(In("a", {"ls", "/d"}));
  ASSERT_EQ(ls.code, 0) << ls.err;
  for (const char* shown : {"  \" lead.txt\"\n", "  \"trail \"\n", "  照片 🎉.txt\n",
                            "         0 B  ", "  \"say \\\"hi\\\"\"\n", "  sub/\n"})
    EXPECT_NE(ls.out.find(shown), std::string::npos) << shown << " in\n" << ls.out;
  CliResult one = RunCli(In("a", {"ls", "-l", "/d/sub/deeper/three.bin"}));
  // A line consists of the size in twelve characters, two spaces, the time in 19 characters, two
  // spaces and the name. The test for the total length also excludes a second line.
  EXPECT_EQ(one.out.rfind("     1572864  20", 0), 0u) << one.out;
  EXPECT_EQ(one.out.size(), std::string("     1572864  YYYY-MM-DD HH:MM:SS  three.bin\n").size())
      << one.out;
  CliResult deep = RunCli(In("a", {"ls", "-R", "/d"}));
  // 12 + 2 = 14 is where the time begins in the line for the single file. The recursive listing
  // must show the same time, the size in binary units and the path relative to the folder asked
  // for.
  EXPECT_NE(deep.out.find("     1.5 MiB  " + one.out.substr(14, 19) + "  sub/deeper/three.bin\n"),
            std::string::npos)
      << deep.out;
  CliResult stored = RunCli(In("a", {"ls", "--json", "/d/sub/deeper/three.bin"}));
  std::vector<std::map<std::string, std::string>> here;
  ASSERT_TRUE(ParseJsonList(stored.out, here)) << stored.out;
  ASSERT_EQ(here.size(), 1u);

  ASSERT_EQ(AddAccount("b", user).code, 0);
  // This home has an account but has not read the mailbox. An empty listing alone would look like
  // an empty disk, so the note on standard error is what this checks.
  CliResult before = RunCli(In("b", {"ls", "/"}));
  EXPECT_EQ(before.out, "");
  EXPECT_NE(before.err.find("has not synced"), std::string::npos) << before.err;
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "60", "-q"})).code, 0);
  CliResult json = RunCli(In("b", {"ls", "--json", "-R", "/d"}));
  EXPECT_EQ(json.err, "") << "a synced home says nothing more";
  std::vector<std::map<std::string, std::string>> items;
  ASSERT_TRUE(ParseJsonList(json.out, items)) << json.out;
  std::map<std::string, std::map<std::string, std::string>> by_path;
  for (const auto& item : items) by_path[item.at("path")] = item;
  // Five files from `names` and three entries more: sub, sub/deeper and three.bin, eight in all.
  EXPECT_EQ(by_path.size(), names.size() + 3) << "two folders and a file below";
  for (const std::string& name : names) EXPECT_EQ(by_path.count("/d/" + name), 1u) << name;
  const auto& three = by_path["/d/sub/deeper/three.bin"];
  EXPECT_EQ(three.at("size"), "1572864");
  // Home "a" and home "b" learned of the file in different ways, one by uploading it and one from
  // the folder table, and must still give the same time.
  EXPECT_EQ(three.at("time"), here[0].at("time")) << "the time it was stored with, in every home";
  EXPECT_EQ(three.at("modified"), one.out.substr(14, 19));
  EXPECT_EQ(three.at("type"), "file");
  EXPECT_EQ(by_path["/d/sub"].at("type"), "folder");
  CliResult du = RunCli(In("b", {"du", "/d"}));
  // Six files are the five named ones and three.bin, and the two folders are those below /d. The
  // four single bytes do not change the rounded 1.5 MiB.
  EXPECT_EQ(du.out, "1.5 MiB\t6 files\t2 folders\t/d\n");
  EXPECT_EQ(RunCli(In("b", {"ls", "/d/nothing"})).code, 1);
  unsetenv("TZ");
}

// A home that never synced reads the mailbox before get and du: the disk is not empty there.
TEST_F(CliTest, FreshHomeReadsTheDiskBeforeGetAndDu) {
  const std::string user = DovecotServer::User(113);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  WriteWholeFile(temp_.Path("one.txt"), "one");
  ASSERT_EQ(RunCli(In("a", {"put", "--sync", temp_.Path("one.txt"), "/"})).code, 0);
  ASSERT_EQ(AddAccount("b", user).code, 0);
  // du changes nothing and is given no --sync, yet on a home that has never synced it must look at
  // the mailbox first. Otherwise it would report an empty disk as a fact.
  CliResult du = RunCli(In("b", {"du", "/"}));
  EXPECT_EQ(du.code, 0) << du.err;
  EXPECT_NE(du.out.find("1 files"), std::string::npos) << du.out;
  // Getting the root puts its entries straight into the target, so the file is found as
  // out/one.txt without a folder in between.
  CliResult get = RunCli(In("b", {"get", "--sync", "/", temp_.Path("out")}));
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(ReadWholeFile(temp_.Path("out/one.txt")), "one");
}

// put reads a file where it is when its parts are sent: rewritten before that, it fails with
// "changed during upload" (exit 1) and stays off the disk; a file put with --copy is stored as
// it was at put, whatever happens to it afterwards.
TEST_F(CliTest, PutReadsFilesWhereTheyAreUnlessCopied) {
  // Three files are queued and then changed in different ways before anything is sent: "a" is
  // rewritten, "c" is edited with size and time restored, and "b" is rewritten too but was put
  // with --copy.
  const std::string user = DovecotServer::User(98);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string kept(1500000, 'k');
  WriteWholeFile(temp_.Path("a.bin"), std::string(1500000, 'a'));
  WriteWholeFile(temp_.Path("b.bin"), kept);
  WriteWholeFile(temp_.Path("c.bin"), std::string(1500000, 'c'));
  ASSERT_EQ(RunCli(In("a", {"put", temp_.Path("a.bin"), temp_.Path("c.bin"), "/"})).code, 0);
  ASSERT_EQ(RunCli(In("a", {"put", "--copy", temp_.Path("b.bin"), "/"})).code, 0);
  int links = 0, copies = 0;
  // In the upload queue a symbolic link means that the source is read in its place, and an
  // ordinary file means that its bytes were taken along.
  for (const auto& entry :
       std::filesystem::directory_iterator(temp_.Path("a/data/" + user + "/queue")))
    ++(entry.is_symlink() ? links : copies);
  EXPECT_GE(copies, 1) << "--copy stages a copy";
  // Where the file system can clone, the queue holds clones even without --copy. Later edits then
  // do not reach the upload, and the failures expected below would not occur.
  if (links == 0) GTEST_SKIP() << "this file system clones files: the upload reads a clone";
  // The new content has the same length as the old, so the size gives nothing away.
  WriteWholeFile(temp_.Path("a.bin"), std::string(1500000, 'A'));
  WriteWholeFile(temp_.Path("b.bin"), std::string(1500000, 'B'));
  // Edited in place with its size and time put back: only the bytes tell.
  struct stat before {};
  ASSERT_EQ(stat(temp_.Path("c.bin").c_str(), &before), 0);
  {
    // Opening for reading and writing keeps the file and its length; bytes 1000 to 1099 are
    // replaced, inside the first part.
    std::fstream edit(temp_.Path("c.bin"), std::ios::in | std::ios::out | std::ios::binary);
    edit.seekp(1000);
    edit << std::string(100, 'E');
  }
  // Puts back the times saved before the edit, with their nanoseconds. A check of size and time
  // alone would then take the file for unchanged.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, temp_.Path("c.bin").c_str(), times, 0), 0);
  CliResult sync = RunCli(In("a", {"sync", "--until-idle", "--timeout", "60"}));
  EXPECT_EQ(sync.code, 1);
  for (const char* name : {"/a.bin", "/c.bin"})
    EXPECT_NE(sync.err.find("upload of " + std::string(name) + " failed: changed during upload"),
              std::string::npos)
        << sync.err;
  EXPECT_EQ(sync.out.find("uploaded /c.bin"), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find("uploaded /b.bin"), std::string::npos) << sync.out;
  CliResult ls = RunCli(In("a", {"ls", "/"}));
  EXPECT_EQ(ls.out.find("a.bin"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("c.bin"), std::string::npos) << ls.out;
  // A deep check without problems means that the two failed uploads left no entry in the catalog
  // that points to missing or mixed parts.
  CliResult deep = RunCli(In("a", {"check", "--deep"}));
  EXPECT_EQ(deep.code, 0) << deep.out << deep.err;
  ASSERT_EQ(RunCli(In("a", {"get", "--sync", "/b.bin", temp_.Path("out")})).code, 0);
  EXPECT_TRUE(ReadWholeFile(temp_.Path("out/b.bin")) == kept);
  EXPECT_TRUE(ReadWholeFile(temp_.Path("a.bin")) == std::string(1500000, 'A'))
      << "the user's file is left as the user made it";
}

// put --update skips what is stored with the same bytes and replaces a changed file only once
// its new parts are stored; without it, a clash fails that item and the rest go on.
// put goes on past what it cannot store, naming each item with its own reason, and exits 1;
// links inside folders are skipped with a notice unless --links; names Linux allows and the
// disk cannot hold are stored with look-alikes and come back as typed.
TEST_F(CliTest, PutGoesOnPastBadItems) {
  const std::string user = DovecotServer::User(10);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string t = temp_.Path("t");
  std::filesystem::create_directories(t + "/closed");
  std::filesystem::create_directories(t + "/open");
  // '|', backslash, newline and control characters are legal in Linux names. The map also holds
  // the expected content, so the same loop data serves to write the files and to compare them
  // after the way back.
  const std::map<std::string, std::string> stored = {{"/ok.txt", "fine"},
                                                     {"/a|b.txt", "bar"},
                                                     {"/back\\slash.txt", "slash"},
                                                     {"/new\nline\x01.txt", "control"},
                                                     {"/open/deep.txt", "deep"}};
  for (const auto& [name, bytes] : stored) WriteWholeFile(t + name, bytes);
  WriteWholeFile(t + "/secret.txt", "secret");
  WriteWholeFile(t + "/closed/inner.txt", "inner");
  // Three links for three cases: to nothing, to a file and to a folder above the link, which would
  // never end if it were followed.
  std::filesystem::create_symlink(t + "/nowhere", t + "/dangling");
  std::filesystem::create_symlink(t + "/ok.txt", t + "/link.txt");
  std::filesystem::create_symlink(t, t + "/open/loop");
  // The modes are taken away after the files are written, since even their owner could not fill
  // them afterwards. The run below is bound to these modes also when the tests run as root.
  chmod((t + "/secret.txt").c_str(), 0);
  chmod((t + "/closed").c_str(), 0);

  CliResult put = RunCli(In("a", {"put", t, "/", "--sync"}), "", true);
  // Gives the folder back its rights before the first check, so the temporary directory can be
  // cleared even if a check fails.
  chmod((t + "/closed").c_str(), 0755);
  EXPECT_EQ(put.code, 1) << put.err;
  for (const std::string& said :
       {"cannot read " + t + "/secret.txt: Permission denied\n",
        "cannot read " + t + "/closed: Permission denied\n", "skipped link " + t + "/dangling ",
        "skipped link " + t + "/link.txt ", "skipped link " + t + "/open/loop "})
    EXPECT_EQ(Occurrences(put.err, said), 1u) << said << "\n" << put.err;
  CliResult ls = RunCli(In("a", {"ls", "-R", "/t"}));
  // The listing shows the name as the user typed it, not in the form it is stored under. The
  // unreadable files must be absent, as a name without content would promise something that cannot
  // be fetched.
  EXPECT_NE(ls.out.find("  a|b.txt\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("secret"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("inner"), std::string::npos) << ls.out;
  const std::string out = temp_.Path("out");
  CliResult got = RunCli(In("a", {"get", "/t", out, "--sync", "-q"}));
  ASSERT_EQ(got.code, 0) << got.err;
  for (const auto& [name, bytes] : stored)
    EXPECT_EQ(ReadWholeFile(out + "/t" + name), bytes) << name;
  EXPECT_FALSE(std::filesystem::exists(out + "/t/link.txt"));

  // With --links a link stores what it points to; one to nothing or into a loop fails alone.
  const std::string l = temp_.Path("l");
  std::filesystem::create_directories(l);
  std::filesystem::create_symlink(t + "/ok.txt", l + "/link.txt");
  std::filesystem::create_symlink(t + "/nowhere", l + "/dangling");
  std::filesystem::create_symlink(l, l + "/loop");
  // Following links is now asked for. The good link and the two bad ones lie in one folder, so the
  // run must store the first, name the others and still end with 1.
  CliResult links = RunCli(In("a", {"put", "--links", l, "/", "--sync", "-q"}));
  EXPECT_EQ(links.code, 1);
  EXPECT_NE(links.err.find("cannot read " + l + "/dangling: a link to nothing\n"),
            std::string::npos)
      << links.err;
  EXPECT_NE(links.err.find("cannot read " + l + "/loop: a link leads back"), std::string::npos)
      << links.err;
  ASSERT_EQ(RunCli(In("a", {"get", "/l/link.txt", out, "--sync", "-q"})).code, 0);
  // What comes back is an ordinary file with the content of the link's target.
  EXPECT_EQ(ReadWholeFile(out + "/link.txt"), "fine");
}

// A run can be run again: files a run left queued are listed as queued (never as stored), refused
// by get and mv with the reason, and the same put goes on with them instead of calling them
// clashes; put --update takes a queued upload of other bytes over. put makes the folder it is
// pointed at, as rsync does; mkdir takes several folders, and the short switches combine.
TEST_F(CliTest, ARunLeftQueuedIsGoneOnWith) {
  ASSERT_EQ(AddAccount("a", DovecotServer::User(73)).code, 0);
  const std::string src = temp_.Path("q");
  std::filesystem::create_directories(src);
  WriteWholeFile(src + "/one.txt", "one");
  WriteWholeFile(src + "/two.txt", "two");
  // No --sync is given, so both files stay queued. This is the state an interrupted run leaves,
  // made without having to interrupt one.
  ASSERT_EQ(RunCli(In("a", {"put", src, "/new/deep"})).code, 0) << "the folders are made";
  CliResult listed = RunCli(In("a", {"ls", "-la", "/new/deep/q"}));
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("one.txt  (queued: not stored yet)"), std::string::npos) << listed.out;
  CliResult json = RunCli(In("a", {"ls", "--json", "/new/deep/q/one.txt"}));
  EXPECT_NE(json.out.find("\"state\": \"queued\""), std::string::npos) << json.out;
  // A file on its way up has no complete set of parts in the mailbox, so neither get nor mv may
  // touch it. The reason must be given, as the file does appear in the listing.
  CliResult got = RunCli(In("a", {"get", "/new/deep/q/one.txt", temp_.Path("out")}));
  EXPECT_EQ(got.code, 1);
  EXPECT_NE(got.err.find("it is still on its way up"), std::string::npos) << got.err;
  CliResult moved = RunCli(In("a", {"mv", "/new/deep/q/one.txt", "/new/one.txt"}));
  EXPECT_EQ(moved.code, 1);
  EXPECT_NE(moved.err.find("still on its way up"), std::string::npos) << moved.err;

  // Now one of the two differs from what was queued. The repeated put has to go on with one.txt
  // and to treat two.txt as a clash, which is where the exit code 1 comes from.
  WriteWholeFile(src + "/two.txt", "two, changed after the first run");
  CliResult again = RunCli(In("a", {"put", src, "/new/deep", "--sync", "--timeout", "60"}));
  EXPECT_EQ(again.code, 1) << "two.txt differs: " << again.err;
  EXPECT_NE(again.err.find("going on with /new/deep/q/one.txt: the disk holds the same bytes"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(again.err.find("one.txt exists already"), std::string::npos) << again.err;
  CliResult update =
      RunCli(In("a", {"put", "--update", src, "/new/deep", "--sync", "--timeout", "60"}));
  EXPECT_EQ(update.code, 0) << update.err;
  CliResult stored = RunCli(In("a", {"ls", "--json", "/new/deep/q"}));
  EXPECT_EQ(stored.out.find("queued"), std::string::npos) << stored.out;
  ASSERT_EQ(RunCli(In("a", {"get", "/new/deep/q", temp_.Path("out"), "--sync", "-q"})).code, 0);
  EXPECT_EQ(ReadWholeFile(temp_.Path("out/q/two.txt")), "two, changed after the first run");
  // A replaced file normally goes to the trash. Here the trash must not hold two.txt, because the
  // earlier upload was not yet a stored file.
  CliResult trash = RunCli(In("a", {"trash", "ls"}));
  EXPECT_EQ(trash.out.find("two.txt"), std::string::npos) << "nothing stored was replaced";

  CliResult made = RunCli(In("a", {"mkdir", "-p", "/a/x", "/b/y"}));
  EXPECT_EQ(made.code, 0) << made.err;
  // With -f a path that does not exist is no error, so the command removes /a and ends with 0.
  CliResult removed = RunCli(In("a", {"rm", "-rf", "/a", "/not-there"}));
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(RunCli(In("a", {"rm", "-R", "/b"})).code, 0);
  CliResult top = RunCli(In("a", {"ls", "/"}));
  // The space in front belongs to the column before the name, so " a/" matches an entry called a
  // and not the end of a longer name.
  EXPECT_EQ(top.out.find(" a/"), std::string::npos) << top.out;
  EXPECT_EQ(top.out.find(" b/"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find(" new/"), std::string::npos) << top.out;
}

// Every command that prints a result prints it as JSON with --json, in the shape its help names.
TEST_F(CliTest, EveryResultHasAJsonShape) {
  ASSERT_EQ(AddAccount("j", DovecotServer::User(30)).code, 0);
  WriteWholeFile(temp_.Path("j.txt"), "json");
  // The file is stored twice so that one copy can go to the trash: /f/j.txt gives the listings
  // something to show and /g/j.txt, once removed, gives `trash ls` its item.
  ASSERT_EQ(RunCli(In("j", {"put", temp_.Path("j.txt"), "/f", "--sync", "-q"})).code, 0);
  ASSERT_EQ(RunCli(In("j", {"put", temp_.Path("j.txt"), "/g", "--sync", "-q"})).code, 0);
  ASSERT_EQ(RunCli(In("j", {"rm", "/g/j.txt"})).code, 0);
  struct Case {
    std::vector<std::string> command;
    std::vector<const char*> keys;  // of the object, or of the array's first item
  };
  const Case cases[] = {
      {{"status"}, {"account", "upload_parts", "mailbox_full", "merge_lost", "password_refused"}},
      {{"du", "/f"}, {"path", "bytes", "files", "folders"}},
      {{"quota"}, {"account", "used_bytes", "limit_bytes"}},
      {{"trash", "ls"}, {"path", "size", "deleted_at"}},
      {{"account", "list"}, {"user", "host", "port", "security", "encrypted"}},
      {{"check"}, {"files", "problem_count", "problems"}},
      {{"queue"}, {"uploads", "downloads"}},
      {{"ls", "/f"}, {"path", "type", "size", "state"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = c.command;
    command.push_back("--json");
    CliResult result = RunCli(In("j", command));
    EXPECT_EQ(result.code, 0) << c.command[0] << ": " << result.err;
    // With the third argument false the library returns a discarded value on bad JSON instead of
    // throwing, so a failure names the command that printed it.
    const nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.command[0] << ": " << result.out;
    // Lists are arrays and single results are objects, so the keys are looked for in the first
    // item or in the object itself. An empty array would fail, which is why the setup fills each
    // list.
    const nlohmann::json& item = parsed.is_array() && !parsed.empty() ? parsed[0] : parsed;
    for (const char* key : c.keys) EXPECT_TRUE(item.contains(key)) << c.command[0] << " " << key;
  }
}

TEST_F(CliTest, PutUpdateSendsOnlyWhatChanged) {
  const std::string user = DovecotServer::User(79);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("p");
  std::filesystem::create_directories(src);
  WriteWholeFile(src + "/same.txt", "same");
  WriteWholeFile(src + "/changed.txt", "before");
  ASSERT_EQ(RunCli(In("a", {"put", src, "/", "--sync", "-q"})).code, 0);

  WriteWholeFile(src + "/changed.txt", "after, and longer");
  WriteWholeFile(src + "/new.txt", "new");
  // This run without --update meets all three cases at once: changed.txt clashes, same.txt is
  // skipped and new.txt is uploaded. One clash gives exit 1 but does not stop the others.
  CliResult clash = RunCli(In("a", {"put", src, "/", "--sync"}));
  EXPECT_EQ(clash.code, 1);
  EXPECT_NE(clash.err.find("/p/changed.txt exists already"), std::string::npos) << clash.err;
  EXPECT_NE(clash.err.find("skipped /p/same.txt: the disk holds the same bytes"), std::string::npos)
      << "the same bytes are no clash, as with rsync: " << clash.err;
  EXPECT_NE(clash.out.find("uploaded /p/new.txt\n"), std::string::npos) << "the rest go on";

  // By now changed.txt is the one file that still differs, since new.txt was stored by the run
  // before. The output may therefore name this file and no other.
  CliResult update = RunCli(In("a", {"put", "--update", src, "/", "--timeout", "60"}));
  EXPECT_EQ(update.code, 0) << update.err;
  EXPECT_NE(update.out.find("replaced /p/changed.txt\n"), std::string::npos) << update.out;
  EXPECT_EQ(update.out.find("same.txt"), std::string::npos) << update.out;
  EXPECT_EQ(update.out.find("new.txt"), std::string::npos) << update.out;
  // The stored files are whole; the old bytes of the changed one leave with the scrub, once no
  // folder table names them.
  CliResult check = RunCli(In("a", {"check"}));
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("checked 3 files: 0 problems"), std::string::npos) << check.out;

  ASSERT_EQ(AddAccount("b", user).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "60", "-q"})).code, 0);
  const std::string out = temp_.Path("out");
  CliResult got = RunCli(In("b", {"get", "/p", out, "--sync", "--timeout", "60"}));
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(ReadWholeFile(out + "/p/changed.txt"), "after, and longer");
  EXPECT_EQ(ReadWholeFile(out + "/p/same.txt"), "same");
  CliResult listed = RunCli(In("b", {"ls", "/p"}));
  // The replacement is uploaded under a temporary name that holds this word. It must not be left
  // in what another installation sees.
  EXPECT_EQ(listed.out.find(".velquor-update"), std::string::npos) << listed.out;
  EXPECT_EQ(ReadWholeFile(out + "/p/new.txt"), "new");
}

// get lays files out as cp -r does, with the files' own times, empty folders included, and keeps
// an existing local file unless --force; mv moves across folders.
// Every message of a mailbox of the user, whole.
std::vector<std::string> MailboxMessages(const DovecotServer& server, const std::string& user,
                                         const std::string& mailbox) {
  std::vector<std::string> messages;
  ImapClient client;
  std::set<std::string> uids;
  // The chain stops at the first step that fails, and the caller then gets an empty list. A caller
  // that expects messages must therefore check their number, or a failed login would pass for a
  // clean mailbox.
  if (!client.Connect("localhost", server.plain_port, false) ||
      !client.Login(user, DovecotServer::kPassword) || !client.Select(mailbox) ||
      !client.FetchUidList(uids))
    return messages;
  for (const std::string& uid : uids) {
    std::string text;
    if (client.FetchMessage(uid, text)) messages.push_back(text);
  }
  return messages;
}

// Replaces the first message of the encrypted disk's mailbox that holds `marker` by a copy that
// `edit` changed (the copy goes in first).
bool RewriteEncrypted(const DovecotServer& server, const std::string& user,
                      const std::string& marker, const std::function<void(std::string&)>& edit) {
  ImapClient client;
  std::set<std::string> uids;
  if (!OpenMailbox(client, server, user, "velquor-enc") || !client.FetchUidList(uids)) return false;
  // The set orders the ids as text, so "10" comes before "9"; the first match is the first in that
  // order. Messages that cannot be fetched are passed over.
  for (const std::string& uid : uids) {
    std::string text;
    if (!client.FetchMessage(uid, text) || text.find(marker) == std::string::npos) continue;
    edit(text);
    // The changed copy is stored before the original is deleted, so a failure in between leaves
    // two messages and not none. The new message gets a new id, since a stored message cannot be
    // edited in place.
    return AppendText(client, text, "velquor-enc") && client.DeleteMessages({uid});
  }
  return false;
}

// An encrypted disk: two homes share it by its passphrase, a home with a wrong one is refused
// and keeps nothing; the mailbox holds neither the file's bytes, its name nor its digest in any
// form a plain disk would store them; a part altered in the mailbox is refused and its file never
// written; a forged key message lets no new home in.
TEST_F(CliTest, EncryptedDiskOpensOnlyWithItsPassphrase) {
  const std::string user = DovecotServer::User(115);
  // Standard input carries two lines, first the account's password and then the passphrase of the
  // disk. The user is the same for each home, so they all meet at one mailbox.
  auto add = [&](const std::string& home, const std::string& passphrase) {
    return RunCli(In(home, {"account", "add", user, "localhost", std::to_string(server_.plain_port),
                            "--part-size", "1", "--password-stdin", "--encrypt"}),
                  "secret\n" + passphrase + "\n");
  };
  // Typed at a prompt, a new disk's passphrase is asked for twice: a slip would lock it for good.
  CliResult slip = RunOnTerminal(In("a", {"account", "add", user, "localhost",
                                          std::to_string(server_.plain_port), "--encrypt"}),
                                 "secret\ncorrect horse battery\ncorrect horse batterx\n");
  EXPECT_EQ(slip.code, 1);
  EXPECT_NE(slip.out.find("the same again: "), std::string::npos) << slip.out;
  EXPECT_NE(slip.out.find("the two passphrases differ"), std::string::npos) << slip.out;
  EXPECT_EQ(RunCli(In("a", {"account", "list"})).out, "");
  CliResult first = add("a", "correct horse battery");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("(encrypted disk)"), std::string::npos) << first.out;
  EXPECT_EQ(
      RunCli(In("a", {"account", "list"})).out,
      user + "\tlocalhost\t" + std::to_string(server_.plain_port) + "\tplain\t1 MB\tencrypted\n");
  const std::string name = "Geheimnis 名字.txt";
  // Each piece ends in its own offset, so the text has a marker that is easy to search for but is
  // not one block repeated. At 1.5 MiB the file takes two parts.
  std::string bytes;
  while (bytes.size() < 1536 * 1024) bytes += "SECRET-CONTENT-" + std::to_string(bytes.size());
  const std::string src = temp_.Path("src");
  std::filesystem::create_directories(src);
  WriteWholeFile(src + "/" + name, bytes);
  WriteWholeFile(src + "/other.txt", "another file");
  CliResult put = RunCli(
      In("a", {"put", src + "/" + name, src + "/other.txt", "/", "--sync", "--timeout", "120"}));
  ASSERT_EQ(put.code, 0) << put.err;

  CliResult second = add("b", "correct horse battery");
  ASSERT_EQ(second.code, 0) << second.err;
  const std::string out = temp_.Path("out");
  CliResult get = RunCli(In("b", {"get", "/" + name, out, "--sync", "--timeout", "120"}));
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(ReadWholeFile(out + "/" + name) == bytes);

  // The passphrase differs from the right one by a capital letter only.
  CliResult wrong = add("c", "Correct horse battery");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("wrong passphrase"), std::string::npos) << wrong.err;
  EXPECT_EQ(RunCli(In("c", {"account", "list"})).out, "") << "nothing was saved";

  const std::vector<std::string> stored = MailboxMessages(server_, user, "velquor-enc");
  EXPECT_GE(stored.size(), 4u) << "the key, three parts and a folder table";
  // An encrypted disk lives in a mailbox of its own; the plain one must stay empty, or names and
  // sizes might have been written there on the side.
  EXPECT_TRUE(MailboxMessages(server_, user, "velquor").empty());
  const std::string wire_name = TextCodec::ToWire(name);
  Md5Digest digest;
  digest.Update(bytes);
  // Lists the forms in which a plain disk would show the content, the names or the digest. 48 is a
  // multiple of 3, so each block becomes 64 base64 characters without padding, the same characters
  // that the encoding of the whole file has at that place.
  const std::vector<std::string> plain_forms = {"SECRET-CONTENT",
                                                Base64::Encode(bytes.substr(0, 48)),
                                                Base64::Encode(bytes.substr(48, 48)),
                                                name,
                                                "Geheimnis",
                                                wire_name,
                                                Base64::Encode(wire_name),
                                                Base64::Encode(name),
                                                "other.txt",
                                                Base64::Encode("another file"),
                                                digest.Text()};
  for (const std::string& message : stored)
    for (const std::string& plain : plain_forms)
      EXPECT_EQ(message.find(plain), std::string::npos) << plain;

  // One flipped bit in a part's bytes: the download fails and names the file.
  ASSERT_TRUE(RewriteEncrypted(
      server_, user, ".1.2." + std::to_string(bytes.size()) + ".", [](std::string& text) {
        // The header line with the empty line after it is 37 characters long, so adding 40 lands
        // on the fourth character of the body. It becomes 'B' if it was 'A' and 'A' otherwise, so
        // it changes in either case and remains valid base64.
        const size_t body = text.find("Content-Transfer-Encoding: base64\r\n\r\n") + 40;
        text[body] = text[body] == 'A' ? 'B' : 'A';
      }));
  // A new home has no earlier download to fall back on and must read the altered part from the
  // mailbox.
  ASSERT_EQ(add("d", "correct horse battery").code, 0);
  const std::string spoiled = temp_.Path("spoiled");
  CliResult refused = RunCli(In("d", {"get", "/" + name, spoiled, "--sync", "--timeout", "120"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("altered or not ours"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(name), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(spoiled + "/" + name));
  CliResult deep = RunCli(In("b", {"check", "--deep"}));
  EXPECT_EQ(deep.code, 1);
  EXPECT_NE((deep.out + deep.err).find(name), std::string::npos) << deep.out << deep.err;

  // A new passphrase wraps the same key: the old one no longer lets a home in, no file changes;
  // a wrong current passphrase changes nothing.
  CliResult mistaken =
      RunCli(In("b", {"account", "passphrase", user}), "wrong guess\nnew staple\n");
  EXPECT_EQ(mistaken.code, 1);
  EXPECT_NE(mistaken.err.find("wrong passphrase"), std::string::npos) << mistaken.err;
  CliResult changed =
      RunCli(In("b", {"account", "passphrase", user}), "correct horse battery\nnew staple\n");
  ASSERT_EQ(changed.code, 0) << changed.err;
  // One home tries the old passphrase and fails, another the new one and gets in. It then reads a
  // file stored before the change, which shows that the files did not have to be written again.
  EXPECT_EQ(add("f", "correct horse battery").code, 1);
  ASSERT_EQ(add("g", "new staple").code, 0);
  CliResult again = RunCli(In("g", {"get", "/other.txt", out, "--sync", "--timeout", "120"}));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ReadWholeFile(out + "/other.txt"), "another file");

  // A key message forged by someone without the passphrase lets no new home in.
  ASSERT_TRUE(RewriteEncrypted(server_, user, "X-vlq-key: ", [](std::string& text) {
    // Finds the end of the key line and goes three characters back, to a digit near the end of the
    // sealed value. It is swapped for another digit, so the line keeps its form and length and
    // only its content is wrong.
    const size_t sealed = text.find("\r\n", text.find("X-vlq-key: ")) - 3;
    text[sealed] = text[sealed] == '0' ? '1' : '0';
  }));
  CliResult forged = add("e", "new staple");
  EXPECT_EQ(forged.code, 1);
  EXPECT_NE(forged.err.find("altered or not ours"), std::string::npos) << forged.err;
  EXPECT_EQ(RunCli(In("e", {"account", "list"})).out, "");
  // This home got the key when it was added and does not need the message to go on.
  EXPECT_EQ(RunCli(In("b", {"ls", "/"})).code, 0) << "a home that holds the key goes on";
}

// A disk whose key message went is not joined with a new key (a second disk nobody else would
// see): the add is refused and saves nothing. An installation that has the disk exports its key;
// the add puts it back with --key-file, and the files read as before. A plain add of an account
// that keeps only an encrypted disk says how to add it.
TEST_F(CliTest, EncryptedDiskWithoutItsKeyMessage) {
  const std::string user = DovecotServer::User(91);
  // `more` takes the options that differ between the calls, --encrypt and --key-file. The
  // passphrase line is sent in each case, also to the plain add.
  auto add = [&](const std::string& home, const std::string& passphrase,
                 std::vector<std::string> more) {
    std::vector<std::string> words = {"account",
                                      "add",
                                      user,
                                      "localhost",
                                      std::to_string(server_.plain_port),
                                      "--part-size",
                                      "1",
                                      "--password-stdin"};
    words.insert(words.end(), more.begin(), more.end());
    return RunCli(In(home, words), "secret\n" + passphrase + "\n");
  };
  ASSERT_EQ(add("a", "first words", {"--encrypt"}).code, 0);
  const std::string src = temp_.Path("src.txt");
  WriteWholeFile(src, "sealed before the key went");
  ASSERT_EQ(RunCli(In("a", {"put", src, "/", "--sync", "--timeout", "120"})).code, 0);
  {
    // Deletes the key message behind the program's back. Find gives its id and returns 1 when
    // there is one; the asserts stop the test if the disk had no key message to begin with. The
    // connection ends with the block.
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user, "velquor-enc"));
    std::string line, uid;
    ASSERT_EQ(KeyMessage::Find(client, line, uid), 1);
    ASSERT_TRUE(client.DeleteMessages({uid}));
  }
  // The passphrase is right, but there is nothing left to check it against. Making a new key here
  // would give a second disk whose files the first home could not read.
  CliResult refused = add("b", "first words", {"--encrypt"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("the disk's key message is missing"), std::string::npos)
      << refused.err;
  EXPECT_EQ(RunCli(In("b", {"account", "list"})).out, "") << "nothing was saved";
  CliResult plain = add("b", "", {});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("--encrypt"), std::string::npos) << plain.err;
  EXPECT_EQ(RunCli(In("b", {"account", "list"})).out, "");

  const std::string key_file = temp_.Path("disk.key");
  // Home "a" still holds the key. The line on standard input is the passphrase that protects the
  // exported file, chosen here to differ from the disk's first one.
  CliResult exported = RunCli(In("a", {"account", "key", "export", key_file}), "kept words\n");
  ASSERT_EQ(exported.code, 0) << exported.err;
  struct stat info {};
  ASSERT_EQ(stat(key_file.c_str(), &info), 0);
  // Only the owner may read or write the file, whatever the umask is; the comparison covers all
  // nine permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(add("b", "wrong words", {"--encrypt", "--key-file", key_file}).code, 1);
  CliResult restored = add("b", "kept words", {"--encrypt", "--key-file", key_file});
  ASSERT_EQ(restored.code, 0) << restored.err;
  const std::string out = temp_.Path("out");
  ASSERT_EQ(RunCli(In("b", {"get", "/src.txt", out, "--sync", "--timeout", "120"})).code, 0);
  EXPECT_EQ(ReadWholeFile(out + "/src.txt"), "sealed before the key went");
  // This home gets no key file and joins with the file's passphrase. That can work only if the add
  // before it has put a key message back into the mailbox.
  EXPECT_EQ(add("c", "kept words", {"--encrypt"}).code, 0) << "the key message is back";
}

// A name as long as the file system allows downloads (its working file's name is short), and a
// name that holds terminal controls is never written raw: put, get and trash say it quoted.
TEST_F(CliTest, LongAndHostileNamesComeBackWhole) {
  ASSERT_EQ(AddAccount("n", DovecotServer::User(120)).code, 0);
  const std::string src = temp_.Path("names");
  std::filesystem::create_directories(src);
  // 251 letters and ".txt" make 255 bytes, the longest name that the usual Linux file systems
  // take. A working file named after it with something added could not be created.
  const std::string longest = std::string(251, 'n') + ".txt";
  // The name holds an escape sequence that colours a terminal and a bell character. Printed raw,
  // it would act on the user's terminal instead of being shown.
  const std::string hostile = "red\x1b[31m\a.txt";
  WriteWholeFile(src + "/" + longest, "long");
  WriteWholeFile(src + "/" + hostile, "bell");
  CliResult put = RunCli(In("n", {"put", src, "/", "--sync"}));
  ASSERT_EQ(put.code, 0) << put.err;
  CliResult got = RunCli(In("n", {"get", "/names", temp_.Path("out"), "--sync"}));
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(ReadWholeFile(temp_.Path("out/names/" + longest)), "long");
  EXPECT_EQ(ReadWholeFile(temp_.Path("out/names/" + hostile)), "bell");
  CliResult removed = RunCli(In("n", {"rm", "/names/" + hostile}));
  ASSERT_EQ(removed.code, 0) << removed.err;
  CliResult restored = RunCli(In("n", {"trash", "restore", "/names/" + hostile}));
  EXPECT_EQ(restored.code, 0) << restored.err;
  // Goes through the output of the three commands that print the name and looks for the raw
  // characters in it. The last check of the test demands the readable form, with the two
  // characters written as \x1B and \x07.
  for (const CliResult* said : {&put, &got, &restored}) {
    EXPECT_EQ(said->out.find('\x1b'), std::string::npos) << said->out;
    EXPECT_EQ(said->err.find('\x1b'), std::string::npos) << said->err;
    EXPECT_EQ(said->out.find('\a'), std::string::npos) << said->out;
  }
  EXPECT_NE(put.out.find("uploaded \"/names/red\\x1B[31m\\x07.txt\""), std::string::npos)
      << put.out;
}

TEST_F(CliTest, GetLaysOutLikeCopyAndMvMoves) {
  const std::string user = DovecotServer::User(85);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("src");
  std::filesystem::create_directories(src + "/tree/sub");
  std::filesystem::create_directories(src + "/tree/empty/inner");
  WriteWholeFile(src + "/tree/a.txt", "a");
  WriteWholeFile(src + "/tree/sub/b.bin", std::string(1500000, 'b'));
  // Whole seconds far in the past, so a file that got the time of its upload or download instead
  // would stand out.
  const std::map<std::string, time_t> modified = {{"/tree/a.txt", 946598400},
                                                  {"/tree/sub/b.bin", 1234567890}};
  // Folders keep their times too (set last: what is written into a folder changes its time).
  const std::map<std::string, time_t> folder_times = {
      {"/tree", 1011111111}, {"/tree/sub", 1111111111}, {"/tree/empty/inner", 1222222222}};
  // `every` joins files and folders, so the loops below set and compare both kinds in the same
  // way.
  std::map<std::string, time_t> every = modified;
  every.insert(folder_times.begin(), folder_times.end());
  for (const auto& [file, when] : every) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + file).c_str(), times, 0), 0);
  }
  ASSERT_EQ(RunCli(In("a", {"put", src + "/tree", "/", "--sync", "-q"})).code, 0);
  // Each file keeps its own modification time, as ls gives it.
  std::vector<std::map<std::string, std::string>> listed_files;
  ASSERT_TRUE(ParseJsonList(RunCli(In("a", {"ls", "-R", "--json", "/"})).out, listed_files));
  std::map<std::string, time_t> stored;
  for (const auto& item : listed_files) stored[item.at("path")] = std::stol(item.at("time"));
  for (const auto& [file, when] : every) EXPECT_EQ(stored[file], when) << file;
  EXPECT_NE(RunCli(In("a", {"ls", "/tree"})).out.find(CliFormat::Time(946598400) + "  a.txt\n"),
            std::string::npos);

  const std::string reference = temp_.Path("reference");
  const std::string out = temp_.Path("out");
  std::filesystem::create_directories(reference);
  // cp makes the model that get is measured against. Source and target are compared with diff -r,
  // which also notices files that are in one tree only.
  ASSERT_EQ(system(("cp -r --preserve=timestamps '" + src + "/tree' '" + reference + "'").c_str()),
            0);
  // One call fetches a folder and a single file from inside it. The folder keeps its name under
  // the target, while the file lands directly in it as b.bin, without the folders it came from.
  CliResult got = RunCli(In("a", {"get", "/tree", "/tree/sub/b.bin", out, "--sync", "-q"}));
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(system(("diff -r '" + reference + "/tree' '" + out + "/tree'").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(out + "/tree/empty/inner"));
  for (const auto& [file, when] : every) EXPECT_EQ(TimeOf(out + file), when) << file;
  EXPECT_EQ(ReadWholeFile(out + "/b.bin"), std::string(1500000, 'b')) << "a file lands as DIR/NAME";

  // A local file with other content is in the way. Keeping it is the expected outcome and no
  // error, so the exit code is 0 and the message names the option that would replace it.
  WriteWholeFile(out + "/tree/a.txt", "mine");
  CliResult kept = RunCli(In("a", {"get", "/tree/a.txt", out + "/tree", "--sync", "-q"}));
  EXPECT_EQ(kept.code, 0);
  EXPECT_NE(kept.err.find("kept " + out + "/tree/a.txt (--force replaces it)"), std::string::npos)
      << kept.err;
  EXPECT_EQ(ReadWholeFile(out + "/tree/a.txt"), "mine");
  ASSERT_EQ(RunCli(In("a", {"get", "--force", "/tree/a.txt", out + "/tree", "--sync"})).code, 0);
  EXPECT_EQ(ReadWholeFile(out + "/tree/a.txt"), "a");

  // A destination that cannot be made or written into fails at once and queues nothing.
  const std::string closed = temp_.Path("closed");
  std::filesystem::create_directories(closed);
  chmod(closed.c_str(), 0555);
  struct Refused {
    std::string folder;
    std::string said;
  };
  // The first target lies below a.txt, which is a file, so no folder can be made there. The second
  // exists but has no write permission, which counts because the command runs bound to file modes.
  const Refused refused[] = {
      {out + "/tree/a.txt/below", "cannot create " + out + "/tree/a.txt/below: "},
      {closed, "cannot write into " + closed + ": Permission denied"},
  };
  for (const Refused& r : refused) {
    CliResult at_once = RunCli(In("a", {"get", "/tree/a.txt", r.folder}), "", true);
    EXPECT_EQ(at_once.code, 1) << r.folder;
    EXPECT_NE(at_once.err.find(r.said), std::string::npos) << at_once.err;
  }
  // Both refusals came before queuing, so no part waits for a download that could not succeed.
  EXPECT_NE(RunCli(In("a", {"status"})).out.find(" 0 download parts"), std::string::npos);

  // A file made at the target after its download was queued is kept: only a download asked
  // for with --force replaces it.
  const std::string late = temp_.Path("late");
  // This get is only queued. The file written next did not exist when the download was accepted,
  // so the check at the moment of the request cannot catch it and a second one has to be made when
  // the file is finished.
  ASSERT_EQ(RunCli(In("a", {"get", "/tree/a.txt", late})).code, 0);
  WriteWholeFile(late + "/a.txt", "made meanwhile");
  CliResult queued = RunCli(In("a", {"get", "--sync", "/tree/a.txt", late}));
  EXPECT_EQ(queued.code, 1) << queued.out;
  EXPECT_NE(queued.err.find("kept " + late + "/a.txt (--force replaces it)"), std::string::npos)
      << queued.err;
  EXPECT_EQ(queued.out.find("downloaded /tree/a.txt"), std::string::npos) << queued.out;
  EXPECT_EQ(ReadWholeFile(late + "/a.txt"), "made meanwhile");
  std::filesystem::remove(late + "/a.txt");
  // The wish to replace is given with the queued download and must still be known to the later
  // sync, which has no --force of its own.
  ASSERT_EQ(RunCli(In("a", {"get", "--force", "/tree/a.txt", late})).code, 0);
  WriteWholeFile(late + "/a.txt", "made meanwhile");
  EXPECT_EQ(RunCli(In("a", {"sync", "--until-idle", "-q"})).code, 0);
  EXPECT_EQ(ReadWholeFile(late + "/a.txt"), "a");

  ASSERT_EQ(RunCli(In("a", {"mkdir", "/moved"})).code, 0);
  // Several sources need an existing folder as the target and go into it under their own names.
  CliResult into = RunCli(In("a", {"mv", "/tree/a.txt", "/tree/sub", "/moved"}));
  EXPECT_EQ(into.code, 0) << into.err;
  // /moved/renamed does not exist, so this renames the folder instead of moving it into another
  // one. The attempt after it, to move /moved below itself, would cut the tree off from its root
  // and is refused.
  EXPECT_EQ(RunCli(In("a", {"mv", "/moved/sub", "/moved/renamed"})).code, 0);
  CliResult itself = RunCli(In("a", {"mv", "/moved", "/moved/renamed"}));
  EXPECT_EQ(itself.code, 1);
  EXPECT_NE(itself.err.find("into itself"), std::string::npos) << itself.err;
  CliResult listed = RunCli(In("a", {"ls", "-R", "/moved"}));
  EXPECT_NE(listed.out.find("  a.txt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  renamed/b.bin\n"), std::string::npos) << listed.out;
  EXPECT_EQ(RunCli(In("a", {"ls", "/tree/a.txt"})).code, 1);
}

// check finds a part the mailbox lost and, with --deep, a part whose bytes changed; put
// --update of the file repairs the lost part.
TEST_F(CliTest, CheckFindsMissingAndSpoiledParts) {
  const std::string user = DovecotServer::User(86);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("c");
  std::filesystem::create_directories(src);
  // 2.5 MiB make three parts at 1 MiB, so there is a middle part to take away; small.txt has just
  // one.
  WriteWholeFile(src + "/three.bin", std::string(5 * 1048576 / 2, 't'));
  WriteWholeFile(src + "/small.txt", "small");
  ASSERT_EQ(RunCli(In("a", {"put", src, "/", "--sync", "-q"})).code, 0);
  CliResult clean = RunCli(In("a", {"check", "--deep"}));
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "checked 2 files: 0 problems\n") << "off a terminal no line per file";

  // Spoils the content of one file while its message stays in place. Together with the deletion
  // below there are two different faults, and the two kinds of check must tell them apart.
  ASSERT_TRUE(RewritePart(server_, user, "small.txt", [](std::string& text) {
    size_t at = text.rfind("c21hbGw=");  // "small" becomes "smell"
    if (at != std::string::npos) text.replace(at, 8, "c21lbGw=");
  }));
  std::string second;
  // The contents map message ids to texts that end in the part number. Only three.bin has a second
  // part, so "/2" finds its middle one.
  for (const auto& [uid, what] : MailboxContents(server_, user)) {
    if (what.size() > 2 && what.compare(what.size() - 2, 2, "/2") == 0) second = uid;
  }
  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server_, user));
  ASSERT_TRUE(client.DeleteMessages({second}));
  // A plain check compares the catalog with the messages that exist. It sees the missing part, but
  // not the changed bytes, because it downloads nothing.
  CliResult shallow = RunCli(In("a", {"check"}));
  EXPECT_EQ(shallow.code, 1);
  EXPECT_NE(shallow.out.find("/c/three.bin: part 2 of 3 is missing\n"), std::string::npos)
      << shallow.out;
  EXPECT_EQ(shallow.out.find("small.txt"), std::string::npos) << "its digest is not read";
  CliResult deep = RunCli(In("a", {"check", "--deep", "-q"}));
  EXPECT_EQ(deep.code, 1);
  EXPECT_NE(deep.err.find("download of /c/small.txt failed: the downloaded bytes do not match"),
            std::string::npos)
      << deep.err;
  // The missing part and the wrong digest are counted once each.
  EXPECT_NE(deep.out.find("checked 2 files: 2 problems"), std::string::npos) << deep.out;
  // A download of the file whose part went says so, not that its bytes are wrong.
  CliResult get = RunCli(In("a", {"get", "--sync", "/c/three.bin", temp_.Path("out")}));
  EXPECT_EQ(get.code, 1);
  EXPECT_NE(
      get.err.find("download of /c/three.bin failed: part 2 of 3 is no longer in the mailbox"),
      std::string::npos)
      << get.err;
  EXPECT_FALSE(std::filesystem::exists(temp_.Path("out/three.bin")));
  // The first part could still be fetched, so the target folder also has to be free of a working
  // file that was begun.
  EXPECT_TRUE(std::filesystem::is_empty(temp_.Path("out")));

  // Uploading the file again repairs it, though its bytes are what the catalog holds.
  EXPECT_NE(shallow.out.find("put --update"), std::string::npos) << shallow.out;
  // The local bytes are the same as the catalog's, which would normally make --update skip the
  // file. The missing part must outweigh that.
  CliResult repair = RunCli(In("a", {"put", "--update", src + "/three.bin", "/c", "-q"}));
  EXPECT_EQ(repair.code, 0) << repair.err;
  CliResult repaired = RunCli(In("a", {"check"}));
  EXPECT_NE(repaired.out.find("checked 2 files: 0 problems"), std::string::npos) << repaired.out;
  CliResult again = RunCli(In("a", {"get", "--sync", "/c/three.bin", temp_.Path("out")}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ReadWholeFile(temp_.Path("out/three.bin")), std::string(5 * 1048576 / 2, 't'));
}

// A folder table larger than the server takes (APPENDLIMIT) even cut into as many pieces as it
// may be (here one) is never published: the run that meets it ends with exit 1 and the sizes,
// reports no file uploaded that no table names, and status says it; other installations keep
// the last table.
TEST_F(CliTest, TableLargerThanTheServerTakesIsSaid) {
  ASSERT_EQ(AddAccount("a", DovecotServer::kLimitUser).code, 0);
  ASSERT_TRUE(CatalogStore(0, nullptr, ProgramHome::At(temp_.Path("a")))
                  .SetIntSetting(TableSync::kMaxPiecesSetting, 1));
  WriteWholeFile(temp_.Path("first.txt"), "first");
  ASSERT_EQ(RunCli(In("a", {"put", "--sync", temp_.Path("first.txt"), "/"})).code, 0);
  const std::string many = temp_.Path("many");
  std::filesystem::create_directories(many);
  for (int i = 0; i < 150; ++i)
    WriteWholeFile(many + "/" + std::string(60, 'n') + std::to_string(i), "x");
  CliResult put = RunCli(In("a", {"put", "--sync", many, "/", "--timeout", "120"}));
  EXPECT_EQ(put.code, 1) << put.out << put.err;
  EXPECT_NE(put.err.find("the folder table ("), std::string::npos) << put.err;
  EXPECT_NE(put.err.find("is larger than the server accepts (24.0 KiB)"), std::string::npos)
      << put.err;
  // Tables published while the parts moved name some files: those, and only those, are
  // reported uploaded, and another installation sees just them.
  size_t unpublished = 0;
  const size_t told = put.err.find(" stored file");
  ASSERT_NE(told, std::string::npos) << put.err;
  ASSERT_EQ(sscanf(put.err.c_str() + put.err.rfind(' ', told - 1) + 1, "%zu", &unpublished), 1);
  EXPECT_GT(unpublished, 0u) << put.err;
  const size_t uploaded = Occurrences(put.out, "uploaded /many/");
  EXPECT_EQ(uploaded + unpublished, 150u) << put.out << put.err;
  EXPECT_NE(put.out.find("uploaded " + std::to_string(uploaded) + " file"), std::string::npos)
      << put.out;
  CliResult status = RunCli(In("a", {"status"}));
  EXPECT_NE(status.out.find("is larger than the server accepts (24.0 KiB)"), std::string::npos)
      << status.out;

  ASSERT_EQ(AddAccount("b", DovecotServer::kLimitUser).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "-q", "--timeout", "60"})).code, 0);
  CliResult other = RunCli(In("b", {"ls", "-R", "/"}));
  EXPECT_NE(other.out.find("first.txt"), std::string::npos) << other.out;
  EXPECT_EQ(Occurrences(other.out, std::string(60, 'n')), uploaded) << other.out;
}

// The daily budget is set without a login and shown by status; a spent one says what waits.
// Parts sent side by side take the budget before they go: the day's count never passes it.
TEST_F(CliTest, DailyBudgetIsSetAndShown) {
  const std::string user = DovecotServer::User(27);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  // A limit of 0 means none, which the answer spells out for the upward direction.
  CliResult set =
      RunCli(In("a", {"account", "set", user, "--daily-down", "100", "--daily-up", "0"}));
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("100 MB down, no limit up"), std::string::npos) << set.out;
  CliResult status = RunCli(In("a", {"status"}));
  EXPECT_NE(status.out.find(user + ": today 0 B down of 100.0 MiB, 0 B up"), std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("wait for the next day"), std::string::npos) << status.out;
  // A negative budget is a mistake in the command line, hence 2 and not 1.
  EXPECT_EQ(RunCli(In("a", {"account", "set", user, "--daily-up", "-1"})).code, 2);

  // The budget of 1 MB is 1048576 bytes. A file of 300 KiB takes at least 409600 bytes as base64,
  // so two of the four fit (819200) and a third would pass the limit.
  ASSERT_EQ(RunCli(In("a", {"account", "set", user, "--daily-up", "1"})).code, 0);
  mkdir(temp_.Path("four").c_str(), 0700);
  for (int i = 0; i < 4; ++i)
    WriteWholeFile(temp_.Path("four/f" + std::to_string(i) + ".bin"), std::string(300 * 1024, 'b'));
  // Four transfers start together, so each could find the budget still unspent if it looked
  // without reserving its share. The timeout ends the run, because the other two files would wait
  // until the next day.
  CliResult put = RunCli(
      In("a", {"put", "--sync", "--transfers", "4", temp_.Path("four"), "/", "--timeout", "3"}));
  EXPECT_NE(put.code, 0);
  EXPECT_NE(put.err.find("uploads wait for the next day (the daily budget is spent)"),
            std::string::npos)
      << put.err;
  status = RunCli(In("a", {"status"}));
  EXPECT_NE(status.out.find("2 upload parts"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("uploads wait for the next day"), std::string::npos) << status.out;
  AccountStore store(0, nullptr, ProgramHome::At(temp_.Path("a")));
  AccountInfo account;
  ASSERT_TRUE(store.GetAccountByUser(user, account));
  const long long up = store.GetAccountState(AccountStore::kBudgetUpUsed, account.id);
  // More than the raw size of two files has been counted, which is 614400 bytes, so the larger
  // encoded form was charged. The upper bound is the budget itself.
  EXPECT_GT(up, 2 * 300 * 1024);
  EXPECT_LE(up, 1024 * 1024) << "the day's count passed the budget";
}

// quota says what keeps it from the quota: a refused password in the server's words, and a
// server without quotas is no failure; account list says when there is no account.
TEST_F(CliTest, QuotaAndAccountListSayWhy) {
  // Having no account is a state and not a failure: the exit code is 0, and the hint goes to
  // standard error so that a script reading the list gets nothing.
  CliResult none = RunCli(In("n", {"account", "list"}));
  EXPECT_EQ(none.code, 0);
  EXPECT_NE(none.err.find("no account yet"), std::string::npos) << none.err;

  const std::string user = DovecotServer::User(28);
  ASSERT_EQ(AddAccount("p", user).code, 0);
  {
    AccountStore store(0, nullptr, ProgramHome::At(temp_.Path("p")));
    AccountInfo account;
    ASSERT_TRUE(store.GetAccountByUser(user, account));
    // Stores a wrong password directly, past the login check that the program's own commands make.
    account.pwd = "wrong";
    ASSERT_TRUE(store.UpdateAccount(account));
  }
  CliResult refused = RunCli(In("p", {"quota"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("cannot log in"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("no error"), std::string::npos) << refused.err;
  // The second call meets an account already marked as refused and may not even connect. It must
  // still give the reason, although no new network error exists to be printed.
  CliResult again = RunCli(In("p", {"quota"}));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err.find("no error"), std::string::npos)
      << "a password refused before is said again, not 'no error': " << again.err;

  // The fixture's basic server announces no QUOTA.
  ASSERT_EQ(RunCli(In("b", {"account", "add", DovecotServer::User(29), "localhost",
                            std::to_string(server_.basic_port), "--password-stdin"}),
                   "secret\n")
                .code,
            0);
  CliResult no_quota = RunCli(In("b", {"quota"}));
  EXPECT_EQ(no_quota.code, 0) << no_quota.err;
  EXPECT_NE(no_quota.out.find("reports no storage quota"), std::string::npos) << no_quota.out;
}

// A full mailbox ends the run: the refused file is named with the server's words, the run
// says how full the mailbox is and what was not stored, and exits 1 instead of offering the
// folder table again and again; status says so until space is freed.
TEST_F(CliTest, AFullMailboxEndsTheRun) {
  // Makes bytes that do not compress, so the messages fill the quota as calculated. The
  // multiplication wraps around at 2^32, and the shift takes the higher bits because the low ones
  // of such a generator repeat quickly. Different seeds give different files.
  auto noise = [](size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
  };
  ASSERT_EQ(AddAccount("f", DovecotServer::kFullUser).code, 0);
  // 150 KiB become 200 KiB as base64, which leaves less than 100 KiB of the 300 KiB. Of the five
  // files added below, at most three can still fit.
  WriteWholeFile(temp_.Path("first.bin"), noise(150 * 1024, 1));
  CliResult first = RunCli(In("f", {"put", "--sync", "-q", temp_.Path("first.bin"), "/"}));
  ASSERT_EQ(first.code, 0) << first.err;
  mkdir(temp_.Path("more").c_str(), 0700);
  // Messages of about 28 KiB, one at a time (parts side by side may pass a quota together):
  // the mailbox fills until less room is left than one takes.
  for (int i = 0; i < 5; ++i)
    WriteWholeFile(temp_.Path("more/m" + std::to_string(i) + ".bin"), noise(20 * 1024, 7 + i));
  CliResult full = RunCli(
      In("f", {"put", "--sync", "--transfers", "1", temp_.Path("more"), "/", "--timeout", "120"}));
  EXPECT_EQ(full.code, 1) << full.err;
  // The timeout is far away and must not be the reason for the end. The run has to recognise that
  // waiting frees no space.
  EXPECT_EQ(full.err.find("gave up after"), std::string::npos) << "the run ended by itself";
  EXPECT_NE(full.err.find("OVERQUOTA"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("the mailbox is full ("), std::string::npos) << full.err;
  EXPECT_NE(full.err.find(" of 300.0 KiB used): "), std::string::npos) << full.err;
  EXPECT_NE(full.err.find(" files not stored"), std::string::npos) << full.err;
  CliResult status = RunCli(In("f", {"status"}));
  EXPECT_NE(status.out.find("the mailbox is full"), std::string::npos) << status.out;
  CliResult check = RunCli(In("f", {"check"}));
  EXPECT_EQ(check.err.find("no error"), std::string::npos) << check.err;
  // The file stored before the mailbox filled up is still listed, so the failed run did not harm
  // what was there.
  CliResult listed = RunCli(In("f", {"ls", "/"}));
  EXPECT_NE(listed.out.find("first.bin"), std::string::npos) << listed.out;
}

// A certificate does not become trusted by waiting: a run that meets one it cannot trust ends
// at once with the reason, whether it waits for the end or runs on.
TEST_F(CliTest, AnUntrustedCertificateEndsTheRunAtOnce) {
  const std::string user = DovecotServer::User(94);
  // The account is added while the server's certificate is trusted, so the setup succeeds and only
  // the later runs meet the problem.
  ASSERT_EQ(RunCli(In("t", {"account", "add", user, "localhost", std::to_string(server_.tls_port),
                            "--tls", "--password-stdin"}),
                   "secret\n")
                .code,
            0);
  WriteWholeFile(temp_.Path("c.txt"), "c");
  // Exchanges the authority that is trusted, not the server's certificate. For the program the
  // same server has become one it cannot verify.
  server_.TrustCa(server_.other_ca_file());
  // Neither run may retry or wait for its timeout. The plain sync is included because it normally
  // runs on through network errors.
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"put", "--sync", temp_.Path("c.txt"), "/", "--timeout", "60"},
        std::vector<std::string>{"sync", "--timeout", "60"}}) {
    CliResult result = RunCli(In("t", run));
    EXPECT_EQ(result.code, 1) << run[0];
    EXPECT_NE(result.err.find("the server's certificate is not trusted"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("retrying"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("gave up after"), std::string::npos) << result.err;
  }
  // With the right authority back, the same home syncs again, so the refusal left no lasting mark
  // on the account.
  server_.TrustCa(server_.ca_file());
  CliResult trusted = RunCli(In("t", {"sync", "--until-idle", "--timeout", "60"}));
  EXPECT_EQ(trusted.code, 0) << trusted.err;
}

// A catalog whose tables lack what this version reads (damaged, or another program's) is not an
// empty disk: every command says why it cannot read it and exits 1, and the file stays as it was.
TEST_F(CliTest, ACatalogOfAnotherLayoutIsRefusedByEveryCommand) {
  ASSERT_EQ(AddAccount("d", DovecotServer::User(118)).code, 0);
  const std::string catalog = ProgramHome::At(temp_.Path("d")).CatalogPath();
  const char* damages[] = {"alter table file rename column file_name to fname",
                           "drop table part_digest"};
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    const std::string copy = temp_.Path("damaged.db");
    std::filesystem::copy_file(catalog, copy, std::filesystem::copy_options::overwrite_existing);
    {
      SqlDatabase db;
      db.Open(copy, 1000);
      db.Execute(damage);
    }
    const std::string refused = ProgramHome::At(temp_.Path("e")).CatalogPath();
    std::filesystem::create_directories(std::filesystem::path(refused).parent_path());
    std::filesystem::copy_file(copy, refused, std::filesystem::copy_options::overwrite_existing);
    for (const std::vector<std::string>& command : {std::vector<std::string>{"ls", "/"},
                                                    {"status"},
                                                    {"sync", "--until-idle", "--timeout", "20"},
                                                    {"put", copy, "/"},
                                                    {"account", "list"},
                                                    {"queue"},
                                                    {"trash", "ls"},
                                                    {"check"}}) {
      CliResult result = RunCli(In("e", command));
      EXPECT_EQ(result.code, 1) << command[0];
      EXPECT_NE(result.err.find("cannot read the catalog "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("another program's file"), std::string::npos) << result.err;
    }
    auto layout = [](const std::string& path) {
      SqlDatabase db;
      db.Open(path, 1000);
      std::string text;
      for (SqlQuery q = db.Query("select sql from sqlite_master order by name"); !q.Eof(); q.Next())
        text += q.Text(0) + "\n";
      return text;
    };
    EXPECT_EQ(layout(ProgramHome::At(temp_.Path("e")).CatalogPath()), layout(copy))
        << "the refused catalog is left as it was";
  }
}

// quota reads the server's storage quota; remove --purge asks, then empties the mailbox.
TEST_F(CliTest, QuotaAndPurge) {
  CliResult quota_user = AddAccount("q", DovecotServer::kQuotaUser);
  ASSERT_EQ(quota_user.code, 0) << quota_user.err;
  // The limit comes from the server's setup for this user, while the used amount may vary and is
  // left out of the comparison.
  CliResult quota = RunCli(In("q", {"quota"}));
  EXPECT_EQ(quota.code, 0) << quota.err;
  EXPECT_NE(quota.out.find(" of 300.0 KiB used ("), std::string::npos) << quota.out;

  const std::string user = DovecotServer::User(87);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  WriteWholeFile(temp_.Path("one.txt"), "one");
  ASSERT_EQ(RunCli(In("a", {"put", temp_.Path("one.txt"), "/", "--sync", "-q"})).code, 0);
  ASSERT_FALSE(MailboxContents(server_, user).empty());
  // No --yes is given and standard input is empty, so there is nobody to agree. The command has to
  // stop with 1 and keep the account, and the mailbox is emptied only by the second call.
  CliResult asked = RunCli(In("a", {"account", "remove", user, "--purge"}));
  EXPECT_EQ(asked.code, 1);
  EXPECT_NE(asked.err.find("confirm with --yes"), std::string::npos) << asked.err;
  EXPECT_NE(RunCli(In("a", {"account", "list"})).out.find(user), std::string::npos);
  CliResult purged = RunCli(In("a", {"account", "remove", user, "--purge", "--yes"}));
  EXPECT_EQ(purged.code, 0) << purged.err;
  EXPECT_TRUE(MailboxContents(server_, user).empty());
  EXPECT_EQ(RunCli(In("a", {"account", "list"})).out, "");
}

// On a terminal a run draws one line for the whole run, redrawn in place at most ten times a
// second, and ends with the summary; per-file lines are for pipes and files.
TEST_F(CliTest, ProgressLineOnATerminal) {
  const std::string user = DovecotServer::User(88);
  // A paced link keeps the run going for a second or more, however fast the machine.
  ByteProxy paced(server_.plain_port, 2 * 1048576);
  ASSERT_EQ(AddAccount("a", user, "secret\n", paced.port()).code, 0);
  const std::string src = temp_.Path("t");
  std::filesystem::create_directories(src);
  for (int i = 0; i < 6; ++i)
    WriteWholeFile(src + "/f" + std::to_string(i), std::string(1500000, 'f'));
  const auto start = std::chrono::steady_clock::now();
  const CliResult run = RunOnTerminal(In("a", {"put", src, "/", "--sync", "--timeout", "60"}));
  const std::string& screen = run.out;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.code, 0) << screen;
  size_t redraws = 0;
  for (size_t at = screen.find("\r\033[K"); at != std::string::npos;
       at = screen.find("\r\033[K", at + 1))
    ++redraws;
  EXPECT_GT(redraws, 0u) << screen;
  EXPECT_LE(static_cast<double>(redraws), seconds * 10 + 3) << "at most ten redraws a second";
  EXPECT_NE(screen.find("/6 files  "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" / 8.6 MiB  "), std::string::npos) << screen;
  EXPECT_NE(screen.find("uploaded 6 files, 8.6 MiB in "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("uploaded /t/"), std::string::npos) << "no per-file lines on a terminal";

  // A long look at the mailbox over a slow link says what it waits for.
  ByteProxy slow(server_.plain_port, 0, 150);
  ASSERT_EQ(AddAccount("b", user, "secret\n", slow.port()).code, 0);
  const CliResult made = RunOnTerminal(In("b", {"mkdir", "/made"}));
  EXPECT_EQ(made.code, 0) << made.out;
  EXPECT_NE(made.out.find(" ..."), std::string::npos) << made.out;
  EXPECT_TRUE(made.out.find("looking at the mailbox ...") != std::string::npos ||
              made.out.find("bringing the folder table up to date ...") != std::string::npos)
      << made.out;
}

// Whether `holds` comes true within `limit`, looked at every 20 ms (another process's doing).
bool WithinLimit(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether a file system other than the folder's own is mounted at `folder`, waiting up to
// `limit` for it.
bool MountedAt(const std::string& folder, std::chrono::seconds limit) {
  return WithinLimit(
      [&] {
        struct stat at {
        }, above{};
        return stat(folder.c_str(), &at) == 0 && stat((folder + "/..").c_str(), &above) == 0 &&
               at.st_dev != above.st_dev;
      },
      limit);
}

// A mount killed before what was written through it went to the disk, or while its upload
// runs (the link paced so that it runs for seconds), loses nothing: its next run hands it over
// or goes on with the upload, and it is stored.
TEST_F(CliTest, AMountKilledBeforeItStoredAFileLosesNothing) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  const struct {
    const char* when;
    int user;
    size_t size;
    unsigned long long sent_before_kill;  // bytes on the paced link; 0: at once
  } cases[] = {
      {"before it handed the file over", 130, 20, 0},
      {"while its upload runs", 143, 6 * 1048576, 2 * 1048576},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.when);
    const std::string home = "h" + std::to_string(each.user);
    ByteProxy paced(server_.plain_port, 2 * 1048576);
    ASSERT_EQ(AddAccount(home, DovecotServer::User(each.user), "secret\n", paced.port()).code, 0);
    const std::string mountpoint = temp_.Path("mnt" + std::to_string(each.user));
    std::filesystem::create_directories(mountpoint);
    const std::string err = temp_.Path("mount" + std::to_string(each.user) + ".err");
    auto mount = [&] { return StartCli(In(home, {"mount", mountpoint}), err); };
    pid_t pid = mount();
    ASSERT_TRUE(MountedAt(mountpoint, std::chrono::seconds(30))) << ReadWholeFile(err);
    const std::string bytes = TestBytes(each.size, each.user);
    const unsigned long long before = paced.up();
    WriteWholeFile(mountpoint + "/kept.bin", bytes);
    if (each.sent_before_kill > 0) {
      ASSERT_TRUE(WithinLimit([&] { return paced.up() - before >= each.sent_before_kill; },
                              std::chrono::seconds(30)));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(umount2(mountpoint.c_str(), MNT_DETACH), 0);

    pid = mount();
    ASSERT_TRUE(MountedAt(mountpoint, std::chrono::seconds(30)));
    EXPECT_EQ(ReadWholeFile(mountpoint + "/kept.bin"), bytes);
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(30)), 0) << ReadWholeFile(err);
    EXPECT_EQ(RunCli(In(home, {"sync", "--until-idle"})).code, 0);
    const std::string out = temp_.Path("out" + std::to_string(each.user));
    std::filesystem::create_directories(out);
    const CliResult got = RunCli(In(home, {"get", "--sync", "/kept.bin", out}));
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(ReadWholeFile(out + "/kept.bin"), bytes);
  }
}

// mount --daemon returns once the disk is mounted, and the mount goes on without it.
TEST_F(CliTest, AMountInTheBackgroundIsUpWhenTheCommandReturns) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  const std::string user = DovecotServer::User(135);
  std::string mountpoint;
  ASSERT_NO_FATAL_FAILURE(MountPointFor(user, mountpoint));
  const CliResult started = RunCli(In("h", {"mount", "--daemon", mountpoint}));
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.err.find("fusermount3 -u ends it"), std::string::npos) << started.err;
  EXPECT_TRUE(MountedAt(mountpoint, std::chrono::seconds(0)));
  WriteWholeFile(mountpoint + "/background.txt", "written");
  EXPECT_EQ(ReadWholeFile(mountpoint + "/background.txt"), "written");
  EXPECT_EQ(system(("fusermount3 -u " + mountpoint).c_str()), 0);
}

}  // namespace
