// The user's operations on a started engine; none of them talks to the server.
#include <gtest/gtest.h>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "support/CatalogProbe.h"
#include "support/TempHome.h"

namespace {

// Each test gets its own program home, one account and an engine opened on it. Tests act through
// engine_ and check the result through Store(), a separate handle on the same catalog, so a check
// there sees what was really written and not just the engine's tree in memory.
class CatalogOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ProgramHome::At(temp_.Path("program"));
    account_ =
        AccountInfo{0, "alice@example.com", "pw", "127.0.0.1", 1, 0, 1, 0, "password", "", "", ""};
    // The account has to be in the catalog before the engine opens on it, and Store() later finds
    // the same account through account_.id.
    EXPECT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
    engine_ = std::make_unique<SyncEngine>(&notifier_, home_);
    ASSERT_TRUE(engine_->Open(account_));
  }

  // Adds a file in two steps: the bytes go to the place the engine names for this path, then
  // AddFile() takes them in. The result is AddFile()'s own, so a test can expect a refusal; the
  // staged bytes are written either way.
  bool Put(const std::string& path, const std::string& bytes = "data") {
    std::string staged = engine_->StagingPathOf(path);
    CreateDirectoryTree(staged.substr(0, staged.rfind('/')));
    WriteWholeFile(staged, bytes);
    return engine_->AddFile(path);
  }

  CatalogStore Store() { return CatalogStore(account_.id, nullptr, home_); }
  int UpCount() {
    int count = 0;
    EXPECT_TRUE(Store().GetUpFolderCount(count));
    return count;
  }
  // Hands over the messages shown since the last call and empties the recorder, so a later call
  // reports new ones only.
  std::vector<std::string> Messages() {
    std::vector<std::string> shown = notifier_.messages;
    notifier_.messages.clear();
    return shown;
  }

  // Members are destroyed in reverse order: engine_ goes first, while the notifier it points to
  // and the temporary directory still exist. Keep engine_ last and temp_ first.
  TempHome temp_;
  ProgramHome home_;
  AccountInfo account_;
  RecordingNotifier notifier_;
  std::unique_ptr<SyncEngine> engine_;
};

TEST_F(CatalogOperationsTest, AddRefusesExistingItems) {
  // A folder may be named like a file; both share one set of names, so the file added next under
  // this name collides with it.
  ASSERT_TRUE(engine_->AddFolder("\\a.txt"));
  EXPECT_FALSE(Put("\\a.txt"));
  // The refusal is read from the class and not from engine_, and a later operation replaces it, so
  // each check directly follows the call it is about.
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kFolderExists);
  ASSERT_TRUE(Put("\\b.txt"));
  EXPECT_FALSE(engine_->AddFolder("\\b.txt")) << "a folder would hide behind the file";
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kFileExists);
  EXPECT_FALSE(engine_->AddFolder("\\a.txt"));
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kFolderExists);
  EXPECT_FALSE(Put("\\missing\\c.txt")) << "no such folder";
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kNotFound);
  EXPECT_FALSE(engine_->AddFolder("\\missing\\d"));
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kNotFound);
  EXPECT_TRUE(Messages().empty()) << "the front end words a refusal, not the engine";
  EXPECT_EQ(engine_->GetItemKind("\\b.txt"), 1);
}

