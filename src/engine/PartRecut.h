#pragma once

#include <string>
#include <vector>

#include "catalog/Records.h"
#include "engine/PartMessage.h"
#include "engine/UploadOutcome.h"

class CatalogStore;
class ImapClient;
class UploadRecord;
struct EngineContext;

// The server refused a part for its size: the file is cut again, all its parts of one smaller
// size (what the announced APPENDLIMIT holds, else half, until the server takes one), so that
// every installation finds each part's place in the file as before. It becomes a new file of
// the disk (a new id: its stored parts of the old cut must never pass for parts of the new
// one), and those stored parts leave the mailbox like a cancelled upload's. Files added later
// are cut to fit at once.
class PartRecut {
 public:
  PartRecut(EngineContext& context, UploadRecord& record) : context_(context), record_(record) {}

  UploadOutcome CutSmaller(CatalogStore& store, FileInfo& part, const OutgoingPart& out,
                           const ImapClient& client);

 private:
  // In one unit of work, once for the file: parts refused in parallel find it cut already.
  bool RecordCut(CatalogStore& store, const FileInfo& part, FileInfo& file, const OutgoingPart& out,
                 const std::vector<std::string>& part_md5s);

  EngineContext& context_;
  UploadRecord& record_;
};
