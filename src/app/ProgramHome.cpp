/*
 * Builds the running process's home and maps relative disk paths to local ones under data.
 */
#include "app/ProgramHome.h"

#include "app/Paths.h"

ProgramHome ProgramHome::Current() { return ProgramHome{ProgramDir(), DataRoot()}; }

std::string ProgramHome::StagingPath(const std::string& relative) const {
  if (relative.empty()) return program_dir + "/data";
  return program_dir + "/data/" + DiskToLocal(relative);
}