TEST_F(CatalogOperationsTest, NamesTheFolderTableCannotCarryAreRefused) {
  // The folder table separates fields with | and ends rows with a line break, so a name holding
  // one of these would break its row apart.
  for (const char* name : {"\\a|b.txt", "\\line\nend", "\\cr\rx"}) {
    EXPECT_FALSE(Put(name)) << name;
    EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kBadName);
    EXPECT_FALSE(engine_->AddFolder(name)) << name;
    EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kBadName);
  }
  std::vector<FileInfo> queued;
  EXPECT_TRUE(Store().GetUpTasks(queued));
  EXPECT_TRUE(queued.empty());
  ASSERT_TRUE(Put("\\ok.txt"));
  ASSERT_TRUE(engine_->AddFolder("\\dir"));
  // Marks the part of ok.txt as uploaded without a server. A file still in the upload queue cannot
  // be moved at all, and the moves below have to fail for the name and not with kUploading.
  EXPECT_TRUE(Store().FinishUpdateFile(
      FileInfo{"ok.txt", 1, 1, 0, 1, 1, 4, 4, "", "", "", "", "", 1, 1, "", "", 0, 0, ""}));
  // The line above changed the catalog behind the engine's back, so its tree must be read again
  // before the moves.
  engine_->RefreshTree();
  EXPECT_EQ(engine_->Move("\\ok.txt", "\\o|k.txt"), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kBadName);
  EXPECT_EQ(engine_->Move("\\dir", "\\d|ir"), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kBadName);
}

TEST_F(CatalogOperationsTest, DeleteFolderDeletesEverythingInIt) {
  ASSERT_TRUE(engine_->AddFolder("\\top"));
  ASSERT_TRUE(engine_->AddFolder("\\top\\sub"));
  ASSERT_TRUE(Put("\\top\\1.txt"));
  ASSERT_TRUE(Put("\\top\\2.txt"));
  ASSERT_TRUE(Put("\\top\\sub\\3.txt"));
  ASSERT_TRUE(Put("\\keep.txt"));
  // The ids are collected before the delete, because afterwards the parts are looked up by id and
  // no longer by path.
  std::vector<int> ids;
  for (const char* path : {"\\top\\1.txt", "\\top\\2.txt", "\\top\\sub\\3.txt"}) {
    FileInfo file;
    ASSERT_TRUE(Store().GetFileInfo(path, file));
    ids.push_back(file.file_id);
  }
  // Adding items may already have raised the count, so only the difference made by the delete is
  // checked.
  const int before = UpCount();
  EXPECT_TRUE(engine_->DeleteFolder("\\top"));
  // Two folders (top and sub) and three files make five changes; the delete counts each item and
  // not just the folder it was called on.
  EXPECT_EQ(UpCount(), before + 5);
  std::map<std::string, int> states = CatalogProbe::PartStates(account_.id);
  std::map<std::string, FolderInfo> folders;
  EXPECT_TRUE(Store().GetAllFolders(folders));
  EXPECT_EQ(folders.size(), 1u) << "only the root is left";
  FolderTree::Children root;
  engine_->ListFolder("\\", root);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root.begin()->first, "keep.txt");
  std::vector<FileInfo> parts;
  int deleted = 0;
  for (int id : ids) {
    int state = 0;
    // Each file holds four bytes and so has the single part 1. Its row outlives the delete and
    // carries the state kPartDeleted, although the file is gone from the folder listing.
    EXPECT_TRUE(Store().GetPartState(id, 1, state));
    deleted += state == kPartDeleted ? 1 : 0;
  }
  EXPECT_EQ(deleted, 3);
}

// A folder goes whole or not at all: when one item in it cannot be deleted (the window's tree
// named a file the catalog no longer has), nothing of the folder is deleted and nothing is
// counted; once the tree is current the delete goes through.
TEST_F(CatalogOperationsTest, DeleteFolderIsAllOrNothing) {
  ASSERT_TRUE(engine_->AddFolder("\\top"));
  ASSERT_TRUE(Put("\\top\\1.txt"));
  ASSERT_TRUE(Put("\\top\\2.txt"));
  FileInfo gone;
  ASSERT_TRUE(Store().GetFileInfo("\\top\\2.txt", gone));
  {
    // Removing the row with plain SQL leaves the engine's tree still naming 2.txt, which is the
    // mismatch the delete has to stumble over. The block ends this connection before the engine is
    // used again.
    SqlDatabase raw;
    raw.Open(home_.CatalogPath(), 1000);
    raw.Execute("delete from file where account_id=? and file_id=?", {account_.id, gone.file_id});
  }
  const int before = UpCount();
  EXPECT_FALSE(engine_->DeleteFolder("\\top"));
  EXPECT_EQ(UpCount(), before);
  int id = 0;
  // The store looks folders up with a closing backslash, while the engine's operations are given
  // the path without one.
  EXPECT_TRUE(Store().GetFolderId("\\top\\", id));
  FileInfo kept;
  ASSERT_TRUE(Store().GetFileInfo("\\top\\1.txt", kept));
  EXPECT_EQ(kept.state, kPartQueued) << "the file that could be deleted was not";
  // No RefreshTree() is called in between, so the failed delete itself has to leave the tree
  // current; otherwise this second call would fail on 2.txt again.
  EXPECT_TRUE(engine_->DeleteFolder("\\top")) << "the tree now shows what the catalog holds";
  EXPECT_FALSE(Store().GetFolderId("\\top\\", id));
}

