/*
 * Builds installations of the program for tests, and looks into or alters the mailboxes behind
 * them. An Installation makes a temporary home, stores its account in the catalog and opens an
 * engine there; Put stages a file, RunUntilIdle drives the steps and Listing reads the resulting
 * tree. The disk key and the mailbox name depend on the same environment variable, so the helpers
 * with an IMAP session of their own open the mailbox that matches the key. All engines here share
 * one clock offset.
 */
#include "support/EngineHarness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/EngineContext.h"
#include "engine/MailboxScrub.h"
#include "engine/TableSync.h"
#include "message/EmlReader.h"
#include "support/EngineDriver.h"

bool EncryptedDisks() { return std::getenv("VELQUOR_TEST_ENCRYPTED") != nullptr; }

const char* StorageMailbox() {
  return EncryptedDisks() ? DiskCipher::kMailbox : EngineContext::kMailbox;
}

// A key of the user's own, the same in every installation (and test) that asks.
std::string TestDiskKey(const std::string& user) {
  if (!EncryptedDisks()) return "";
  unsigned char key[DiskKey::kBytes];
  const std::string seed = "velquor test disk " + user;
  // An unkeyed hash of the seed text: the user name alone decides the key, so nothing has to be
  // passed between installations.
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(seed.data()),
                     seed.size(), nullptr, 0);
  char text[DiskKey::kBytes * 2 + 1];
  sodium_bin2hex(text, sizeof text, key, sizeof key);
  return text;
}

std::shared_ptr<const DiskCipher> TestCipher(const std::string& user) {
  return EncryptedDisks() ? DiskCipher::FromText(TestDiskKey(user)) : nullptr;
}

namespace {
// Seconds added to both clocks, atomic because an engine's threads may read it during an Advance.
// It belongs to the process and is not set back here, so later installations start with it too.
std::atomic<int64_t> clock_ahead{0};
}  // namespace

int64_t TestClock::Now() { return static_cast<int64_t>(time(nullptr)) + clock_ahead.load(); }

// The offset is in seconds: Advance(60) moves this clock by 60000 ms.
int64_t TestClock::SteadyMs() { return SteadyNowMs() + clock_ahead.load() * 1000; }

void TestClock::Advance(int64_t seconds) { clock_ahead += seconds; }

Installation::Installation(const DovecotServer& server, const std::string& user, int part_size_mb,
                           bool tls)
    : Installation(AccountInfo{0, user, DovecotServer::kPassword, "localhost",
                               tls ? server.tls_port : server.plain_port, tls ? 1 : 0, part_size_mb,
                               0, "password", "", "", TestDiskKey(user)}) {}

Installation::Installation(const AccountInfo& account) : account_(account) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-home-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer it is given, hence the writable string.
  dir_ = mkdtemp(pattern.data());
  home_ = ProgramHome::At(dir_);
  EXPECT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
  if (std::getenv("VELQUOR_TEST_CHANGES") != nullptr) {
    // A change however small the tree, and a whole table after every fourth.
    CatalogStore settings(0, nullptr, home_);
    EXPECT_TRUE(settings.SetIntSetting(TableSync::kChainShareSetting, 0));
    EXPECT_TRUE(settings.SetIntSetting(TableSync::kMaxChainSetting, 4));
  }
  // Comes last: the account and the settings must be in the catalog before the engine opens.
  Restart();
}

