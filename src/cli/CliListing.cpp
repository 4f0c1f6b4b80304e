// The commands of velquor-cli on the disk's tree: ls, du, mkdir, rm, mv.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/LocalName.h"
#include "cli/CliApp.h"
#include "cli/CliFormat.h"

namespace {

// A folder's full name as the tree keys it: with the final backslash.
std::string TreeKey(const std::string& folder) { return folder == "\\" ? folder : folder + "\\"; }

}  // namespace

// Writes one entry as a JSON object or a text line. `path` is the full disk path, `shown` the name
// for the text form. `first` is shared by the whole recursive listing, so commas fall right across
// folder borders.
void CliApp::PrintEntry(const std::string& path, const std::string& shown, const FileEntry& entry,
                        bool json, bool& first) {
  const bool folder = entry.kind == 2;
  // A file still queued for upload is not on the disk yet: said so, never shown as stored.
  const bool queued = !folder && entry.state == kPartQueued;
  if (json) {
    // The comma goes before each object but the first, so no entry needs to know whether another
    // follows. A folder's size is written as 0 here and as "-" in the text form.
    printf("%s\n  {\"path\": %s, \"name\": %s, \"type\": \"%s\", \"size\": %" PRId64
           ", \"time\": %" PRId64 ", \"modified\": \"%s\", \"state\": \"%s\"}",
           first ? "" : ",", CliFormat::Json(CliFormat::RemotePath(path)).c_str(),
           CliFormat::Json(LocalName::ToLocal(entry.name)).c_str(), folder ? "folder" : "file",
           folder ? int64_t{0} : entry.size, entry.time, CliFormat::Time(entry.time).c_str(),
           queued ? "queued" : "stored");
    first = false;
    return;
  }
  // --human wins over -l: with both given, the size is shortened again.
  const bool exact = args_.Has("-l") && !args_.Has("--human");
  std::string size = folder  ? "-"
                     : exact ? std::to_string(entry.size)
                             : CliFormat::Bytes(entry.size);
  printf("%12s  %s  %s%s%s\n", size.c_str(), CliFormat::Time(entry.time).c_str(),
         CliFormat::Quoted(shown).c_str(), folder ? "/" : "",
         queued ? "  (queued: not stored yet)" : "");
}

// `prefix` is what stands before the names (the path below the listed folder, with -R).
void CliApp::ListFolder(const std::string& folder, const std::string& prefix, bool json,
                        bool& first) {
  FolderItems children;
  engine_->ListFolder(TreeKey(folder), children);
  // The folder's own entries are printed in full before any subfolder is entered, which is why -R
  // walks `children` a second time below.
  for (const auto& [name, entry] : children)
    PrintEntry(Child(folder, name), prefix + LocalName::ToLocal(name), entry, json, first);
  if (!args_.Has("-R")) return;
  for (const auto& [name, entry] : children) {
    // The prefix grows by one name per level: "" for the listed folder, "a/" inside a, "a/b/"
    // inside b. The entry x there is shown as "a/b/x".
    if (entry.kind == 2)
      ListFolder(Child(folder, name), prefix + LocalName::ToLocal(name) + "/", json, first);
  }
}

// Lists from the engine's tree without calling FetchTree, unlike du; hence the notice when this
// home has not synced. The notice goes to stderr, so that --json output on stdout still parses.
int CliApp::List() {
  if (args_.args.size() > 1) return Usage("ls takes one remote path");
  std::string path;
  if (!ToDiskPath(args_.args.empty() ? "/" : args_.args[0], path)) return PathError(args_.args[0]);
  if (!OpenEngine()) return 1;
  if (!HasSynced())
    fprintf(stderr,
            "velquor-cli: this home has not synced %s yet; run velquor-cli sync "
            "--until-idle to see the disk\n",
            account_.user.c_str());
  FileEntry entry;
  // Kind 1 is a file, kind 2 a folder. The root is never looked up as an item; it counts as a
  // folder that exists.
  const bool is_file = path != "\\" && engine_->GetItem(path, entry) && entry.kind == 1;
  if (!is_file && path != "\\" && !engine_->FolderExists(path))
    return Fail("no remote file or folder " + CliFormat::Shown(path));
  const bool json = args_.Has("--json");
  bool first = true;
  // The bracket opens only after the checks above, so a path that fails leaves no half-written
  // array on stdout.
  if (json) printf("[");
  if (is_file) {
    PrintEntry(path, NameOf(path), entry, json, first);
  } else {
    ListFolder(path, "", json, first);
  }
  // `first` still true means nothing was printed: an empty folder gives "[]", otherwise the
  // closing bracket gets its own line.
  if (json) printf("%s]\n", first ? "" : "\n");
  return 0;
}

