#pragma once

#include <string>

#include "mail/NetError.h"
#include "service/TransferProgress.h"

// What an engine tells whoever shows its disk, as it happens. Called on the engine's threads,
// with the engine's observer list held: an observer keeps its work short, hands anything long
// to its own thread, and never adds or removes observers from inside a call.
class DiskObserver {
 public:
  virtual ~DiskObserver() = default;
  // A file was queued for upload (`upload`) or download by the user's operation.
  virtual void FileQueued(const std::string& /*disk_path*/, bool /*upload*/) {}
  // The server acknowledged a part: stored it, or it was fetched and written.
  virtual void PartMoved(const FinishedTransfer& /*part*/) {}
  // A file's transfer ended, done or failed (`reason` says why).
  virtual void FileEnded(const FinishedTransfer& /*file*/) {}
  // The disk's tree changed (a local operation, a folder table taken in).
  virtual void TreeChanged() {}
  // The mailbox was reached (kNone), or why not.
  virtual void ConnectionChanged(NetError /*error*/) {}
  // Nothing is left to do: no transfer queued, every change published, the mailbox looked at.
  virtual void Idle() {}
};
