#pragma once

#include <memory>
#include <string>

#include "catalog/Records.h"

class CatalogStore;
class EmlStream;
struct EngineContext;

// A queued part about to be sent: its message's fields, where its bytes come from, and the
// digest they must have.
struct OutgoingPart {
  FileInfo part;
  std::string remote;  // its path on the disk, as the transfer status shows it
  SourceIdentity source;
  bool reference = false;  // read where the user keeps it, not from a staged copy
  std::string digest;
};

// Makes a part's message: addressed from the account to itself, made as it is read (no
// message file, one pass over the part's bytes), and checked once the part's last byte is
// read: its bytes must have the digest recorded when the file was added, and a file read where
// the user keeps it must still be the file added, so bytes of a file that changed never make a
// stored part.
class PartMessage {
 public:
  explicit PartMessage(EngineContext& context) : context_(context) {}

  // What sending `part` needs; false when the catalog could not say. The part is addressed
  // and finds its staged copy by the file, wherever the disk has moved it meanwhile.
  bool Prepare(CatalogStore& store, FileInfo& part, OutgoingPart& out) const;
  void Address(FileInfo& part) const;
  // The message of `part`: its bytes must have `digest` (when given), and the file open as the
  // part's source must still be `source` (when given) at its end.
  std::unique_ptr<EmlStream> Make(const FileInfo& part, const SourceIdentity* source,
                                  const std::string& digest) const;
  std::unique_ptr<EmlStream> Make(const OutgoingPart& out) const;

 private:
  EngineContext& context_;
};
