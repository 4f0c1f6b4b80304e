#pragma once

#include <functional>
#include <string>

#include "service/DiskRefusal.h"

class DiskEngine;
class SyncEngine;

// Why an upload stopped: the disk's refusal of `disk_path`, or else the system's words about
// the local item (a file that cannot be read or staged).
struct UploadProblem {
  std::string local;
  std::string disk_path;
  DiskRefusal refusal = DiskRefusal::kNone;
  std::string detail;
};

// What both front ends do to put local files on the disk: a file is staged (StagedSource: a
// clone, a copy or a reference to the file itself) and then added; a folder is made and filled
// the same way. Staging that fails leaves nothing behind, so a stale copy is never sent under
// the name.
class LocalUpload {
 public:
  explicit LocalUpload(DiskEngine& disk);
  explicit LocalUpload(SyncEngine& engine) : engine_(engine) {}

  // False with problem() set; nothing of the file is staged or queued then.
  [[nodiscard]] bool AddFile(const std::string& local, const std::string& disk_path);
  // Makes the folder (unless it is there) and adds everything below `local`; stops at the first
  // item that fails, with problem().
  [[nodiscard]] bool AddFolder(const std::string& local, const std::string& disk_path);
  const UploadProblem& problem() const { return problem_; }
  // Copies files into the program home first whatever the setting "staged_copy" says.
  bool copy = false;

  // What becomes of an item whose name the disk already has (a folder onto a folder merges,
  // no question asked). Replace puts the old file in the trash first; where a file and a
  // folder meet it keeps both.
  enum class Clash { kReplace, kSkip, kKeepBoth };
  // Asked for each clash with the disk path and whether a file and a folder meet; unset: the
  // item fails as taken.
  std::function<Clash(const std::string& disk_path, bool kinds_differ)> on_clash;
  // Files a replace left alone because the disk holds the same bytes (disk paths): nothing of
  // them was uploaded, which the front end says.
  std::vector<std::string> unchanged;
  // "name (2).ext", "name (3).ext", ...: the first name the disk does not have.
  static std::string FreeName(const SyncEngine& engine, const std::string& disk_path);

 private:
  bool Failed(const std::string& local, const std::string& detail);
  bool Refused(const std::string& local, const std::string& disk_path, DiskRefusal refusal);
  // The disk path the item goes to after the clash's answer; empty: skipped.
  bool Settle(const std::string& local, std::string& disk_path, bool folder);
  // The stored file at `disk_path` holds the bytes of `local` (same size and digest).
  bool SameBytes(const std::string& local, const std::string& disk_path);

  SyncEngine& engine_;
  UploadProblem problem_;
};
