#pragma once

#include <string>

// Where one installation keeps its files: the program directory (catalog, staging folders) and
// the data root (temporary files of transfers). Usually the process's own (Current()); tests and
// tools may run several installations in one process, each with a home of its own.
struct ProgramHome {
  std::string program_dir;
  std::string data_root;

  static ProgramHome Current();
  static ProgramHome At(const std::string& dir) { return ProgramHome{dir, dir}; }

  std::string CatalogPath() const { return program_dir + "/conf/velquor.db"; }
  std::string TempDir() const { return data_root + "/temp"; }
  // program_dir/data/R with the disk separators of R turned into local ones.
  std::string StagingPath(const std::string& relative) const;
};
