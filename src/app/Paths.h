#pragma once

#include <sys/types.h>

#include <string>

// Where the program keeps its files. The program home holds the catalog (conf/velquor.db) and
// the staging folders (data/); the data root holds the temporary folder of transfers.

// The program home without a trailing slash: $VELQUOR_HOME, else the executable's folder when it
// holds conf/ (a portable install), else $XDG_DATA_HOME/velquor.
std::string ProgramDir();
// $VELQUOR_HOME, else $XDG_DATA_HOME/velquor; empty when neither HOME nor XDG_DATA_HOME is set.
std::string DataRoot();
// The data root's temporary folder for message files of transfers in progress.
std::string TempDir();
// ProgramDir()/data/R, with the disk separators of R turned into local ones.
std::string StagingPath(const std::string& relative);
std::string CatalogPath();
// Converts a disk path (backslashes) into a relative local path (slashes), each name as it was
// typed (LocalName).
std::string DiskToLocal(const std::string& disk_path);

// True when the last directory of the path was created by this call.
bool CreateDirectoryTree(const std::string& path, mode_t mode = 0755);
// For the program home (catalog, staged copies, working files, log): only the user may enter the
// folders it makes.
inline bool CreatePrivateDirectoryTree(const std::string& path) {
  return CreateDirectoryTree(path, 0700);
}
bool IsDirectory(const std::string& path);
bool PathExists(const std::string& path);
// Moves an existing local copy out of the way of a new download, to the first free
// "<path>_old", "<path>_old2", ...; false (with the system's reason) when it cannot move, in
// which case nothing may be written there.
bool MoveAside(const std::string& path, std::string& aside, std::string& reason);

// The folder downloads go to; set at start-up and by the settings window.
std::string DownloadFolder();
void SetDownloadFolder(const std::string& path);
// The default download folder when the catalog names none: ~/Velquor下载.
std::string DefaultDownloadFolder();

// Creates the data root and its temporary folder; results are ignored as at start-up.
void CreateDataFolders();

// Creates an empty file named `stem`-XXXXXX`suffix` in `dir` with a name no other caller can
// get, and gives its path; empty when it cannot be created.
std::string CreateUniqueFile(const std::string& dir, const std::string& stem,
                             const std::string& suffix);
