// velquor-cli end to end, as a user runs it, against the Dovecot fixture.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/ProgramHome.h"
#include "engine/SyncEngine.h"
#include "engine/WorkerLock.h"
#include "support/DovecotServer.h"
#include "support/TempHome.h"

extern char** environ;

namespace {

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

std::string ProgramBeside(const std::string& relative) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, static_cast<size_t>(n > 0 ? n : 0));
  return dir.substr(0, dir.rfind('/')) + "/" + relative;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs velquor-cli with the arguments and the text on standard input.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  const std::string cli = ProgramBeside("../src/cli/velquor-cli");
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv = {const_cast<char*>(cli.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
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

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  std::vector<std::string> In(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", temp_.Path(home)});
    return args;
  }

  CliResult AddAccount(const std::string& home, const std::string& user,
                       const std::string& password = "secret\n") {
    return RunCli(In(home, {"account", "add", user, "localhost", std::to_string(server_.plain_port),
                            "--part-size", "1", "--password-stdin"}),
                  password);
  }

  DovecotServer server_;
  TempHome temp_;
};

TEST_F(CliTest, WrongPasswordOrServerStoresNothing) {
  const std::string user = DovecotServer::User(60);
  CliResult wrong = AddAccount("h", user, "not-the-password\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("用户登录失败，请检查用户名和密码是否正确，并确认开通IMAP服务"),
            std::string::npos);
  CliResult closed =
      RunCli(In("h", {"account", "add", user, "localhost", "1", "--password-stdin"}), "secret\n");
  EXPECT_EQ(closed.code, 1);
  EXPECT_NE(closed.err.find("连接服务器失败，请检查服务器设置是否正确"), std::string::npos);
  CliResult list = RunCli(In("h", {"account", "list"}));
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "") << "nothing was saved";
  const std::vector<std::vector<std::string>> usage = {
      {"account", "add", user, "localhost", "143"},  // no --password-stdin
      {"account", "add", user, "localhost", "70000", "--password-stdin"},
      {"account", "add", user, "localhost", "143", "--part-size", "2048", "--password-stdin"},
      {"frobnicate"},
      {"ls", "--no-such-option"},
  };
  for (const auto& args : usage) EXPECT_EQ(RunCli(In("h", args), "secret\n").code, 2);
}

TEST_F(CliTest, PutSyncListGetOnTwoHomes) {
  const std::string user = DovecotServer::User(61);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  const std::string src = temp_.Path("src");
  std::filesystem::create_directories(src + "/tree/sub");
  std::string big(2 * 1048576 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  WriteWholeFile(src + "/single.txt", "one file");
  WriteWholeFile(src + "/tree/big.bin", big);
  WriteWholeFile(src + "/tree/sub/note.txt", "deep");
  ASSERT_EQ(RunCli(In("a", {"mkdir", "/docs"})).code, 0);
  CliResult put = RunCli(In("a", {"put", src + "/single.txt", src + "/tree", "/docs"}));
  ASSERT_EQ(put.code, 0) << put.err;
  CliResult sync = RunCli(In("a", {"sync", "--until-idle", "--timeout", "120"}));
  ASSERT_EQ(sync.code, 0) << sync.err;
  EXPECT_NE(sync.out.find("uploaded big.bin(第3部分)"), std::string::npos) << sync.out;

  ASSERT_EQ(AddAccount("b", user).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  CliResult ls = RunCli(In("b", {"ls", "/docs/tree"}));
  EXPECT_EQ(ls.code, 0);
  EXPECT_NE(ls.out.find("file       2,048 KB"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("folder         1 KB"), std::string::npos) << ls.out;
  const std::string out = temp_.Path("out");
  CliResult get = RunCli(In("b", {"get", "/docs", out, "--sync", "--timeout", "120"}));
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(ReadWholeFile(out + "/docs/tree/big.bin") == big);
  EXPECT_EQ(ReadWholeFile(out + "/docs/tree/sub/note.txt"), "deep");
  EXPECT_EQ(ReadWholeFile(out + "/docs/single.txt"), "one file");

  // Changes made in one home reach the other.
  ASSERT_EQ(RunCli(In("b", {"mv", "/docs/single.txt", "renamed.txt"})).code, 0);
  ASSERT_EQ(RunCli(In("b", {"rm", "/docs/tree/sub"})).code, 0);
  ASSERT_EQ(RunCli(In("b", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  ASSERT_EQ(RunCli(In("a", {"sync", "--until-idle", "--timeout", "120"})).code, 0);
  CliResult after = RunCli(In("a", {"ls", "/docs"}));
  EXPECT_NE(after.out.find("renamed.txt"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("single.txt"), std::string::npos) << after.out;
  EXPECT_EQ(RunCli(In("a", {"ls", "/docs/tree/sub"})).code, 1);
}

TEST_F(CliTest, BadPutsQueueNothing) {
  const std::string user = DovecotServer::User(62);
  ASSERT_EQ(AddAccount("a", user).code, 0);
  WriteWholeFile(temp_.Path("a|b.txt"), "bar");
  WriteWholeFile(temp_.Path("fine.txt"), "fine");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"put", temp_.Path("fine.txt"), temp_.Path("a|b.txt"), "/"}, "名称中不能含有"},
      {{"put", temp_.Path("fine.txt"), temp_.Path("missing.txt"), "/"}, "cannot read"},
      {{"put", temp_.Path("fine.txt"), "/nowhere"}, "no remote folder"},
      {{"get", "/nothing.txt", temp_.Path("dl")}, "no remote item"},
      {{"rm", "/nothing.txt"}, "no remote item"},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(In("a", c.args));
    EXPECT_EQ(result.code, 1) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  CliResult status = RunCli(In("a", {"status"}));
  EXPECT_NE(status.out.find("0 upload parts, 0 download parts"), std::string::npos) << status.out;
  EXPECT_EQ(RunCli(In("a", {"ls"})).out, "");
}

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
  EXPECT_EQ(RunCli(In("m", {"account", "remove", DovecotServer::User(63)})).code, 0);
  EXPECT_EQ(RunCli(In("m", {"ls"})).code, 0);
}

}  // namespace

namespace {

TEST_F(CliTest, OneProcessAtATimeRunsTheWorkers) {
  const std::string user = DovecotServer::User(57);
  ASSERT_EQ(AddAccount("h", user).code, 0);
  WorkerLock held;  // as a desktop program or a cron sync of the same home would hold it
  ASSERT_TRUE(held.Acquire(SyncEngine::WorkerLockPath(ProgramHome::At(temp_.Path("h")), 1)));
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
  held.Release();
  EXPECT_EQ(RunCli(In("h", {"sync", "--until-idle", "--timeout", "60"})).code, 0);
}

}  // namespace
