#include "cli/CliApp.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "app/DisplayText.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/AccountCheck.h"

namespace {


std::string ParentOf(const std::string& disk_path) {
  size_t slash = disk_path.rfind('\\');
  return slash == 0 ? "\\" : disk_path.substr(0, slash);
}

}  // namespace

bool CliApp::ToDiskPath(const std::string& remote, std::string& disk) {
  disk.clear();
  size_t start = 0;
  while (start <= remote.size()) {
    size_t end = remote.find('/', start);
    if (end == std::string::npos) end = remote.size();
    std::string part = remote.substr(start, end - start);
    if (part == "." || part == ".." || part.find('\\') != std::string::npos) return false;
    if (!part.empty()) disk += "\\" + part;
    start = end + 1;
  }
  if (disk.empty()) disk = "\\";
  return true;
}

int CliApp::Fail(const std::string& message) {
  fprintf(stderr, "velquor-cli: %s\n", message.c_str());
  return 1;
}

int CliApp::Usage(const std::string& message) {
  fprintf(stderr, "velquor-cli: %s (see velquor-cli --help)\n", message.c_str());
  return 2;
}

int CliApp::Run() {
  const std::string& c = args_.command;
  if (c == "account") return AccountCommand();
  if (c == "ls") return List();
  if (c == "mkdir") return MakeFolder();
  if (c == "put") return Put();
  if (c == "get") return Get();
  if (c == "rm") return Remove();
  if (c == "mv") return Rename();
  if (c == "sync") return RunWorkers(args_.Has("--until-idle"));
  if (c == "status") return Status();
  if (c == "queue") return Queue();
  return Usage(c.empty() ? "no command given" : "unknown command " + c);
}

int CliApp::AccountCommand() {
  if (args_.args.empty()) return Usage("account needs add, list, password or remove");
  std::string sub = args_.args.front();
  args_.args.erase(args_.args.begin());
  if (sub == "add") return AccountAdd();
  if (sub == "list") return AccountList();
  if (sub == "remove") return AccountRemove();
  if (sub == "password") return AccountPassword();
  return Usage("unknown account command " + sub);
}

int CliApp::AccountAdd() {
  if (args_.args.size() != 3) return Usage("account add needs USER HOST PORT");
  AccountInfo account;
  account.user = args_.args[0];
  account.host = args_.args[1];
  account.ssl_flag = args_.Has("--tls") ? 1 : 0;
  long port = 0, part_size = 10;
  args_.options["--port"] = args_.args[2];
  if (!args_.Number("--port", 1, 65535, port) ||
      !args_.Number("--part-size", kMinPartSizeMb, kMaxPartSizeMb, part_size))
    return Usage(args_.error);
  account.port = static_cast<int>(port);
  account.part_size = static_cast<int>(part_size);
  size_t at = account.user.find('@');
  if (at == std::string::npos || at + 1 == account.user.size() ||
      !RemoteInput::IsSafeName(account.user))
    return Fail("邮箱地址不正确，请重新输入");
  if (!ReadPassword(account.pwd)) return 1;
  CatalogStore store(0, &notifier_);
  AccountInfo existing;
  if (store.GetAccountByUser(account.user, existing))
    return Fail("account " + account.user + " exists already");
  const bool require_tls = args_.Has("--require-tls");
  AccountCheck check;
  if (!check.Run(account, require_tls)) return LoginFailed(account, check.error());
  store.AddAccount(account);
  if (!store.GetAccountByUser(account.user, existing)) return Fail("the account was not saved");
  check.RememberTls(store, existing.id, require_tls);
  printf("account %s added%s\n", account.user.c_str(),
         check.used_tls() || require_tls ? " (TLS required from now on)" : "");
  return 0;
}

// The password never comes from the command line: from --password-file, VELQUOR_PASSWORD,
// standard input (--password-stdin), or a prompt without echo when that is a terminal.
bool CliApp::ReadPassword(std::string& password) {
  auto file = args_.options.find("--password-file");
  const char* from_environment = std::getenv("VELQUOR_PASSWORD");
  bool read = false;
  if (file != args_.options.end()) {
    std::ifstream in(file->second);
    read = in && std::getline(in, password);
    if (!read) Fail("cannot read the password from " + file->second);
  } else if (from_environment != nullptr) {
    password = from_environment;
    read = true;
  } else if (args_.Has("--password-stdin") || !isatty(STDIN_FILENO)) {
    read = static_cast<bool>(std::getline(std::cin, password));
    if (!read) Fail("no password on standard input");
  } else {
    read = PromptPassword(password);
    if (!read) Fail("no password given");
  }
  if (read && !password.empty() && password.back() == '\r') password.pop_back();
  return read;
}

bool CliApp::PromptPassword(std::string& password) {
  fprintf(stderr, "password: ");
  fflush(stderr);
  struct termios saved {};
  bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    struct termios silent = saved;
    silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  bool read = static_cast<bool>(std::getline(std::cin, password));
  if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  fprintf(stderr, "\n");
  return read;
}

