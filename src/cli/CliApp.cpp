/*
 * Runs one velquor-cli command and turns its outcome into the exit code, and holds the helpers
 * that the commands share. Run picks the handler by name. A handler that works on a disk calls
 * OpenEngine first, which chooses account_ and then fills engine_; FetchTree, ClaimOrAwaitSync,
 * ScanWithPhase and PhaseText use both without checking, so they must come after it. Status opens
 * no engine and asks the services about each account instead. Problems go to standard error
 * through Fail or Usage, while results go to standard output, so JSON output is not mixed with
 * messages.
 */
#include "cli/CliApp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "app/LocalName.h"
#include "app/Paths.h"
#include "cli/CliFormat.h"
#include "cli/PhaseLine.h"

// Splits at each slash and drops empty parts, so leading, trailing and doubled slashes make no
// difference: "photos//a.jpg/" gives the same path as "/photos/a.jpg". On false, `disk` may
// already hold the parts before the refused one, so callers must not use it.
bool CliApp::ToDiskPath(const std::string& remote, std::string& disk) {
  disk.clear();
  size_t start = 0;
  // The bound is <= so that an empty path or a trailing slash still yields one last empty part,
  // which substr allows at exactly size(). The final part sets `start` to size() + 1, which ends
  // the loop: for "a", `end` is 1 and `start` becomes 2.
  while (start <= remote.size()) {
    size_t end = remote.find('/', start);
    if (end == std::string::npos) end = remote.size();
    std::string part = remote.substr(start, end - start);
    // Tested on the part as typed, before LocalName::ToDisk can change its spelling.
    if (part == "." || part == "..") return false;
    if (!part.empty()) disk += "\\" + LocalName::ToDisk(part);
    start = end + 1;
  }
  // No part was left, as with "", "/" or "//": all of them mean the root.
  if (disk.empty()) disk = "\\";
  return true;
}

// Looks only at the last name; the folders above it are not tested.
bool CliApp::StorableName(const std::string& disk_path) {
  const std::string name = NameOf(disk_path);
  if (DiskService::IsStorableName(name)) return true;
  Fail("a name on the disk cannot hold \\, | or control characters: " +
       CliFormat::Shown(disk_path));
  return false;
}

// The root is its own parent, so a loop that climbs with this must stop at "\" by itself. In "\a"
// the only backslash is at 0, and cutting there would leave an empty string instead of the root.
std::string CliApp::ParentOf(const std::string& disk_path) {
  size_t slash = disk_path.rfind('\\');
  return slash == 0 ? "\\" : disk_path.substr(0, slash);
}

// The root gives an empty name. A string without a backslash comes back whole, since npos + 1
// wraps round to 0.
std::string CliApp::NameOf(const std::string& disk_path) {
  return disk_path.substr(disk_path.rfind('\\') + 1);
}

// The root already ends in the separator, so it is left out before joining; otherwise "\" and "b"
// would make "\\b" with two backslashes.
std::string CliApp::Child(const std::string& folder, const std::string& name) {
  return (folder == "\\" ? "" : folder) + "\\" + name;
}

// Returns exit code 1 so that a command can end with `return Fail(...)`. Functions returning bool
// must call it and return false separately, because the 1 would convert to true.
int CliApp::Fail(const std::string& message) {
  fprintf(stderr, "velquor-cli: %s\n", message.c_str());
  return 1;
}

int CliApp::PathError(const std::string& remote) {
  return Usage("not a remote path (. and .. are not names): " + remote);
}

// Returns 2, which sets a wrong command line apart from a command that ran and failed.
int CliApp::Usage(const std::string& message) {
  fprintf(stderr, "velquor-cli: %s (see velquor-cli %s -h)\n", message.c_str(),
          args_.command.c_str());
  return 2;
}

