// The commands of velquor-cli that look at the mailbox itself: check and quota.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/Paths.h"
#include "cli/CliApp.h"
#include "cli/CliFormat.h"
#include "service/DiskCheck.h"

namespace fs = std::filesystem;

// Looks at the mailbox afresh, then at every stored file's parts; with --deep every complete
// file is also fetched into a scratch folder and its digest compared. Exit 1 with a line per
// problem when anything is wrong.
int CliApp::Check() {
  if (!args_.args.empty()) return Usage("check takes no arguments");
  if (!OpenEngine()) return 1;
  if (!ScanWithPhase())
    return Fail("cannot read the mailbox of " + account_.user + ": " +
                NetErrorEnglish(engine_->connection_error()));
  engine_->RefreshTree();
  DiskCheck check;
  if (!Disk().Check(check).ok()) return Fail("cannot read the catalog: " + CatalogProblem());
  const bool json = args_.Has("--json");
  std::vector<std::string> found;
  for (const DiskCheck::Problem& problem : check.problems()) {
    if (json)
      found.push_back(
          CliFormat::JsonObject({{"path", CliFormat::Json(CliFormat::RemotePath(problem.path))},
                                 {"problem", CliFormat::Json(problem.text)}}));
    else
      printf("%s: %s\n", CliFormat::Shown(problem.path).c_str(), problem.text.c_str());
  }
  size_t problems = check.problems().size();
  if (args_.Has("--deep")) {
    for (const DiskCheck::CheckedFile& file : check.complete()) {
      const std::string folder = file.path.substr(0, file.path.rfind('\\'));
      const std::string scratch = engine_->home().TempDir() + "/check" + DiskToLocal(folder);
      CreatePrivateDirectoryTree(scratch);
      if (engine_->DownloadFile(file.path, scratch, true) != 0)  // our scratch: replaced
        return Fail("cannot queue " + CliFormat::Shown(file.path) + ": " + CatalogProblem());
    }
    int result = DeepCheck(problems);
    if (result != 0) return result;
  }
  if (json) {
    // Problems the deep check's downloads found are named on standard error as they fail.
    printf("{\"files\": %zu, \"problem_count\": %zu, \"problems\": %s}\n", check.files(), problems,
           CliFormat::JsonArray(found).c_str());
    return problems == 0 ? 0 : 1;
  }
  printf("checked %zu files: %zu problem%s\n", check.files(), problems, problems == 1 ? "" : "s");
  if (problems > 0)
    printf(
        "a file of the disk whose local copy you still have is repaired by uploading it "
        "again: velquor-cli put --update LOCAL REMOTE_FOLDER\n");
  return problems == 0 ? 0 : 1;
}

// The downloads compare each file with its digest; a failed one is a problem.
int CliApp::DeepCheck(size_t& problems) {
  // Off a terminal only the files that fail are named: the fetches are the check's own.
  checking_ = true;
  const int result = RunWorkers(true);
  std::error_code error;
  fs::remove_all(engine_->home().TempDir() + "/check", error);
  problems += run_failed_;  // the run named each failed file
  return result == 1 && run_failed_ > 0 ? 0 : result;
}

int CliApp::Quota() {
  if (!args_.args.empty()) return Usage("quota takes no arguments");
  if (!OpenEngine()) return 1;
  long long used = 0, limit = 0;
  const ServiceResult quota = Disk().Quota(used, limit);
  if (quota.code == ServiceCode::kConnection) return LoginFailed(account_, quota.net);
  // A server without quotas is no failure: there is simply nothing to report.
  const bool json = args_.Has("--json");
  if (quota.code == ServiceCode::kNoQuota) {
    if (json)
      printf("%s\n", CliFormat::JsonObject({{"account", CliFormat::Json(account_.user)},
                                            {"used_bytes", "null"},
                                            {"limit_bytes", "null"}})
                         .c_str());
    else
      printf("the server of %s reports no storage quota\n", account_.user.c_str());
    return 0;
  }
  if (!quota.ok()) return Fail("cannot read the quota of " + account_.user + ": " + quota.detail);
  if (json) {
    const DiskService::Freed freed = Disk().LastFreed();
    printf("%s\n",
           CliFormat::JsonObject(
               {{"account", CliFormat::Json(account_.user)},
                {"used_bytes", CliFormat::JsonNumber(used * 1024)},
                {"limit_bytes", CliFormat::JsonNumber(limit * 1024)},
                {"last_deletion_at", CliFormat::JsonNumber(freed.at)},
                {"used_before_last_deletion_bytes", CliFormat::JsonNumber(freed.before_kib * 1024)},
                {"used_after_last_deletion_bytes", CliFormat::JsonNumber(freed.after_kib * 1024)}})
               .c_str());
    return 0;
  }
  printf("%s of %s used (%lld%%)\n", CliFormat::Bytes(static_cast<uint64_t>(used) * 1024).c_str(),
         CliFormat::Bytes(static_cast<uint64_t>(limit) * 1024).c_str(), used * 100 / limit);
  const DiskService::Freed freed = Disk().LastFreed();
  if (freed.at > 0)
    printf("last deletion (%s): %s used before, %s after\n", CliFormat::Time(freed.at).c_str(),
           CliFormat::Bytes(static_cast<uint64_t>(freed.before_kib) * 1024).c_str(),
           CliFormat::Bytes(static_cast<uint64_t>(freed.after_kib) * 1024).c_str());
  return 0;
}