int CliApp::LoginFailed(const AccountInfo& account, NetError error) {
  return Fail("cannot log in to " + account.host + ":" + std::to_string(account.port) + " as " +
              account.user + ": " + NetErrorEnglish(error));
}

// A new password, checked with the server before it is saved; the workers use it from their
// next start, and a refusal the server gave the old one is forgotten.
int CliApp::AccountPassword() {
  if (args_.args.size() != 1) return Usage("account password needs USER");
  CatalogStore store(0, &notifier_);
  AccountInfo account;
  if (!store.GetAccountByUser(args_.args[0], account)) return Fail("no account " + args_.args[0]);
  if (!ReadPassword(account.pwd)) return 1;
  const bool require_tls = store.GetAccountState(CatalogStore::kRequireTls, account.id) != 0;
  AccountCheck check;
  if (!check.Run(account, require_tls)) return LoginFailed(account, check.error());
  if (!store.UpdateAccount(account)) return Fail("the new password was not saved");
  check.RememberTls(store, account.id, require_tls);
  printf("password of %s changed\n", account.user.c_str());
  return 0;
}

int CliApp::AccountList() {
  std::vector<AccountInfo> accounts;
  CatalogStore(0, &notifier_).GetAccount(accounts);
  for (const AccountInfo& a : accounts)
    printf("%s\t%s\t%d\t%s\t%d MB\n", a.user.c_str(), a.host.c_str(), a.port,
           a.ssl_flag == 1 ? "tls" : "plain", a.part_size);
  return 0;
}

int CliApp::AccountRemove() {
  if (args_.args.size() != 1) return Usage("account remove needs USER");
  CatalogStore store(0, &notifier_);
  AccountInfo account;
  if (!store.GetAccountByUser(args_.args[0], account)) return Fail("no account " + args_.args[0]);
  store.DelAccount(account.id);
  printf("account %s removed\n", account.user.c_str());
  return 0;
}

bool CliApp::PickAccount() {
  CatalogStore store(0, &notifier_);
  if (!args_.account.empty()) {
    if (store.GetAccountByUser(args_.account, account_)) return true;
    Fail("no account " + args_.account);
    return false;
  }
  std::vector<AccountInfo> accounts;
  store.GetAccount(accounts);
  if (accounts.size() == 1) {
    account_ = accounts.front();
    return true;
  }
  if (accounts.empty()) {
    Fail("no account yet: add one with velquor-cli account add USER HOST PORT --password-stdin");
    return false;
  }
  std::string names;
  for (const AccountInfo& a : accounts) names += (names.empty() ? "" : ", ") + a.user;
  Fail("several accounts (" + names + "): choose one with -a USER");
  return false;
}

bool CliApp::OpenEngine() {
  if (!PickAccount()) return false;
  engine_ = std::make_unique<SyncEngine>(&notifier_);
  if (engine_->Open(account_)) return true;
  Fail("the account " + account_.user + " cannot be opened");
  return false;
}

int CliApp::List() {
  if (args_.args.size() > 1) return Usage("ls takes one remote folder");
  std::string folder;
  if (!ToDiskPath(args_.args.empty() ? "/" : args_.args[0], folder))
    return Usage("bad remote path");
  if (!OpenEngine()) return 1;
  if (folder != "\\" && !engine_->FolderExists(folder)) return Fail("no remote folder " + folder);
  FolderTree::Children children;
  engine_->ListFolder(folder == "\\" ? folder : folder + "\\", children);
  for (const auto& [name, entry] : children)
    printf("%-6s %12s  %s  %s\n", entry.kind == 2 ? "folder" : "file",
           SizeText(entry.kind == 2 ? 0 : entry.size).c_str(), TimeText(entry.time).c_str(),
           name.c_str());
  return 0;
}

int CliApp::MakeFolder() {
  std::string path;
  if (args_.args.size() != 1 || !ToDiskPath(args_.args[0], path) || path == "\\")
    return Usage("mkdir takes one remote folder");
  if (!OpenEngine()) return 1;
  const bool parents = args_.Has("-p");
  if (parents && engine_->FolderExists(path)) return 0;
  if (engine_->ItemExists(path)) return Fail(path + " exists already");
  if (!parents && !engine_->FolderExists(ParentOf(path)) && ParentOf(path) != "\\")
    return Fail("no remote folder " + ParentOf(path));
  // With -p every missing folder on the way is made, from the top down.
  std::vector<std::string> steps;
  for (size_t slash = parents ? path.find('\\', 1) : std::string::npos;
       slash != std::string::npos; slash = path.find('\\', slash + 1))
    steps.push_back(path.substr(0, slash));
  steps.push_back(path);
  for (const std::string& step : steps) {
    if (engine_->FolderExists(step)) continue;
    if (engine_->ItemExists(step)) return Fail(step + " exists already");
    if (!engine_->AddFolder(step)) return Fail("cannot create " + step + ": " + CatalogProblem());
  }
  return 0;
}