int CliApp::Run() {
  using Command = int (CliApp::*)();
  static const std::map<std::string, Command> kCommands = {{"account", &CliApp::AccountCommand},
                                                           {"ls", &CliApp::List},
                                                           {"du", &CliApp::DiskUsage},
                                                           {"mkdir", &CliApp::MakeFolder},
                                                           {"put", &CliApp::Put},
                                                           {"get", &CliApp::Get},
                                                           {"rm", &CliApp::Remove},
                                                           {"mv", &CliApp::Move},
                                                           {"status", &CliApp::Status},
                                                           {"queue", &CliApp::Queue},
                                                           {"check", &CliApp::Check},
                                                           {"quota", &CliApp::Quota},
                                                           {"mount", &CliApp::Mount},
                                                           {"trash", &CliApp::TrashCommand}};
  // One catalog connection for the whole command, shared by its engine and its own reads.
  const auto catalog = AccountService::KeepCatalog();
  const std::string& c = args_.command;
  // Handled outside the table because RunWorkers takes an argument and so does not fit the Command
  // signature.
  if (c == "sync") return RunWorkers(args_.Has("--until-idle"));
  auto command = kCommands.find(c);
  if (command != kCommands.end()) return (this->*command->second)();
  // The string built for an unknown command lives until the end of the whole fprintf call, so its
  // c_str() is still valid while it is printed.
  fprintf(stderr, "velquor-cli: %s (see velquor-cli --help)\n",
          c.empty() ? "no command given" : ("unknown command " + c).c_str());
  return 2;
}

// The named account; else the only one, or the one marked default.
bool CliApp::PickAccount() {
  // On true account_ is set. The list is read before a named account is looked up, so an
  // unreadable catalog is reported as that and not as a missing account.
  AccountService service(&notifier_);
  std::vector<AccountInfo> accounts;
  if (!ReadAccounts(service, accounts)) return false;
  if (!args_.account.empty()) {
    if (service.Find(args_.account, account_).ok()) return true;
    Fail("no account " + args_.account);
    return false;
  }
  auto marked = std::find_if(accounts.begin(), accounts.end(),
                             [](const AccountInfo& a) { return a.is_default != 0; });
  // A single account is taken whether or not it is marked. With several, the first marked one
  // wins, and without a mark the user has to choose.
  if (accounts.size() == 1 || marked != accounts.end()) {
    account_ = accounts.size() == 1 ? accounts.front() : *marked;
    return true;
  }
  if (accounts.empty()) {
    Fail("no account yet: add one with velquor-cli account add USER HOST PORT");
    return false;
  }
  std::string names;
  for (const AccountInfo& a : accounts) names += (names.empty() ? "" : ", ") + a.user;
  Fail("several accounts (" + names +
       "): choose one with -a USER, or mark one with velquor-cli account default USER");
  return false;
}

// Sets engine_ before the later steps that can fail, so a non-null engine_ does not prove that the
// disk is open; only a true result does.
bool CliApp::OpenEngine() {
  if (!PickAccount()) return false;
  engine_ = std::make_unique<DiskEngine>(&notifier_);
  long transfers = 0;
  if (!args_.Number("--transfers", 1, AccountService::kMaxTransfers, transfers)) {
    Fail(args_.error);
    return false;
  }
  engine_->SetTransfers(static_cast<int>(transfers));
  if (engine_->Open(account_)) return true;
  Fail("the account " + account_.user + " cannot be opened");
  return false;
}

// A home that never reached the mailbox of the account knows nothing of the disk yet.
bool CliApp::HasSynced() { return AccountService(&notifier_).HasSynced(account_.id); }

// A command that reads the disk's tree in a home that never synced looks at the mailbox first:
// an empty tree there is not an empty disk. False, having said why, when it cannot.
bool CliApp::FetchTree() {
  if (HasSynced()) return true;
  // Lives until the function returns, so the phase is shown both while waiting for another process
  // and while reading here.
  PhaseLine phase([this] { return PhaseText(); }, isatty(STDERR_FILENO) != 0);
  bool claimed = false;
  if (!ClaimOrAwaitSync(claimed)) return false;
  // Not claimed but true means that HasSynced turned true during the wait, so the mailbox need not
  // be read again from here.
  if (!claimed) return engine_->RefreshTree();
  // Uploads queued here need not have gone: the mailbox must have been read.
  const bool read = engine_->ReadMailbox(
      kFetchTreeSteps, [this] { return HasSynced() && engine_->MailboxSettled(); });
  // Gives the claim back before the result is looked at, so success and failure both release it.
  engine_->ReleaseSteps();
  if (read) return true;
  const NetError problem = engine_->connection_error();
  Fail("cannot read the disk of " + account_.user + ": " +
       (problem != NetError::kNone ? std::string(NetErrorEnglish(problem))
                                   : std::string("the mailbox was not read to the end")));
  return false;
}