Installation::~Installation() {
  // The engine must end before its home is deleted under it.
  engine_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Installation::Restart() {
  // The old engine goes before the new one is made, so that two never work on one home. The clocks
  // are set before Open, as EngineDriver asks.
  engine_.reset();
  engine_ = std::make_unique<SyncEngine>(&notifier_, home_, shared_progress);
  EngineDriver::UseClocks(*engine_, &TestClock::Now, &TestClock::SteadyMs);
  engine_->poll_interval_ms() = 0;  // the tests drive the steps: every one looks
  EXPECT_TRUE(engine_->Open(account_)) << engine_->last_error();
}

void Installation::SetOrphanGrace(long long seconds) {
  EXPECT_TRUE(CatalogStore(0, nullptr, home_).SetIntSetting(MailboxScrub::kGraceSetting, seconds));
}

std::string Installation::StagedPath(const std::string& disk_path) {
  FileInfo file;
  EXPECT_TRUE(CatalogStore(account_.id, nullptr, home_).GetFileInfo(disk_path, file));
  return file.local_path;
}

size_t Installation::StagedCount() const {
  std::error_code error;
  size_t count = 0;
  // A queue folder that cannot be opened counts as 0, and an error on the way ends the count
  // early.
  for (std::filesystem::directory_iterator it(home_.StagingPath(account_.user) + "/queue", error),
       end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

bool Installation::Put(const std::string& disk_path, const std::string& bytes, time_t modified) {
  const std::string staged = engine_->NewStagingPath();
  WriteWholeFile(staged, bytes);
  // Access time, then modification time. The date is set before AddFile so that the engine finds
  // it on the file; with `modified` 0 the file keeps the time it was written.
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  if (modified > 0 && utimensat(AT_FDCWD, staged.c_str(), times, 0) != 0) return false;
  return engine_->AddFile(disk_path, staged);
}

// Parts move on the engine's own threads while the steps return: a round that finds them still
// moving gives them a moment rather than counting against the limit at full speed.
bool Installation::RunUntilIdle(int max_rounds) {
  // Both steps run before the first look at IsIdle, so even an idle engine gets one of each. The
  // pauses add at most 50 ms a round, 2 seconds for 40 rounds.
  for (int round = 0; round < max_rounds; ++round) {
    EngineDriver::UploadStep(*engine_);
    EngineDriver::DownloadStep(*engine_);
    if (engine_->IsIdle()) return true;
    if (!engine_->TransfersDone()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::map<std::string, std::string> Installation::Listing() {
  FolderTree::Map tree;
  engine_->CopyTree(tree);
  std::map<std::string, std::string> items;
  for (const auto& [folder, children] : tree) {
    // Folder and name are joined with no separator added: "/a/" and "b" give "/a/b". Every kind
    // but 1 is listed as a folder.
    for (const auto& [name, entry] : children)
      items[folder + name] = entry.kind == 1 ? "file " + std::to_string(entry.size) : "folder";
  }
  return items;
}

std::string TestBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // A linear congruential generator on wrapping unsigned arithmetic. The top byte is taken because
  // the low bits of such a generator repeat after short periods. Seed 0 starts at state 1, steps
  // to 1103527590 and gives 65 ('A') first. A shorter size gives the beginning of a longer one
  // with the same seed.
  unsigned state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

bool OpenMailbox(ImapClient& client, const DovecotServer& server, const std::string& user,
                 const std::string& mailbox) {
  if (!client.Connect("localhost", server.plain_port, false) ||
      !client.Login(user, DovecotServer::kPassword))
    return false;
  // Create does not select, so a new mailbox needs the second Select.
  return client.Select(mailbox) || (client.Create(mailbox) && client.Select(mailbox));
}

std::map<std::string, std::string> MailboxContents(const DovecotServer& server,
                                                   const std::string& user) {
  std::map<std::string, std::string> contents;
  ImapClient client;
  std::set<std::string> uids;
  // A failed session gives an empty map, just as an empty mailbox does.
  if (!OpenMailbox(client, server, user) || !client.FetchUidList(uids)) return contents;
  for (const std::string& uid : uids) {
    std::string header;
    if (!client.GetHeader(uid, header)) {
      contents[uid] = "unreadable";
      continue;
    }
    EmlReader reader;
    reader.ParseText(header);
    FileInfo meta;
    reader.GetMeta(meta);
    if (meta.kind == 1) {
      contents[uid] = "part " + std::to_string(meta.file_id) + "/" + std::to_string(meta.part);
    } else if (meta.kind == 2) {
      contents[uid] = "table " + std::to_string(meta.file_id);
    } else if (meta.kind == 3) {
      contents[uid] = "change " + std::to_string(meta.file_id);
    } else {
      contents[uid] = "foreign";
    }
  }
  return contents;
}

bool AppendText(ImapClient& client, const std::string& message, const std::string& mailbox) {
  // A file of its own, not a TempHome: that would move the process's program home and key.
  std::string path = (std::filesystem::temp_directory_path() / "velquor-message-XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  // Only the unique name is needed, as the message is written and appended by path.
  close(fd);
  WriteWholeFile(path, message);
  std::atomic<bool> running{true};
  bool appended = client.AppendFile(mailbox, path, running);
  std::filesystem::remove(path);
  return appended;
}

bool RewritePart(const DovecotServer& server, const std::string& user, const std::string& name,
                 const std::function<void(std::string&)>& edit) {
  ImapClient client;
  std::set<std::string> uids;
  if (!OpenMailbox(client, server, user) || !client.FetchUidList(uids)) return false;
  // The UIDs were listed before the append, so the new copy is not visited. They are sorted as
  // text, "10" before "9", and only the first matching part is rewritten: for a file of several
  // parts that need not be the lowest UID.
  for (const std::string& uid : uids) {
    std::string text;
    if (!client.FetchMessage(uid, text)) return false;
    EmlReader reader;
    reader.ParseText(text);
    FileInfo meta;
    reader.GetMeta(meta);
    if (meta.kind != 1 || meta.name != name) continue;
    edit(text);
    // The original is deleted only after a successful append, so a failed one leaves the part in
    // place.
    return AppendText(client, text) && client.DeleteMessages({uid});
  }
  return false;
}