TEST_F(CatalogOperationsTest, RenameRules) {
  ASSERT_TRUE(Put("\\up.txt"));
  // The file's only part is still queued, and a rename has to wait until the upload is finished.
  EXPECT_EQ(engine_->Move("\\up.txt", "\\down.txt"), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kUploading);
  FileInfo part1;
  ASSERT_TRUE(Store().GetFileInfo("\\up.txt", part1));
  EXPECT_TRUE(Store().FinishUpdateFile(part1));  // part 1 appended: state 4
  engine_->RefreshTree();
  EXPECT_EQ(engine_->Move("\\up.txt", "\\down.txt"), 0);
  EXPECT_EQ(engine_->GetItemKind("\\down.txt"), 1);

  ASSERT_TRUE(engine_->AddFolder("\\folder"));
  ASSERT_TRUE(engine_->AddFolder("\\other"));
  // The reason names what already holds the target name, whichever kind of item is being moved: a
  // folder here and in the next move, a file in the one after.
  EXPECT_EQ(engine_->Move("\\down.txt", "\\folder"), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kFolderExists);
  EXPECT_EQ(engine_->Move("\\folder", "\\other"), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kFolderExists);
  EXPECT_EQ(engine_->Move("\\folder", "\\down.txt"), -1) << "a file's name is taken too";
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kFileExists);
  EXPECT_EQ(engine_->Move("\\folder", "\\renamed"), 0);
  // A successful move clears the kFileExists left by the refused one before it.
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kNone);
  EXPECT_EQ(engine_->Move("\\other", "\\other\\inside"), -1) << "a folder into itself";
  EXPECT_EQ(engine_->Move("\\nothing", "\\x"), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kNotFound);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(CatalogOperationsTest, DownloadNeedsAFileInTheCatalog) {
  ASSERT_TRUE(Put("\\d.txt", "12345"));
  // 0 means the download was queued, not that bytes arrived. The queued local path is the given
  // directory plus the file's own name.
  EXPECT_EQ(engine_->DownloadFile("\\d.txt", temp_.Path("dl")), 0);
  std::vector<FileInfo> queued;
  EXPECT_TRUE(Store().GetDownTasks(queued));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].local_path, temp_.Path("dl") + "/d.txt");
  ASSERT_TRUE(engine_->DeleteFile("\\d.txt"));
  EXPECT_TRUE(Store().DelPendingFiles());
  EXPECT_EQ(engine_->DownloadFile("\\d.txt", temp_.Path("dl")), -1);
  EXPECT_EQ(SyncEngine::refusal(), DiskRefusal::kNotFound);
}

