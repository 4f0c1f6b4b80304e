#pragma once

#include <memory>
#include <string>
#include <vector>

#include "catalog/Records.h"
#include "cli/CliArguments.h"
#include "cli/CliNotifier.h"
#include "engine/SyncEngine.h"

// The commands of velquor-cli on the same catalog, engine and program home as the window.
// Exit codes: 0 success, 1 failure, 2 usage.
class CliApp {
 public:
  explicit CliApp(CliArguments arguments) : args_(std::move(arguments)) {}
  int Run();

  // "/photos/2013/a.jpg" -> "\photos\2013\a.jpg"; "/" -> "\". False for "." or ".." parts.
  static bool ToDiskPath(const std::string& remote, std::string& disk);

 private:
  int AccountCommand();
  int AccountAdd();
  int AccountList();
  int AccountRemove();
  int AccountPassword();
  bool ReadPassword(std::string& password);
  static bool PromptPassword(std::string& password);
  int LoginFailed(const AccountInfo& account, NetError error);
  int List();
  int MakeFolder();
  int Put();
  int Get();
  int Remove();
  int Rename();
  int Sync();
  int Status();

  bool OpenEngine();
  bool PickAccount();
  bool PlanUpload(const std::string& local, const std::string& remote_folder,
                  std::vector<std::pair<std::string, std::string>>& files,
                  std::vector<std::string>& folders);
  bool Upload(const std::string& local, const std::string& disk_path);
  bool DownloadFolder(const std::string& remote, const std::string& local_folder);
  int RunWorkers(bool until_idle);
  int Summarize(int result, bool uploads, size_t queued);
  bool MoveAside(const std::string& target);
  static std::string CatalogProblem();
  int Queue();
  // What a run left for later, on standard error.
  void ReportQueued(const char* why);
  int Fail(const std::string& message);
  int Usage(const std::string& message);

  CliArguments args_;
  CliNotifier notifier_;
  AccountInfo account_;
  std::unique_ptr<SyncEngine> engine_;
  size_t queued_ = 0;  // files queued for download by this command
};
