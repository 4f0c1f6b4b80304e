#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/CliArguments.h"
#include "cli/CliNotifier.h"
#include "service/AccountService.h"
#include "service/DiskEngine.h"
#include "service/DiskService.h"
#include "service/FolderDownload.h"
#include "service/RemoteEngine.h"

// The commands of velquor-cli on the same catalog, engine and program home as the window.
// Exit codes: 0 success, 1 failure, 2 usage.
class OAuthSignIn;
class RunMonitor;

class CliApp {
 public:
  explicit CliApp(CliArguments arguments) : args_(std::move(arguments)) {}
  int Run();

  // "/photos/2013/a.jpg" -> "\photos\2013\a.jpg"; "/" -> "\". False for "." or ".." parts.
  static bool ToDiskPath(const std::string& remote, std::string& disk);
  // The last name of `disk_path` can be stored; false, having said why, when not.
  bool StorableName(const std::string& disk_path);
  // Pieces of disk paths: "\a\b" -> "\a" and "b"; "\a" + "b" -> "\a\b" ("\" + "b" -> "\b").
  static std::string ParentOf(const std::string& disk_path);
  static std::string NameOf(const std::string& disk_path);
  static std::string Child(const std::string& folder, const std::string& name);

 private:
  // A local file to upload to a disk path; `replaces` when it takes the place of a file of
  // that path with other bytes (put --update).
  struct Upload {
    std::string local;
    std::string disk;
    bool replaces = false;
    bool cancels = false;  // a queued upload of other bytes (an interrupted run's) goes first
  };

  // Accounts (CliAccounts.cpp).
  int AccountCommand();
  int AccountAdd();
  int AccountList();
  int AccountRemove();
  int AccountPassword();
  int AccountPassphrase();
  int AccountKey();
  bool ReadKeyFile(const std::string& path, std::string& line);
  int AccountSet();
  int AccountDefault();
  int CheckAndSave(AccountService& accounts, AccountInfo& account, const std::string& done);
  // An account that was not saved: the login failed, the address is taken, or the catalog
  // refused (`not_saved` leads its reason).
  int SetFailed(const AccountInfo& account, const ServiceResult& result,
                const std::string& not_saved);
  bool ReadPassword(std::string& password);
  // A secret from the option `file_option` names, the variable `variable`, standard input (off
  // a terminal, or with `stdin_switch`), or a prompt without echo; never the command line.
  // `prompted` (when given) tells whether it came from the prompt.
  bool ReadSecret(const char* file_option, const char* variable, const char* stdin_switch,
                  const char* label, std::string& secret, bool* prompted = nullptr);
  // A passphrase that will seal the disk: typed at a prompt, it is asked for twice, since a
  // mistyped one could never open the disk again.
  bool ReadNewPassphrase(const char* file_option, const char* variable, const char* label,
                         std::string& passphrase);
  // --auth and --token-command into the account; the password is read only for a password
  // method and when `password_wanted`. A non-zero result is the exit code of a usage error.
  int ReadSignIn(AccountInfo& account, bool password_wanted);
  static bool PromptPassword(std::string& password, const char* label = "password");
  bool Confirm(const std::string& question);
  int Purge(const AccountInfo& account);
  bool FindAccount(AccountService& accounts, AccountInfo& account);
  int LoginFailed(const AccountInfo& account, NetError error, const std::string& words = "");
  // The settings of the provider the address belongs to; false, said why, when none is known.
  bool TakePreset(AccountInfo& account);
  // OAuth2 sign-in (CliOAuth.cpp).
  std::string OAuthProvider(const AccountInfo& account);
  int SaveOAuthClient(OAuthSignIn& sign_in, const std::string& provider);
  int OAuthSignInAndSave(AccountInfo& account, bool require_tls, const std::string& done);

  // The disk's tree (CliListing.cpp).
  int List();
  void ListFolder(const std::string& folder, const std::string& prefix, bool json, bool& first);
  void PrintEntry(const std::string& path, const std::string& shown, const FileEntry& entry,
                  bool json, bool& first);
  int DiskUsage();
  int MakeFolder();
  // Makes the folder `path` (with `parents`, every missing one above it too); 0, or 1 having
  // said why.
  int MakeFolderPath(const std::string& path, bool parents);
  int Remove();
  int Move();

