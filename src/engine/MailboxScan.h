#pragma once

#include <atomic>
#include <string>

class CatalogStore;
class ImapClient;
struct EngineContext;

// Reconciliation of the catalog with the mailbox, at the start of every download step: the
// index of messages follows the UID list, part rows learn their UIDs or relink to a live copy,
// folder tables are taken in and the local tree published (TableSync), and the mailbox is kept
// to its live parts (MailboxScrub).
//
// Download worker thread only, on the worker's session; the idle flags are read by any thread.
class MailboxScan {
 public:
  MailboxScan(EngineContext& context, ImapClient& client) : context_(context), client_(client) {}

  // One pass; false when the mailbox could not be listed or a message not read.
  bool Run();
  // A complete pass began after the engine's last change to the mailbox, and the folder
  // tables were settled by it.
  bool Settled() const;

 private:
  // Indexes one message the catalog does not know; false ends the pass (connection lost).
  bool ScanMessage(CatalogStore& store, const std::string& uid);
  void SettleMailbox();

  EngineContext& context_;
  ImapClient& client_;
  std::atomic<unsigned long> scanned_changes_{0};
  std::atomic<bool> scanned_once_{false};
  std::atomic<bool> tables_settled_{false};
};
