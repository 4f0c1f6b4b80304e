#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/ProgramHome.h"
#include "engine/SyncEngine.h"
#include "mail/ImapClient.h"
#include "support/DovecotServer.h"
#include "support/TempHome.h"

// The clock the installations of a test date things by: the system's, moved on by Advance, so
// that a test need not sleep for a grace or a retention to pass.
class TestClock {
 public:
  static int64_t Now();
  // The engines' steady clock (milliseconds), moved on with the wall clock.
  static int64_t SteadyMs();
  static void Advance(int64_t seconds);
};

// One installation of the program for a test: a program home of its own under a temporary
// folder, an account on the Dovecot fixture, and an engine whose steps the test drives (dated
// by TestClock).
class Installation {
 public:
  Installation(const DovecotServer& server, const std::string& user, int part_size_mb = 1,
               bool tls = false);
  // An installation of an account the test describes itself (another port or password).
  explicit Installation(const AccountInfo& account);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation();

  SyncEngine& engine() { return *engine_; }
  const ProgramHome& home() const { return home_; }
  const AccountInfo& account() const { return account_; }
  RecordingNotifier& notifier() { return notifier_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }

  // Stages bytes under a disk path (dated `modified` when given) and adds the file, as the
  // window's upload does.
  bool Put(const std::string& disk_path, const std::string& bytes, time_t modified = 0);
  // Where the file at `disk_path` waits for upload (empty once a table names it).
  std::string StagedPath(const std::string& disk_path);
  // How many files still wait in the staging folder.
  size_t StagedCount() const;
  // Runs upload and download steps until the engine is idle; false after `max_rounds`.
  bool RunUntilIdle(int max_rounds = 40);
  // Every item of the disk: path -> "file <size>" or "folder".
  std::map<std::string, std::string> Listing();
  // Parts of files no table names leave the mailbox after this many seconds.
  void SetOrphanGrace(long long seconds);
  // A fresh engine on the same home and account, as after a restart of the program.
  void Restart();
  // The transfer record the engine uses from the next Restart (its own when null).
  TransferProgress* shared_progress = nullptr;

 private:
  std::string dir_;
  ProgramHome home_;
  AccountInfo account_;
  RecordingNotifier notifier_;
  std::unique_ptr<SyncEngine> engine_;
};

class DiskCipher;

// Set (VELQUOR_TEST_ENCRYPTED) when the installations of a test keep an encrypted disk: the
// same tests then run on an encrypted disk as on a plain one.
bool EncryptedDisks();
// The mailbox the disks of the tests live in: the plain disk's, or the encrypted one's.
const char* StorageMailbox();
// The key every installation of `user` shares on an encrypted disk (as an account keeps it;
// "" for plain disks), and its cipher (null for plain disks).
std::string TestDiskKey(const std::string& user);
std::shared_ptr<const DiskCipher> TestCipher(const std::string& user);

// What the storage mailbox of a user holds: UID -> "part <file_id>/<part>" or "table <version>"
// or "foreign".
std::map<std::string, std::string> MailboxContents(const DovecotServer& server,
                                                   const std::string& user);
// `size` bytes that look random and are the same for the same `seed`: files whose parts differ.
std::string TestBytes(size_t size, unsigned seed);
// Appends a message text to the storage mailbox (or `mailbox`) of an open session.
bool AppendText(ImapClient& client, const std::string& message,
                const std::string& mailbox = StorageMailbox());
// Replaces the part message of the file `name` by a copy that `edit` changed (the copy goes in
// first, then the original goes); false when there is no such message.
bool RewritePart(const DovecotServer& server, const std::string& user, const std::string& name,
                 const std::function<void(std::string&)>& edit);
// A logged-in session on the storage mailbox, or on `mailbox` (created when missing).
bool OpenMailbox(ImapClient& client, const DovecotServer& server, const std::string& user,
                 const std::string& mailbox = StorageMailbox());
