#pragma once

#include <sys/stat.h>

#include <string>

#include "catalog/Records.h"

// How a file waits for its upload in the staging folder. Where the file system can clone a file
// at no cost (FICLONE on Btrfs or XFS) it is cloned; otherwise, unless the user asked for a full
// copy (setting "staged_copy"), the staged name is a link to the file where the user keeps it,
// read at upload time, and the file's identity (size, modification time, inode) is recorded
// when it is added, so that a file changed before all its parts are stored fails instead of
// being stored as a mix of two versions.
class StagedSource {
 public:
  enum class Mode { kClone, kCopy, kReference };

  // Stages `local` at `staged` under a private name renamed into place when whole; the clone or
  // copy keeps the source's modification time. False with `error` set, nothing left behind.
  static bool Stage(const std::string& local, const std::string& staged, bool copy_wanted,
                    Mode& mode, std::string& error);
  // The staged name is a link to the user's file.
  static bool IsReference(const std::string& staged);
  // What the file at `path` (links followed), or open as `fd`, is now; false when it cannot be
  // looked at or is not a plain file.
  static bool Identify(const std::string& path, SourceIdentity& identity);
  static bool Identify(int fd, SourceIdentity& identity);
  // The file behind `staged` is still the one recorded.
  static bool Unchanged(const std::string& staged, const SourceIdentity& recorded);

  static constexpr const char* kCopySetting = "staged_copy";
  // The reason a referenced file fails with.
  static constexpr const char* kChanged = "changed during upload";

 private:
  static bool Clone(const std::string& local, const std::string& copying);
  static bool FromStat(const struct stat& info, SourceIdentity& identity);
};
