#pragma once

#include <string>

#include "service/DiskRefusal.h"
#include "service/LocalUpload.h"
#include "service/MergeNote.h"

// The window's words for the disk's refusals, for an upload that stopped, and for what a merge
// of folder tables did to an item.
class RefusalWords {
 public:
  static std::string Of(DiskRefusal refusal);
  static std::string Of(const UploadProblem& problem);
  // `detail`: the new name of a conflict rename.
  static std::string Of(MergeNote note, const std::string& detail);
};