TEST_F(CatalogOperationsTest, AccountChangesReachAddFileThroughTheCatalog) {
  ASSERT_TRUE(Put("\\one-mb-parts.bin", std::string(3 * kBytesPerMb, 'x')));
  AccountInfo changed = account_;
  // The change is made on a copy and written to the catalog only. The running engine is not told,
  // so AddFile() has to read the account again for each file.
  changed.part_size = 2;
  EXPECT_TRUE(Store().UpdateAccount(changed));
  ASSERT_TRUE(Put("\\two-mb-parts.bin", std::string(3 * kBytesPerMb, 'y')));
  FileInfo first, second;
  EXPECT_TRUE(Store().GetFileInfo("\\one-mb-parts.bin", first));
  EXPECT_TRUE(Store().GetFileInfo("\\two-mb-parts.bin", second));
  // Three megabytes in parts of one make 3. With parts of two they make 2, the last one half full,
  // while the file added earlier keeps its old cut.
  EXPECT_EQ(first.total_part, 3);
  EXPECT_EQ(second.total_part, 2);
  changed.user = "renamed@example.com";
  EXPECT_TRUE(Store().UpdateAccount(changed));
  EXPECT_FALSE(Put("\\after.txt")) << "the running engine's address is gone";
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(engine_->AddFolder("\\still works"));
}

TEST_F(CatalogOperationsTest, TreeLookups) {
  FileEntry root;
  ASSERT_TRUE(engine_->GetItem("\\", root));
  EXPECT_EQ(root.name, "\\");
  EXPECT_EQ(root.kind, 2);
  ASSERT_TRUE(engine_->AddFolder("\\照片"));
  ASSERT_TRUE(Put("\\照片\\a.jpg", "jpeg"));
  FolderTree::Children children;
  engine_->ListFolder("\\照片\\", children);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children.at("a.jpg").size, 4);
  EXPECT_EQ(children.at("a.jpg").state, kPartQueued);
  EXPECT_TRUE(engine_->FolderExists("\\照片"));
  // The path names an existing item, but FolderExists() answers for folders only; ItemExists()
  // below accepts both kinds.
  EXPECT_FALSE(engine_->FolderExists("\\照片\\a.jpg"));
  EXPECT_TRUE(engine_->ItemExists("\\照片\\a.jpg"));
  EXPECT_EQ(engine_->GetItemKind("no backslash"), -1);
  FolderTree::Children none;
  // Listing a folder that does not exist gives an empty list and no error, so a caller cannot tell
  // it from an empty folder.
  engine_->ListFolder("\\missing\\", none);
  EXPECT_TRUE(none.empty());
}

// Rebuilds run on several threads: a reading that began earlier and ends later never
// replaces a newer tree, nor loses a file added after it began.
TEST_F(CatalogOperationsTest, AnOlderTreeReadingNeverHidesANewerOne) {
  // This tree is separate from the engine's own. The engine only changes the catalog here, and the
  // tree changes through Install() and Insert() alone, so one thread can play out the interleaving
  // of several.
  TreeStore store(account_.id, nullptr, home_);
  FolderTree tree;
  FolderTree::Snapshot old;
  ASSERT_TRUE(tree.Read(store, old));
  ASSERT_TRUE(engine_->AddFolder("\\new"));
  FolderTree::Snapshot fresh;
  ASSERT_TRUE(tree.Read(store, fresh));
  tree.Install(fresh);
  // The older reading is installed last, as by a slow thread. The order in which readings began
  // decides, not the order of installing, so the folder must stay.
  tree.Install(old);
  EXPECT_TRUE(tree.HasFolder("\\new\\"));

  FolderTree::Snapshot slow;
  ASSERT_TRUE(tree.Read(store, slow));
  ASSERT_TRUE(Put("\\new\\late.txt"));
  // The slow reading began before this file existed. Insert() puts the file into the tree
  // directly, and installing that reading afterwards must not take it out again.
  tree.Insert("\\new\\", FileEntry{"late.txt", 1, 4, 0, kPartQueued});
  // Taken after Insert(), so that only the Install() below could still change it.
  const uint64_t generation = tree.generation();
  tree.Install(slow);
  FileEntry late;
  EXPECT_TRUE(tree.GetItem("\\new\\late.txt", late));
  EXPECT_EQ(tree.generation(), generation) << "the same tree is no change";
}

}  // namespace
