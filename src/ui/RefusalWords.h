#pragma once

#include <string>

#include "service/DiskRefusal.h"
#include "service/LocalUpload.h"

// The window's words for the disk's refusals and for an upload that stopped.
class RefusalWords {
 public:
  static std::string Of(DiskRefusal refusal);
  static std::string Of(const UploadProblem& problem);
};