  // Transfers (CliTransfer.cpp).
  int Put();
  struct LocalItem {
    std::filesystem::path path;
    std::string disk;
    bool folder = false;
  };
  void PlanUpload(const std::string& local, const std::string& remote_folder,
                  std::vector<Upload>& files, std::vector<std::string>& folders);
  void CollectItem(const std::filesystem::path& item, const std::string& disk, bool named,
                   std::set<std::pair<dev_t, ino_t>>& above, std::vector<LocalItem>& items);
  void FindDamaged();
  // What the engine does while nothing moves, in the words a terminal shows.
  std::string PhaseText() const;
  // A look at the mailbox, told on a terminal when it takes a while.
  bool ScanWithPhase();
  void PublishChange();
  // Names an item that failed while the rest goes on; the command ends with exit 1.
  void ItemFailed(const std::string& message);
  bool PlanItem(const std::string& local, const std::string& disk, bool is_folder,
                std::vector<Upload>& files, std::vector<std::string>& folders);
  bool Stage(const std::string& local, const std::string& disk_path);
  int ReplaceChanged(const std::vector<Upload>& replaced, int result);
  int Get();
  bool PlanDownload(const std::string& remote, const std::string& local_folder);
  bool QueueDownload(const std::string& remote, const std::string& local_folder);
  // "queued ..." lines of a get, shown once the queue is committed.
  std::vector<std::string> queued_;
  int RunWorkers(bool until_idle);
  bool RunHereOrFollow(std::unique_ptr<RemoteEngine>& remote, RunMonitor& monitor);
  DiskService Disk() { return DiskService(*engine_, &notifier_); }
  // What a run left for later, on standard error.
  void ReportQueued(const char* why);

  // The disk as a folder (CliMount.cpp).
  int Mount();

  // Checks (CliCheck.cpp).
  int Check();
  int DeepCheck(size_t& problems);
  int Quota();
  int TrashCommand();
  int TrashList();
  int TrashRestore(const std::vector<std::string>& remotes);

  int Status();
  std::string StatusJson(AccountService& service, const AccountInfo& account,
                         const QueueSnapshot& queue);
  // "tls", "starttls" or "plain": how the account reaches its server.
  static const char* Security(AccountService& service, const AccountInfo& account);
  static void PrintDiskState(const std::string& user, const AccountService::DiskState& state);
  int Queue();
  bool OpenEngine();
  bool PickAccount();
  bool HasSynced();
  bool FetchTree();
  static constexpr int kFetchTreeSteps = 20;
  bool ClaimOrAwaitSync(bool& claimed);
  static std::string CatalogProblem();
  // The calling thread's last refusal by the disk in words, else the catalog's problem.
  static std::string RefusalProblem();
  bool ReadAccounts(AccountService& service, std::vector<AccountInfo>& accounts);
  // Why the disk's changes cannot be published: the table of `size` bytes is refused.
  static std::string TableRefusal(long long size, long long limit);
  static std::string FullMailbox(long long used_kib, long long limit_kib);
  // Files with parts still queued for upload.
  size_t QueuedFiles();
  // The file at `disk_path` is one this command queued (or goes on with).
  void Own(bool upload, const std::string& disk_path);
  // Today's transfer against the account's daily budget, and what waits for the next day.
  static std::string BudgetText(const DailyBudget::Use& use);
  int SetDailyBudget(AccountService& accounts, const AccountInfo& account);
  void TellBudget(RunMonitor& monitor, bool& told);
  static constexpr long kMaxDailyMb = 100000000;
  bool Quiet() const { return args_.Has("-q") || args_.Has("--quiet"); }
  int Fail(const std::string& message);
  // Why ToDiskPath refused a remote path: . and .. parts.
  int PathError(const std::string& remote);
  int Usage(const std::string& message);

  CliArguments args_;
  CliNotifier notifier_;
  AccountInfo account_;
  std::unique_ptr<DiskEngine> engine_;
  bool checking_ = false;          // the run is a deep check's
  std::set<std::string> damaged_;  // disk paths of files whose stored parts check refuses
  std::set<std::pair<bool, int>> own_;
  std::map<std::string, int64_t> folder_times_;  // put: new folders' local times
  std::vector<FolderDownload> folder_plans_;  // get: the folders laid out  // (upload, file id) of
                                              // the files this command queued
  std::atomic<size_t> read_{0};               // local files read so far (put)
  // When the command began: summaries give the whole run's time.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  size_t item_failures_ = 0;  // items of a put or get that failed while the rest went on
  size_t run_failed_ = 0;     // files the last run of the workers failed
};