// Adds up sizes and counts from a copy of the whole tree instead of descending folder by folder.
// Queued files count too, since the state is not looked at.
int CliApp::DiskUsage() {
  if (args_.args.size() > 1) return Usage("du takes one remote path");
  std::string path;
  if (!ToDiskPath(args_.args.empty() ? "/" : args_.args[0], path)) return PathError(args_.args[0]);
  if (!OpenEngine() || !FetchTree()) return 1;
  FileEntry entry;
  if (path != "\\" && !engine_->GetItem(path, entry))
    return Fail("no remote file or folder " + CliFormat::Shown(path));
  uint64_t bytes = 0, files = 0, folders = 0;
  if (path != "\\" && entry.kind == 1) {
    bytes = static_cast<uint64_t>(entry.size);
    files = 1;
  } else {
    TreeFolders tree;
    engine_->CopyTree(tree);
    const std::string key = TreeKey(path);
    for (const auto& [folder, children] : tree) {
      if (folder.compare(0, key.size(), key) != 0) continue;
      // Every item is counted as a child of its parent, so the folder asked about is not in its
      // own folder count.
      for (const auto& [name, child] : children) {
        if (child.kind == 2) {
          ++folders;
        } else {
          ++files;
          bytes += static_cast<uint64_t>(child.size);
        }
      }
    }
  }
  if (args_.Has("--json")) {
    printf("%s\n", CliFormat::JsonObject({{"path", CliFormat::Json(CliFormat::RemotePath(path))},
                                          {"bytes", std::to_string(bytes)},
                                          {"files", std::to_string(files)},
                                          {"folders", std::to_string(folders)}})
                       .c_str());
    return 0;
  }
  printf("%s\t%" PRIu64 " files\t%" PRIu64 " folders\t%s\n", CliFormat::Bytes(bytes).c_str(), files,
         folders, CliFormat::Shown(path).c_str());
  return 0;
}

int CliApp::MakeFolder() {
  if (args_.args.empty()) return Usage("mkdir needs REMOTE_FOLDER...");
  std::vector<std::string> paths;
  // All names are checked before the engine is opened: one bad path means that no folder is made
  // at all.
  for (const std::string& remote : args_.args) {
    std::string path;
    if (!ToDiskPath(remote, path)) return PathError(remote);
    // With -p the root is accepted as already there, and the loop below skips it.
    if (path == "\\" && !args_.Has("-p")) return Fail("/ exists already");
    if (!StorableName(path)) return 1;
    paths.push_back(path);
  }
  if (!OpenEngine()) return 1;
  // Each folder on its own, as mkdir does: one that fails does not keep the others back.
  int result = 0;
  for (const std::string& path : paths)
    if (path != "\\" && MakeFolderPath(path, args_.Has("-p")) != 0) result = 1;
  // Runs after a failure as well, so that the folders that were made still go out.
  PublishChange();
  return result;
}

// Makes one folder and returns 0 or the failure's exit code; publishing is left to the caller,
// once for all paths.
int CliApp::MakeFolderPath(const std::string& path, bool parents) {
  const std::string shown = CliFormat::Shown(path);
  // Must come before the ItemExists test: with -p an existing folder is a success, while a file of
  // that name still fails below.
  if (parents && engine_->FolderExists(path)) return 0;
  if (engine_->ItemExists(path)) return Fail(shown + " exists already");
  if (!parents && !engine_->FolderExists(ParentOf(path)) && ParentOf(path) != "\\")
    return Fail("no remote folder " + CliFormat::Shown(ParentOf(path)) + " (mkdir -p makes it)");
  // With -p every missing folder on the way is made, from the top down.
  std::vector<std::string> steps;
  // The search starts at 1 to pass over the leading backslash: \a\b\c gives \a and \a\b, and the
  // full path is added after the loop. Without -p it starts at npos, so only the path itself is a
  // step.
  for (size_t slash = parents ? path.find('\\', 1) : std::string::npos; slash != std::string::npos;
       slash = path.find('\\', slash + 1))
    steps.push_back(path.substr(0, slash));
  steps.push_back(path);
  for (const std::string& step : steps) {
    if (engine_->FolderExists(step)) continue;
    // A file in the middle of the path ends the walk; folders made by earlier steps stay.
    if (engine_->ItemExists(step)) return Fail(CliFormat::Shown(step) + " is a file");
    if (!engine_->AddFolder(step))
      return Fail("cannot create " + CliFormat::Shown(step) + ": " + RefusalProblem());
  }
  return 0;
}

// Works in two passes: every name is checked first, then the removal starts, so a typo in the last
// name removes nothing.
int CliApp::Remove() {
  if (args_.args.empty()) return Usage("rm needs REMOTE...");
  if (!OpenEngine()) return 1;
  std::vector<std::string> paths;
  for (const std::string& remote : args_.args) {
    std::string path;
    if (!ToDiskPath(remote, path)) return PathError(remote);
    if (path == "\\") return Fail("/ cannot be removed");
    const std::string shown = CliFormat::Shown(path);
    // -f, as rm's: a name that is not there is no failure.
    if (!engine_->ItemExists(path)) {
      // -f excuses only a missing name; the root and a folder without -r are still refused.
      if (args_.Has("-f")) continue;
      return Fail("no remote file or folder " + shown);
    }
    if (engine_->GetItemKind(path) == 2 && !args_.Has("-r") && !args_.Has("-R"))
      return Fail(shown + " is a folder: remove it and everything in it with rm -r");
    paths.push_back(path);
  }
  for (const std::string& path : paths) {
    // The engine has separate calls for folders and files, so the kind picks one.
    bool ok =
        engine_->GetItemKind(path) == 2 ? engine_->DeleteFolder(path) : engine_->DeleteFile(path);
    if (!ok) return Fail("cannot remove " + CliFormat::Shown(path) + ": " + RefusalProblem());
  }
  PublishChange();
  return 0;
}