// The steps run here only while no other process runs the account's workers: one that does
// reads the mailbox itself, and its first look is waited for (or its end, and then the claim).
bool CliApp::ClaimOrAwaitSync(bool& claimed) {
  // A true result has two meanings: with `claimed` set, the caller holds the steps and must call
  // ReleaseSteps; without it, the home has synced in the meantime. The steady clock keeps the 120
  // second limit unaffected by changes of the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(claimed = engine_->ClaimForSteps())) {
    // The claim failed although nobody else holds the account and no workers run here, so waiting
    // would not help and the engine's own error is reported.
    if (!engine_->claimed_elsewhere() && !engine_->has_workers()) {
      Fail(engine_->last_error());
      return false;
    }
    // Asked before the deadline is tested, so a sync that completes during the last pause still
    // counts as success.
    if (HasSynced()) return true;
    if (std::chrono::steady_clock::now() > until) {
      Fail("cannot read the disk of " + account_.user +
           ": another velquor process runs it and has not read the mailbox yet");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool CliApp::ScanWithPhase() {
  PhaseLine phase([this] { return PhaseText(); }, isatty(STDERR_FILENO) != 0);
  return engine_->LookAtMailbox();
}

// An empty string means there is nothing to tell. It is handed to PhaseLine as a callback, so each
// call reads the engine's current phase.
std::string CliApp::PhaseText() const {
  switch (engine_->phase()) {
    case EnginePhase::kConnecting:
      return "connecting to " + account_.host;
    case EnginePhase::kScanning:
      return "looking at the mailbox";
    case EnginePhase::kFolderTable:
      return "bringing the folder table up to date";
    case EnginePhase::kNone:
      break;
  }
  return "";
}

// Why the catalog refused a change, as far as can be told from outside it.
std::string CliApp::RefusalProblem() {
  const std::string words = CliFormat::Refusal(DiskEngine::refusal());
  return words.empty() ? CatalogProblem() : words;
}

// Probes after the refusal: the catalog file first, then its folder, each for write access. When
// both are writable the cause lies elsewhere, and the message points to the log.
std::string CliApp::CatalogProblem() {
  const std::string catalog = ProgramHome::Current().CatalogPath();
  if (access(catalog.c_str(), W_OK) != 0) return catalog + ": " + strerror(errno);
  const std::string folder = catalog.substr(0, catalog.rfind('/'));
  if (access(folder.c_str(), W_OK) != 0) return folder + ": " + strerror(errno);
  return "the catalog refused the change (the log says why)";
}

// A catalog that cannot be read is not an empty one: false, having said why.
bool CliApp::ReadAccounts(AccountService& service, std::vector<AccountInfo>& accounts) {
  const ServiceResult read = service.List(accounts);
  if (read.ok()) return true;
  Fail("cannot read the catalog " + ProgramHome::Current().CatalogPath() + ": " + read.detail);
  return false;
}

// An account whose queues cannot be read makes the exit code 1 but does not stop the loop, so the
// other accounts are still shown.
int CliApp::Status() {
  std::vector<AccountInfo> accounts;
  AccountService service(&notifier_);
  if (!ReadAccounts(service, accounts)) return 1;
  int status = 0;
  const bool json = args_.Has("--json");
  std::vector<std::string> items;
  for (const AccountInfo& account : accounts) {
    if (!args_.account.empty() && account.user != args_.account) continue;
    QueueSnapshot queue;
    const ServiceResult read = DiskService::ReadQueue(account.id, &notifier_, queue);
    if (!read.ok()) {
      Fail("cannot read the queues of " + account.user + ": " + read.detail);
      status = 1;
      continue;
    }
    // Objects are collected and printed after the loop, so that the output is one JSON array
    // whatever the number of accounts.
    if (json) {
      items.push_back(StatusJson(service, account, queue));
      continue;
    }
    printf("%s: %zu upload parts, %zu download parts, %d folder-table changes pending\n",
           account.user.c_str(), queue.uploads.size(), queue.downloads.size(),
           queue.pending_tables);
    long long limit = 0;
    const long long table = service.RefusedTable(account.id, limit);
    if (table > 0) printf("%s: %s\n", account.user.c_str(), TableRefusal(table, limit).c_str());
    PrintDiskState(account.user, service.ReadDiskState(account.id));
    const DailyBudget::Use use = service.DailyUse(account.id);
    if (use.Limited()) printf("%s: %s\n", account.user.c_str(), BudgetText(use).c_str());
    if (service.PasswordRefused(account.id))
      printf(
          "%s: the server refused the password; transfers wait until it is changed with "
          "velquor-cli account password %s\n",
          account.user.c_str(), account.user.c_str());
  }
  if (json) printf("%s\n", CliFormat::JsonArray(items).c_str());
  return status;
}

// Gives the same keys for each account, unlike the text form, which prints a line only for a
// condition that holds.
std::string CliApp::StatusJson(AccountService& service, const AccountInfo& account,
                               const QueueSnapshot& queue) {
  using F = CliFormat;
  long long limit = 0;
  const long long table = service.RefusedTable(account.id, limit);
  const AccountService::DiskState state = service.ReadDiskState(account.id);
  const DailyBudget::Use use = service.DailyUse(account.id);
  // The state holds the quota in KiB and the keys promise bytes, hence the factor: 2048 KiB is
  // written as 2097152.
  return F::JsonObject({
      {"account", F::Json(account.user)},
      {"upload_parts", F::JsonNumber(static_cast<long long>(queue.uploads.size()))},
      {"download_parts", F::JsonNumber(static_cast<long long>(queue.downloads.size()))},
      {"table_changes_pending", F::JsonNumber(queue.pending_tables)},
      {"table_refused_bytes", F::JsonNumber(table)},
      {"table_limit_bytes", F::JsonNumber(limit)},
      {"tables_set_aside", F::JsonNumber(state.tables_set_aside)},
      {"tables_waiting", F::JsonNumber(state.tables_waiting)},
      {"table_unreadable", F::JsonBool(state.table_unreadable)},
      {"mailbox_full", F::JsonBool(state.mailbox_full)},
      {"quota_used_bytes", F::JsonNumber(state.quota_used_kib * 1024)},
      {"quota_limit_bytes", F::JsonNumber(state.quota_limit_kib * 1024)},
      {"merge_lost", state.merge_lost.empty()
                         ? "null"
                         : F::Json(F::Merged(state.merge_lost, state.merge_lost_note))},
      {"merge_lost_at", F::JsonNumber(state.merge_lost_at)},
      {"budget_down_bytes", F::JsonNumber(use.down_limit)},
      {"budget_up_bytes", F::JsonNumber(use.up_limit)},
      {"today_down_bytes", F::JsonNumber(use.down)},
      {"today_up_bytes", F::JsonNumber(use.up)},
      {"uploads_wait_for_next_day", F::JsonBool(use.Spent(true))},
      {"downloads_wait_for_next_day", F::JsonBool(use.Spent(false))},
      {"password_refused", F::JsonBool(service.PasswordRefused(account.id))},
  });
}

// The conditions are independent, so one account can get several of these lines, or none.
void CliApp::PrintDiskState(const std::string& user, const AccountService::DiskState& state) {
  if (state.tables_set_aside > 0)
    printf(
        "%s: %lld folder table(s) in the mailbox could not be read here (see the log); nothing "
        "is removed from the mailbox until they are gone\n",
        user.c_str(), state.tables_set_aside);
  if (state.tables_waiting > 0)
    printf(
        "%s: %lld folder table change(s) or piece(s) wait for the table they belong to (see the "
        "log); nothing is removed from the mailbox while they wait\n",
        user.c_str(), state.tables_waiting);
  if (state.table_unreadable)
    printf(
        "%s: the folder table made here would not read back as the disk (see the log); it is "
        "not published\n",
        user.c_str());
  if (state.mailbox_full)
    printf(
        "%s: %s; uploads and the folder table wait until space is freed (velquor-cli trash "
        "empty, or rm)\n",
        user.c_str(), FullMailbox(state.quota_used_kib, state.quota_limit_kib).c_str());
  if (!state.merge_lost.empty())
    printf(
        "%s: lost in a merge on %s: %s\n", user.c_str(),
        CliFormat::Time(state.merge_lost_at).c_str(),
        CliFormat::Printable(CliFormat::Merged(state.merge_lost, state.merge_lost_note)).c_str());
}

// Lists what waits: upload parts by remote path, download parts by target. `queue clear
// [REMOTE...]` drops the queued downloads (all, or those of the named files); an upload is
// cancelled by removing its file (rm).
int CliApp::Queue() {
  const bool clear = !args_.args.empty() && args_.args[0] == "clear";
  // Checked before the engine is opened, so a mistyped word costs no work on the account.
  if (!args_.args.empty() && !clear) return Usage("queue takes nothing, or clear [REMOTE...]");
  if (!OpenEngine()) return 1;
  if (clear) {
    std::vector<std::string> paths;
    // Converts all paths before anything is dropped: a "." or ".." part in the last argument
    // leaves the whole queue as it was.
    for (size_t i = 1; i < args_.args.size(); ++i) {
      std::string path;
      if (!ToDiskPath(args_.args[i], path)) return Fail("no remote file " + args_.args[i]);
      paths.push_back(path);
    }
    size_t dropped = 0;
    const ServiceResult cleared = Disk().DropDownloads(paths, dropped);
    if (cleared.code == ServiceCode::kNotFound)
      return Fail("no remote file " + CliFormat::Shown(cleared.path));
    if (!cleared.ok())
      return Fail("cannot drop the download of " + cleared.path + ": " + CatalogProblem());
    printf("%zu downloads dropped\n", dropped);
    return 0;
  }
  QueueSnapshot queue;
  if (!Disk().ReadQueue(queue).ok()) return Fail("cannot read the queue: " + CatalogProblem());
  // The queue holds one entry per part, so counting entries under the same path gives one line per
  // file: three entries for one path become "(3 parts)".
  std::map<std::string, int> up;
  for (const FileInfo& task : queue.uploads) ++up[task.local_path];
  // The target belongs to the key, so one file queued to two local places is listed twice, each
  // with its own count.
  std::map<std::pair<std::string, std::string>, int> down;
  for (const FileInfo& task : queue.downloads) ++down[{task.name, task.local_path}];
  if (args_.Has("--json")) {
    std::vector<std::string> uploads, downloads;
    for (const auto& [path, parts] : up)
      uploads.push_back(
          CliFormat::JsonObject({{"path", CliFormat::Json(CliFormat::RemotePath(path))},
                                 {"parts", CliFormat::JsonNumber(parts)}}));
    for (const auto& [what, parts] : down)
      downloads.push_back(CliFormat::JsonObject({{"path", CliFormat::Json(what.first)},
                                                 {"target", CliFormat::Json(what.second)},
                                                 {"parts", CliFormat::JsonNumber(parts)}}));
    // Both keys are written even when nothing is queued, so a reader of the JSON need not test for
    // them; the "nothing queued" line belongs to the text form alone.
    printf("{\"uploads\": %s,\n\"downloads\": %s}\n", CliFormat::JsonArray(uploads).c_str(),
           CliFormat::JsonArray(downloads).c_str());
    return 0;
  }
  for (const auto& [path, parts] : up)
    printf("upload    %s (%d parts)\n", CliFormat::Shown(path).c_str(), parts);
  for (const auto& [what, parts] : down)
    printf("download  %s -> %s (%d parts)\n", CliFormat::Quoted(what.first).c_str(),
           CliFormat::Quoted(what.second).c_str(), parts);
  if (up.empty() && down.empty()) printf("nothing queued\n");
  return 0;
}
