// Measurements of the sync engine against the private Dovecot fixture (DIR holds its ports):
//   bench_sync transfer DIR FILE USER [PORT [TRANSFERS [PART_MB]]]
//                                       uploads FILE with 10 MB parts (PART_MB) through one
//                                       installation moving TRANSFERS parts at once (4),
//                                       downloads it through a second one; prints
//                                       "<upload MB/s> <download MB/s> <peak RSS KiB>"
//   bench_sync tail DIR USER            time from the stored part of a small file to the
//                                       engine saying it is idle, its workers running as the
//                                       command line's sync runs them (median of 7, in ms)
//   bench_sync addfile                  one AddFile into a disk of 10,000 files in 1,000
//                                       folders, no server; prints the median in ms
//   bench_sync merge                    three-way merge of two trees of 10,000 new files each
//                                       over a base of 10,000 files: the merge alone, and the
//                                       merge with the catalog read and write; beside it the
//                                       folder-table text of the result (every publish pays it)
//   bench_sync tablesize                the folder-table message of a disk of 10,000 files in
//                                       500 folders (photo-library names): unmarked, marked,
//                                       and marked with 1,000 of them in the trash; prints
//                                       the sizes and how many files fit a 35 MB limit
//   bench_sync idle DIR USER            time and bytes received of one download step that
//                                       looks for changes when there are none, with 100,
//                                       1,000 and 10,000 messages in the mailbox
//   bench_sync firstsync DIR USER COUNT fills the mailbox with COUNT part messages of 1 KB
//                                       files and the folder table naming them all, then
//                                       times a new installation's first sync until idle;
//                                       prints "<seconds> <peak RSS KiB of the sync>"
//   bench_sync change DIR USER COUNT [whole]
//                                       the mailbox filled as for firstsync; two installations
//                                       read it, each through a counting proxy of its own;
//                                       then one rename, one delete and one new file on the
//                                       first. Per change: "<name> <first up> <first down>
//                                       <second up> <second down> <seconds>", the bytes each
//                                       moved until the first was idle and the second listed
//                                       the change, and the seconds from the change until the
//                                       second listed it (each steps on a thread of its own,
//                                       the second from when its own session waiting in IDLE
//                                       hears the mailbox move, and it lists the change when
//                                       its tree, as its window is told, first holds it);
//                                       "whole": both publish whole tables only, as before
//                                       change messages
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/FileHandle.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "engine/TableMerge.h"
#include "engine/TableSync.h"
#include "mail/ImapClient.h"
#include "message/EmlStream.h"
#include "message/FolderTable.h"
#include "message/Md5Digest.h"
#include "service/DiskObserver.h"
#include "service/TransferProgress.h"
#include "support/ByteProxy.h"
#include "support/EngineDriver.h"

namespace {

using Clock = std::chrono::steady_clock;

// A step the measurement cannot do without: the bench ends, saying which.
void Require(bool done, const char* what) {
  if (done) return;
  fprintf(stderr, "bench_sync: %s failed\n", what);
  std::exit(1);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int PlainPort(const std::string& dir) {
  std::ifstream ports(dir + "/ports");
  std::string line;
  while (std::getline(ports, line)) {
    if (line.rfind("plain=", 0) == 0) return std::atoi(line.c_str() + 6);
  }
  return 0;
}

std::string MakeHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

struct Install {
  ProgramHome home;
  AccountInfo account;
  std::unique_ptr<SyncEngine> engine;

  Install(const std::string& user, int port, int part_mb, int transfers = 0, bool open = true) {
    home = ProgramHome::At(MakeHome());
    account =
        AccountInfo{0, user, "secret", "localhost", port, 0, part_mb, 0, "password", "", "", ""};
    // VELQUOR_BENCH_KEY (a disk key as text) makes the disk an encrypted one.
    if (const char* key = std::getenv("VELQUOR_BENCH_KEY")) account.disk_key = key;
    Require(CatalogStore(0, nullptr, home).AddAccount(account), "adding the account");
    engine = std::make_unique<SyncEngine>(nullptr, home);
    engine->transfers = transfers;
    if (open) Require(engine->Open(account), "opening the account");
  }
  ~Install() {
    engine.reset();
    std::filesystem::remove_all(home.program_dir);
  }
  void UntilIdle() {
    for (int i = 0; i < 100 && !engine->IsIdle(); ++i) {
      EngineDriver::UploadStep(*engine);
      EngineDriver::DownloadStep(*engine);
    }
  }
};

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), error);
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                    error);
}