// mv SRC DEST renames (or moves to DEST's folder under DEST's name) when DEST is a new name;
// mv SRC... FOLDER moves each source into an existing folder.
int CliApp::Move() {
  if (args_.args.size() < 2) return Usage("mv needs SOURCE... DESTINATION");
  std::vector<std::string> sources;
  for (const std::string& remote : args_.args) {
    std::string path;
    if (!ToDiskPath(remote, path)) return PathError(remote);
    sources.push_back(path);
  }
  // A destination without a slash is a new name in the source's folder, as before paths.
  std::string destination = sources.back();
  sources.pop_back();
  // Example: mv /docs/a.txt b.txt gives \docs\b.txt. With several sources the last argument keeps
  // its ordinary disk path, as it has to name a folder.
  if (args_.args.back().find('/') == std::string::npos && sources.size() == 1)
    destination = Child(ParentOf(sources.front()), LocalName::ToDisk(args_.args.back()));
  if (!OpenEngine()) return 1;
  // `into` decides the meaning of the destination: a folder that receives the sources under their
  // own names, or the new full name of a single source.
  const bool into = engine_->FolderExists(destination) || destination == "\\";
  if (!into && sources.size() > 1) return Fail("no remote folder " + CliFormat::Shown(destination));
  if (!into && ParentOf(destination) != "\\" && !engine_->FolderExists(ParentOf(destination)))
    return Fail("no remote folder " + CliFormat::Shown(ParentOf(destination)));
  std::vector<std::pair<std::string, std::string>> moves;
  for (const std::string& source : sources) {
    // Moving \a.txt into \docs gives the target \docs\a.txt.
    const std::string target = into ? Child(destination, NameOf(source)) : destination;
    const std::string shown = CliFormat::Shown(source);
    if (source == "\\" || !engine_->ItemExists(source))
      return Fail("no remote file or folder " + shown);
    // Tested before ItemExists, which would be true here as well and give the less exact message.
    if (target == source) return Fail(shown + " is already there");
    // Comparing with the backslash added refuses \a to \a\b, yet lets \a become \ab.
    if (target.compare(0, source.size() + 1, source + "\\") == 0)
      return Fail("cannot move " + shown + " into itself");
    if (engine_->ItemExists(target)) return Fail(CliFormat::Shown(target) + " exists already");
    if (!StorableName(target)) return 1;
    FileEntry entry;
    if (engine_->GetItem(source, entry) && entry.kind == 1 && entry.state == kPartQueued)
      return Fail(shown +
                  " is still on its way up (queued: velquor-cli sync stores it); move it "
                  "once it is stored");
    // Only collected here: no source moves until all of them have passed the checks.
    moves.emplace_back(source, target);
  }
  for (const auto& [source, target] : moves) {
    // Move reports success as 0, unlike AddFolder and the delete calls, which return true.
    if (engine_->Move(source, target) != 0)
      return Fail("cannot move " + CliFormat::Shown(source) + " to " + CliFormat::Shown(target) +
                  ": " + RefusalProblem());
  }
  PublishChange();
  return 0;
}

// A change of the tree reaches other installations with the next folder table: published here
// at once when the server answers and no other process runs the account; else it waits for
// the next sync, and the user is told so.
void CliApp::PublishChange() {
  // Called once the tree has been changed. It returns nothing, so a change that has to wait does
  // not alter the command's exit code.
  std::string why;
  if (!engine_->ClaimForSteps()) {
    // Another process holding the claim is no problem, since that one publishes; --quiet style
    // output drops this note but not the warning at the end.
    if (engine_->claimed_elsewhere()) {
      if (!Quiet())
        fprintf(stderr, "velquor-cli: the velquor process that runs %s publishes the change\n",
                account_.user.c_str());
      return;
    }
    why = engine_->last_error();
  } else if (ScanWithPhase() && engine_->IsPublished()) {
    engine_->ReleaseSteps();
    return;
  } else {
    engine_->ReleaseSteps();
    // No connection error means the server was reached but the folder table is not out yet, so the
    // reason given is the pending uploads.
    const NetError problem = engine_->connection_error();
    why = problem != NetError::kNone ? NetErrorEnglish(problem)
                                     : "files still uploading hold the folder table back";
  }
  fprintf(stderr, "velquor-cli: the change reaches other installations with the next sync (%s)\n",
          why.c_str());
}
