// velquor-cli trash: what the disk's trash holds, putting files back, emptying it.
#include <cstdio>

#include "cli/CliApp.h"
#include "cli/CliFormat.h"

// Picks the action from the first argument, with ls when there is none, and opens the engine only
// once the arguments fit. Listing, restoring and emptying then go through engine_, and a refusal
// there becomes a message and exit code 1.
int CliApp::TrashCommand() {
  const std::string action = args_.args.empty() ? "ls" : args_.args.front();
  // With no arguments the offset stays 0, as stepping past the end of an empty list is undefined;
  // "restore a b" leaves a and b.
  const std::vector<std::string> rest(args_.args.begin() + (args_.args.empty() ? 0 : 1),
                                      args_.args.end());
  if (action == "ls" && rest.empty()) return TrashList();
  if (action == "restore" && !rest.empty()) return TrashRestore(rest);
  // A stray argument falls through to the usage text, so "empty x" deletes nothing.
  if (action == "empty" && rest.empty()) {
    if (!OpenEngine()) return 1;
    if (!engine_->EmptyTrash()) return Fail("cannot empty the trash: " + CatalogProblem());
    printf("the trash is empty; its files leave the mailbox with the next sync\n");
    return 0;
  }
  return Usage("trash takes ls, restore REMOTE... or empty");
}

int CliApp::TrashList() {
  if (!OpenEngine()) return 1;
  std::vector<TrashEntry> entries;
  if (!engine_->ListTrash(entries)) return Fail("cannot read the trash: " + CatalogProblem());
  // The JSON form gives the deletion time twice, as the stored number and as formatted text.
  if (args_.Has("--json")) {
    std::vector<std::string> items;
    for (const TrashEntry& entry : entries)
      items.push_back(
          CliFormat::JsonObject({{"path", CliFormat::Json(CliFormat::RemotePath(entry.path))},
                                 {"size", CliFormat::JsonNumber(entry.size)},
                                 {"deleted_at", CliFormat::JsonNumber(entry.deleted_at)},
                                 {"deleted", CliFormat::Json(CliFormat::Time(entry.deleted_at))}}));
    printf("%s\n", CliFormat::JsonArray(items).c_str());
    return 0;
  }
  for (const TrashEntry& entry : entries)
    printf("%10s  %s  %s\n", CliFormat::Bytes(static_cast<uint64_t>(entry.size)).c_str(),
           CliFormat::Time(entry.deleted_at).c_str(), CliFormat::Shown(entry.path).c_str());
  return 0;
}

int CliApp::TrashRestore(const std::vector<std::string>& remotes) {
  std::vector<std::string> paths;
  // Every path is converted before the engine opens, so one bad name ends the command with nothing
  // restored.
  for (const std::string& remote : remotes) {
    std::string path;
    if (!ToDiskPath(remote, path)) return PathError(remote);
    paths.push_back(path);
  }
  if (!OpenEngine()) return 1;
  int failed = 0;
  // A failure does not stop the loop: of three paths with one refused, two come back and the exit
  // code is 1.
  for (const std::string& path : paths) {
    std::string restored, error;
    if (!engine_->RestoreFromTrash(path, restored, error)) {
      fprintf(stderr, "velquor-cli: cannot restore %s: %s\n", CliFormat::Shown(path).c_str(),
              error.c_str());
      ++failed;
      continue;
    }
    if (restored == path)
      printf("restored %s\n", CliFormat::Shown(path).c_str());
    else
      printf("restored %s as %s (the name was taken)\n", CliFormat::Shown(path).c_str(),
             CliFormat::Shown(restored).c_str());
  }
  return failed == 0 ? 0 : 1;
}