// `port` 0 is the fixture's plain port; another one is a proxy in front of it.
int Transfer(const std::string& dir, const std::string& file, const std::string& user, int port,
             int transfers, int part_mb) {
  if (port == 0) port = PlainPort(dir);
  Install a(user, port, part_mb, transfers);
  if (!CopyFile(file, a.engine->StagingPathOf("\\big.bin")) || !a.engine->AddFile("\\big.bin"))
    return 1;
  long long size = static_cast<long long>(std::filesystem::file_size(file));
  auto start = Clock::now();
  EngineDriver::UploadStep(*a.engine);
  double upload = size / 1048576.0 / Since(start);
  a.UntilIdle();
  Install b(user, port, part_mb, transfers);
  b.UntilIdle();
  if (b.engine->DownloadFile("\\big.bin", b.home.program_dir + "/dl") != 0) return 1;
  start = Clock::now();
  EngineDriver::DownloadStep(*b.engine);
  double download = size / 1048576.0 / Since(start);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  printf("%.1f %.1f %ld\n", upload, download, usage.ru_maxrss);
  return 0;
}

// What `sync --until-idle` waits after the last part of a small put is stored.
int TailBench(const std::string& dir, const std::string& user) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    Install a(user, PlainPort(dir), 1, 0, false);
    if (!a.engine->Start(a.account)) return 1;
    while (!a.engine->IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string path = "\\tail" + std::to_string(i) + ".txt";
    const std::string staged = a.engine->StagingPathOf(path);
    std::filesystem::create_directories(std::filesystem::path(staged).parent_path());
    FileHandle(staged, "wb").Write("a small file");
    uint64_t parts = 0;
    a.engine->progress().PartsSince(UINT64_MAX, parts);
    if (!a.engine->AddFile(path)) return 1;
    while (a.engine->progress().PartsSince(parts, parts).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto stored = Clock::now();
    while (!a.engine->IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    times.push_back(Since(stored) * 1000);
  }
  std::sort(times.begin(), times.end());
  printf("%.0f\n", times[times.size() / 2]);
  return 0;
}

int AddFileBench() {
  Install a("bench@example.com", 1, 1);
  SqlDatabase raw;
  raw.Open(a.home.CatalogPath(), 1000);
  raw.Begin();
  for (int folder = 2; folder <= 1001; ++folder)
    raw.Execute(
        SqlFormat("insert into folder(account_id,id,name,parent_id,full_name,time) "
                  "values(1,%d,'f%d',1,'\\f%d\\',0)",
                  folder, folder, folder));
  for (int file = 1; file <= 10000; ++file) {
    int folder = 2 + file % 1000;
    raw.Execute(
        SqlFormat("insert into file(account_id,file_id,folder_id,file_name) "
                  "values(1,%d,%d,'n%d')",
                  file, folder, file));
    raw.Execute(SqlFormat(
        "insert into file_part(account_id,uid,file_id,name,size,time,md5,total_size,"
        "part,total_part,local_path,state) values(1,'%d',%d,'n%d',10,0,'abcdefabcdefabcd',"
        "10,1,1,'',0)",
        file, file, file));
  }
  raw.Commit();
  a.engine->RefreshTree();
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    std::string path = "\\f500\\new" + std::to_string(i) + ".txt";
    std::string staged = a.engine->StagingPathOf(path);
    std::filesystem::create_directories(std::filesystem::path(staged).parent_path());
    FileHandle out(staged, "wb");
    out.Write("new file");
    out.Close();
    auto start = Clock::now();
    if (!a.engine->AddFile(path)) return 1;
    times.push_back(Since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  printf("%.2f\n", times[times.size() / 2]);
  return 0;
}

int IdleBench(const std::string& dir, const std::string& user) {
  Install a(user, PlainPort(dir), 1);
  a.engine->poll_interval_ms() = 0;  // every step looks at the mailbox
  int added = 0;
  for (int target : {100, 1000, 10000}) {
    for (; added < target - 1; ++added) {  // the folder table is one more message
      std::string path = "\\m" + std::to_string(added) + ".txt";
      std::string staged = a.engine->StagingPathOf(path);
      FileHandle out(staged, "wb");
      out.Write("m");
      out.Close();
      Require(a.engine->AddFile(path), "adding a file");
    }
    a.UntilIdle();
    EngineDriver::DownloadStep(*a.engine);  // warm: the same state as the measured step
    unsigned long long before = a.engine->download_client().connection().bytes_received();
    auto start = Clock::now();
    EngineDriver::DownloadStep(*a.engine);
    double ms = Since(start) * 1000;
    unsigned long long bytes = a.engine->download_client().connection().bytes_received() - before;
    printf("%d %.1f %llu\n", target, ms, bytes);
    fflush(stdout);
  }
  return 0;
}

// COUNT files of 1 KB in 100 folders as another installation left them: a part message each,
// sent a few hundred to an APPEND, and the folder table that names them.
bool FillMailbox(ImapClient& client, const std::string& user, int count, const std::string& dir) {
  const std::string bytes(1024, 'x');
  const std::string source = dir + "/part.bin";
  FileHandle out(source, "wb");
  if (!out.Write(bytes)) return false;
  out.Close();
  Md5Digest digest;
  digest.Update(bytes);
  TreeSnapshot tree;
  tree.folders[kRootFolderId] = FolderInfo{"\\", kRootFolderId, 0, "\\", 0};
  for (int f = 0; f < 100; ++f)
    tree.folders[10 + f] =
        FolderInfo{"d" + std::to_string(f), 10 + f, 1, "\\d" + std::to_string(f) + "\\", 0};
  std::atomic<bool> running{true};
  constexpr int kBatch = 500;
  for (int first = 0; first < count; first += kBatch) {
    std::vector<std::unique_ptr<EmlStream>> messages;
    std::vector<ImapClient::Outgoing> batch;
    for (int i = first; i < std::min(count, first + kBatch); ++i) {
      FileInfo part;
      part.name = "f" + std::to_string(i) + ".bin";
      part.file_id = 1000 + i;
      part.part = part.total_part = part.kind = 1;
      part.size = part.total_size = 1024;
      part.time = 1700000000;
      part.md5 = digest.Text();
      part.from = part.to = user;
      part.local_path = source;
      tree.files[part.file_id] = FileNameInfo{part.name, part.file_id, 10 + i % 100};
      messages.push_back(std::make_unique<EmlStream>(part));
      EmlStream* message = messages.back().get();
      if (!message->Open()) return false;
      batch.push_back(ImapClient::Outgoing{
          message->length(), [message](char* to, size_t size) { return message->Read(to, size); }});
    }
    if (!client.AppendMany("velquor", batch, running)) return false;
  }
  // Cut into pieces as an installation would, where the table passes one message's limit.
  std::vector<std::string> paths;
  FileInfo record;
  if (!FolderTable::WriteTable(FolderTable::BuildText(tree), 1, user, dir,
                               TableSync::kMaxTableMessage, paths, record))
    return false;
  for (const std::string& path : paths)
    if (!client.AppendFile("velquor", path, running)) return false;
  return true;
}

// The storage mailbox of `user` on the fixture in DIR filled as FillMailbox does.
bool FillStorageMailbox(const std::string& dir, const std::string& user, int count) {
  const std::string temp = MakeHome();
  ImapClient client;
  const bool filled =
      client.Connect("localhost", PlainPort(dir), false) && client.Login(user, "secret") &&
      (client.Select("velquor") || (client.Create("velquor") && client.Select("velquor"))) &&
      // A mailbox filled by an earlier run is used again (a million messages take minutes).
      (client.exists() > count || FillMailbox(client, user, count, temp));
  std::filesystem::remove_all(temp);
  return filled;
}

int FirstSyncBench(const std::string& dir, const std::string& user, int count) {
  if (!FillStorageMailbox(dir, user, count)) return 1;
  Install b(user, PlainPort(dir), 1);
  const auto start = Clock::now();
  for (int i = 0; i < 1000 && !b.engine->IsIdle(); ++i) EngineDriver::DownloadStep(*b.engine);
  const double seconds = Since(start);
  FolderTree::Map tree;
  b.engine->CopyTree(tree);
  size_t listed = 0;
  for (const auto& [folder, children] : tree) listed += children.size();
  if (!b.engine->IsIdle() || listed < static_cast<size_t>(count)) {
    fprintf(stderr, "the first sync did not end with the %d files listed (%zu)\n", count, listed);
    return 1;
  }
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  printf("%.1f %ld\n", seconds, after.ru_maxrss);
  return 0;
}

// Steps the installation until it is idle; false when it never is.
bool SyncUntilIdle(Install& home, int steps) {
  for (int i = 0; i < steps && !home.engine->IsIdle(); ++i) {
    EngineDriver::UploadStep(*home.engine);
    EngineDriver::DownloadStep(*home.engine);
  }
  return home.engine->IsIdle();
}

bool Lists(Install& home, const std::string& folder, const std::string& name) {
  FolderTree::Children children;
  home.engine->ListFolder(folder, children);
  return children.count(name) != 0;
}

struct Change {
  const char* name;
  std::function<bool(Install&)> make;  // on the first installation
  std::function<bool(Install&)> seen;  // by the second
};

// Told of the second installation's tree as its window would be, in its pass: notes the
// seconds and the second's bytes when its tree first holds the change.
class ListingWatch : public DiskObserver {
 public:
  ListingWatch(Install& home, const Change& change, const ByteProxy& link)
      : home_(home), change_(change), link_(link) {
    home_.engine->AddObserver(this);
  }
  ~ListingWatch() override { home_.engine->RemoveObserver(this); }
  void Start() { start_ = Clock::now(); }
  void TreeChanged() override {
    if (listed || !change_.seen(home_)) return;
    seconds = Since(start_);
    up = link_.up();
    down = link_.down();
    listed = true;
  }

  std::atomic<bool> listed{false};
  double seconds = 0;
  unsigned long long up = 0, down = 0;

 private:
  Install& home_;
  const Change& change_;
  const ByteProxy& link_;
  Clock::time_point start_;
};

// Waits, on a session of its own, until the server says the mailbox moved: what wakes an
// installation's download worker.
class MailboxWait {
 public:
  bool Open(int port, const std::string& user) {
    return client_.Connect("localhost", port, false) && client_.Login(user, "secret") &&
           client_.Select("velquor");
  }
  // Until the session waits in IDLE (the server tells it of every message from then on), or
  // the wait ended without it.
  void UntilIdling() const {
    while (!client_.idling() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool Wait() {
    bool changed = false;
    auto keep_waiting = [] { return true; };
    const bool idled = client_.Idle(60000, keep_waiting, changed);
    ended_ = true;
    return idled && changed;
  }

 private:
  ImapClient client_;
  std::atomic<bool> ended_{false};
};

int ChangeBench(const std::string& dir, const std::string& user, int count, bool whole) {
  if (!FillStorageMailbox(dir, user, count)) return 1;
  const std::string temp = MakeHome();
  ByteProxy first_link(PlainPort(dir)), second_link(PlainPort(dir));
  Install a(user, first_link.port(), 1), b(user, second_link.port(), 1);
  for (Install* home : {&a, &b}) {
    if (whole)
      Require(CatalogStore(0, nullptr, home->home).SetIntSetting(TableSync::kMaxChainSetting, 0),
              "setting whole tables");
    home->engine->poll_interval_ms() = 0;  // every step looks at the mailbox
    if (!SyncUntilIdle(*home, 1000)) return 1;
  }
  const std::string staged = temp + "/new.bin";
  FileHandle out(staged, "wb");
  if (!out.Write(std::string(1024, 'n'))) return 1;
  out.Close();
  // File i lives in folder d<i % 100> as f<i>.bin.
  const std::vector<Change> changes = {
      {"rename", [](Install& h) { return h.engine->Move("\\d1\\f1.bin", "\\d1\\moved.bin") == 0; },
       [](Install& h) { return Lists(h, "\\d1\\", "moved.bin"); }},
      {"delete", [](Install& h) { return h.engine->DeleteFile("\\d2\\f2.bin"); },
       [](Install& h) { return !Lists(h, "\\d2\\", "f2.bin"); }},
      {"new", [&](Install& h) { return h.engine->AddFile("\\d3\\new.bin", staged); },
       [](Install& h) { return Lists(h, "\\d3\\", "new.bin"); }},
  };
  for (const Change& change : changes) {
    MailboxWait wake;
    if (!wake.Open(second_link.port(), user)) return 1;
    ListingWatch watch(b, change, second_link);
    bool woken = false;
    std::thread second([&] {
      woken = wake.Wait();
      for (int i = 0; i < 100 && woken && !watch.listed; ++i) EngineDriver::DownloadStep(*b.engine);
    });
    wake.UntilIdling();
    first_link.Reset();
    second_link.Reset();
    watch.Start();
    const bool made = change.make(a) && SyncUntilIdle(a, 100);
    second.join();
    if (!made) return 1;
    if (!woken || !watch.listed) {
      fprintf(stderr, "the second installation never listed the %s\n", change.name);
      return 1;
    }
    printf("%s %llu %llu %llu %llu %.2f\n", change.name, first_link.up(), first_link.down(),
           watch.up, watch.down, watch.seconds);
    fflush(stdout);
    if (!SyncUntilIdle(b, 100)) return 1;
  }
  std::filesystem::remove_all(temp);
  return 0;
}

}  // namespace

TreeSnapshot MergeTree(int first_id, int files, int folders) {
  TreeSnapshot tree;
  FolderInfo root;
  root.name = root.full_name = "\\";
  root.id = kRootFolderId;
  tree.folders[kRootFolderId] = root;
  for (int f = 0; f < folders; ++f) {
    int id = 10 + f;
    tree.folders[id] =
        FolderInfo{"folder" + std::to_string(f), id, 1, "\\folder" + std::to_string(f) + "\\", 0};
  }
  for (int i = 0; i < files; ++i) {
    int id = first_id + i;
    tree.files[id] = FileNameInfo{"file" + std::to_string(id) + ".bin", id, 10 + i % folders};
  }
  return tree;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int MergeBench() {
  const TreeSnapshot base = MergeTree(100000, 10000, 1000);
  TreeSnapshot local = base, remote = base;
  for (const auto& [id, file] : MergeTree(200000, 10000, 1000).files) local.files[id] = file;
  for (const auto& [id, file] : MergeTree(300000, 10000, 1000).files) remote.files[id] = file;
  for (int i = 0; i < 500; ++i) {
    local.files.erase(100000 + i);
    remote.files[100500 + i].file_name += ".renamed";
  }
  std::vector<double> merge_ms, text_ms;
  TableMerge merge;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    merge.Merge(&base, local, remote);
    merge_ms.push_back(Since(start) * 1000);
    start = Clock::now();
    std::string text = FolderTable::BuildText(merge.result);
    text_ms.push_back(Since(start) * 1000);
  }
  char pattern[] = "/tmp/velquor-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  ProgramHome home = ProgramHome::At(dir);
  AccountInfo account{0, "bench@example.com", "x", "localhost", 143, 0, 10,
                      0, "password",          "",  "",          ""};
  Require(CatalogStore(0, nullptr, home).AddAccount(account), "adding the account");
  CatalogStore store(account.id, nullptr, home);
  MergedTree seed;
  seed.tree = local;
  Require(store.MergeLocalTree([&](const TreeSnapshot&, const std::string&, MergedTree& out) {
    out = seed;
    return true;
  }),
          "writing the local tree");
  auto start = Clock::now();
  Require(store.MergeLocalTree([&](const TreeSnapshot& read, const std::string&, MergedTree& out) {
    merge.Merge(&base, read, remote);
    out.tree = merge.result;
    out.base = FolderTable::BuildText(merge.result);
    return true;
  }),
          "the merge with the catalog");
  const double with_catalog = Since(start) * 1000;
  std::filesystem::remove_all(dir);
  printf(
      "merge of 2 x 10,000 new files over 10,000: %.1f ms (median of 5); with the catalog read "
      "and write: %.1f ms; folder-table text of the result: %.1f ms (ratio merge/text %.2f)\n",
      Median(merge_ms), with_catalog, Median(text_ms), Median(merge_ms) / Median(text_ms));
  return 0;
}

// The bytes of the folder-table message that carries `text`.
long long MessageBytes(const std::string& text, const std::string& dir) {
  std::string path;
  FileInfo record;
  if (!FolderTable::WriteMessage(text, 1, "bench@example.com", dir, path, record)) return -1;
  const long long size = static_cast<long long>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  return size;
}

int TableSizeBench() {
  TreeSnapshot tree;
  FolderInfo root;
  root.name = root.full_name = "\\";
  root.id = kRootFolderId;
  tree.folders[kRootFolderId] = root;
  int next_folder = 10;
  std::vector<int> leaves;
  for (int year = 0; year < 50; ++year) {
    const int top = next_folder++;
    const std::string top_name = "Photos " + std::to_string(1990 + year);
    tree.folders[top] = FolderInfo{top_name, top, 1, "\\" + top_name + "\\", 0};
    for (int trip = 0; trip < 10; ++trip) {
      const int id = next_folder++;
      const std::string name =
          std::to_string(1990 + year) + "-0" + std::to_string(trip) + " Trip to the coast";
      tree.folders[id] = FolderInfo{name, id, top, "\\" + top_name + "\\" + name + "\\", 0};
      leaves.push_back(id);
    }
  }
  for (int i = 0; i < 10000; ++i) {
    const int id = 1000 + i;
    char name[32];
    snprintf(name, sizeof name, "IMG_2024%04d_%06d.jpg", i % 1231, 100000 + i * 7);
    tree.files[id] = FileNameInfo{name, id, leaves[static_cast<size_t>(i) % leaves.size()]};
  }
  TableMerge merge;
  merge.now = 1700000000;
  merge.origin = 123456789012345;
  merge.content_of = [](int id) {
    return "9e107d9d372bb6826bd81d3542a4" + std::to_string(1000 + id % 9000) + ":" +
           std::to_string(2000000 + id * 37);
  };
  merge.file_order = [](int) { return std::make_pair<int64_t, int64_t>(1700000000, 1700000000); };
  merge.stored = [](int, const std::string&) { return true; };
  char pattern[] = "/tmp/velquor-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const long long plain = MessageBytes(FolderTable::BuildText(tree), dir);
  merge.Mark(nullptr, tree);
  const TreeSnapshot marked = merge.result;
  const long long with_marks = MessageBytes(FolderTable::BuildText(marked), dir);
  TreeSnapshot fewer = marked;
  for (int i = 0; i < 1000; ++i) fewer.files.erase(1000 + i * 10);
  merge.Mark(&marked, fewer);
  const long long with_trash = MessageBytes(FolderTable::BuildText(merge.result), dir);
  std::filesystem::remove_all(dir);
  const double limit = 35651584;  // Gmail's APPENDLIMIT
  printf(
      "folder-table message of 10,000 files in 500 folders: %.2f MB without marks (baseline), "
      "%.2f MB marked (ratio %.2f), %.2f MB with 1,000 more in the trash (ratio %.2f); a 35 MB "
      "(35,651,584-byte) limit holds about %.0f files\n",
      plain / 1e6, with_marks / 1e6, static_cast<double>(with_marks) / plain, with_trash / 1e6,
      static_cast<double>(with_trash) / plain, limit / (with_marks / 10000.0));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "tablesize") == 0) return TableSizeBench();
  if (argc == 2 && strcmp(argv[1], "merge") == 0) return MergeBench();
  if (argc >= 5 && argc <= 8 && strcmp(argv[1], "transfer") == 0)
    return Transfer(argv[2], argv[3], argv[4], argc >= 6 ? atoi(argv[5]) : 0,
                    argc >= 7 ? atoi(argv[6]) : 4, argc >= 8 ? atoi(argv[7]) : 10);
  if (argc == 4 && strcmp(argv[1], "tail") == 0) return TailBench(argv[2], argv[3]);
  if (argc == 2 && strcmp(argv[1], "addfile") == 0) return AddFileBench();
  if (argc == 4 && strcmp(argv[1], "idle") == 0) return IdleBench(argv[2], argv[3]);
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "change") == 0)
    return ChangeBench(argv[2], argv[3], atoi(argv[4]), argc == 6 && strcmp(argv[5], "whole") == 0);
  if (argc == 5 && strcmp(argv[1], "firstsync") == 0)
    return FirstSyncBench(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr, "usage: see the comment at the top of BenchSync.cpp\n");
  return 2;
}
