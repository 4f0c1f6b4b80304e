#pragma once

#include <atomic>
#include <string>

#include "app/ProgramHome.h"
#include "catalog/Records.h"
#include "engine/FolderTree.h"

class ImapClient;
class UserNotifier;

// What the parts of one engine share: the account, the program home, the run flag, the folder
// tree and the count of this engine's own changes to the mailbox. Owned by SyncEngine; the
// workers and the disk operations hold a reference. The tree has its own lock; the rest is set
// before the workers start, or atomic.
struct EngineContext {
  UserNotifier* notifier = nullptr;
  ProgramHome home;
  AccountInfo account;
  std::atomic<bool> running{false};
  FolderTree tree;
  std::atomic<unsigned long> mailbox_changes{0};

  static constexpr const char* kMailbox = "velquor";

  // Connects, logs in and selects the mailbox (creating it once) when `client` is not connected.
  bool EnsureMailbox(ImapClient& client) const;
  bool RefreshTree();
  // The local copy a file waits in for upload.
  std::string StagingPathOf(const std::string& disk_path) const;
  // A message file in the temporary folder that no other transfer shares.
  std::string NewMessagePath(const std::string& md5) const;
  void MarkMailboxChanged() { ++mailbox_changes; }
  // A part as the transfer status shows it: "a.txt(第2部分)", or the name of a one-part file.
  static std::string PartDisplayName(const FileInfo& part);
};
