// The disk as a folder through a real FUSE mount, against the Dovecot fixture: what programs
// see there is the disk, byte for byte, and a part that does not check out is an error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/FileDescriptor.h"
#include "engine/RemoteInput.h"
#include "engine/Trash.h"
#include "mail/ImapClient.h"
#include "message/EmlStream.h"
#include "message/Md5Digest.h"
#include "mount/MountFs.h"
#include "service/DiskEngine.h"
#include "service/DiskObserver.h"
#include "support/ByteProxy.h"
#include "support/CatalogProbe.h"
#include "support/EngineHarness.h"
#include "support/EventWait.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMb = 1048576;

// A disk of an installation mounted in a folder of its own, served on a thread until the
// fixture goes.
class Mounted {
 public:
  // `workers`: the mount's engine runs the account's workers (IDLE hears other installations),
  // as velquor-cli mount does.
  explicit Mounted(Installation& home, bool read_only = false, bool workers = false)
      : mountpoint_(home.Path("mnt")) {
    fs::create_directories(mountpoint_);
    disk_ = std::make_unique<DiskEngine>(nullptr, home.home());
    opened_ = (workers ? disk_->Start(home.account()) : disk_->Open(home.account())) &&
              disk_->RefreshTree();
    MountFs::Options options;
    options.mountpoint = mountpoint_;
    options.cache_dir = home.Path("cache");
    options.read_only = read_only;
    mount_ = std::make_unique<MountFs>(*disk_, options);
    std::string error;
    mounted_ = opened_ && mount_->Mount(error);
    if (mounted_) serving_ = std::thread([this] { mount_->Serve(false); });
  }
  ~Mounted() { Unmount(); }
  // What was written through it is handed to the disk by now.
  void Unmount() {
    if (mounted_) mount_->Unmount();
    mounted_ = false;
    if (serving_.joinable()) serving_.join();
  }
  bool ok() const { return mounted_; }
  MountFs& mount_fs() { return *mount_; }
  std::string Path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
  const MountFs& mount() const { return *mount_; }
  DiskEngine& disk() { return *disk_; }

 private:
  std::string mountpoint_;
  std::unique_ptr<DiskEngine> disk_;
  std::unique_ptr<MountFs> mount_;
  std::thread serving_;
  bool opened_ = false;
  bool mounted_ = false;
};

std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename());
  return names;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  // Bytes at `offset` of the file at `path`, read with pread as programs read; errno on failure
  // (as a negative number in `error`).
  static std::string ReadAt(const std::string& path, off_t offset, size_t size, int& error) {
    error = 0;
    FileDescriptor in(open(path.c_str(), O_RDONLY));
    if (in.get() < 0) {
      error = -errno;
      return "";
    }
    std::string bytes(size, '\0');
    const ssize_t got = pread(in.get(), bytes.data(), size, offset);
    if (got < 0) {
      error = -errno;
      return "";
    }
    bytes.resize(static_cast<size_t>(got));
    return bytes;
  }

  DovecotServer server_;
};

TEST_F(MountTest, TheDiskReadsAsItsFilesByteForByte) {
  Installation a(server_, DovecotServer::User(123));
  const std::map<std::string, std::string> files = {
      {"\\notes.txt", "hello\n"},
      {"\\photos\\2013\\big.bin", TestBytes(3 * kMb + 5, 1)},
      {"\\photos\\empty.txt", ""},
      {"\\a｜b.txt", "look-alike"},
  };
  ASSERT_TRUE(a.engine().AddFolder("\\photos") && a.engine().AddFolder("\\photos\\2013"));
  for (const auto& [path, bytes] : files) ASSERT_TRUE(a.Put(path, bytes, 1700000000)) << path;
  ASSERT_TRUE(a.RunUntilIdle());
  Mounted mounted(a);
  ASSERT_TRUE(mounted.ok());

  const std::map<std::string, std::string> local = {
      {"notes.txt", "\\notes.txt"},
      {"photos/2013/big.bin", "\\photos\\2013\\big.bin"},
      {"photos/empty.txt", "\\photos\\empty.txt"},
      {"a|b.txt", "\\a｜b.txt"},
  };
  std::map<std::string, uintmax_t> listed;
  for (const auto& item : fs::recursive_directory_iterator(mounted.Path("")))
    if (item.is_regular_file())
      listed[fs::relative(item.path(), mounted.Path("")).string()] = item.file_size();
  ASSERT_EQ(listed.size(), local.size());
  for (const auto& [name, disk] : local) {
    SCOPED_TRACE(name);
    ASSERT_EQ(listed.count(name), 1u);
    EXPECT_EQ(listed[name], files.at(disk).size());
    EXPECT_EQ(ReadWholeFile(mounted.Path(name)), files.at(disk));
    struct stat info {};
    ASSERT_EQ(stat(mounted.Path(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1700000000);
  }
  // Copied out as a tree, the same again.
  const std::string out = a.Path("copy");
  fs::copy(mounted.Path("photos"), out, fs::copy_options::recursive);
  EXPECT_EQ(ReadWholeFile(out + "/2013/big.bin"), files.at("\\photos\\2013\\big.bin"));

  struct stat missing {};
  EXPECT_EQ(stat(mounted.Path("nothing.txt").c_str(), &missing), -1);
  EXPECT_EQ(errno, ENOENT);
  struct statvfs room {};
  EXPECT_EQ(statvfs(mounted.Path("").c_str(), &room), 0);
  EXPECT_GT(room.f_bavail, 0u);
}

// A read fetches the parts that hold its bytes, once. A part checks out alone by the digest
// this installation recorded, the one its message names, or an encrypted disk's seal; a part
// of a plain file stored by an earlier version (no part digests) once the whole file has the
// file's digest.
TEST_F(MountTest, AReadFetchesOnlyThePartsItNeeds) {
  const std::string user = DovecotServer::User(124);
  Installation a(server_, user), b(server_, user), c(server_, user);
  const std::string own = TestBytes(5 * kMb, 2), other = TestBytes(3 * kMb, 3),
                    old = TestBytes(3 * kMb, 5);
  ASSERT_TRUE(a.Put("\\own.bin", own));
  ASSERT_TRUE(b.Put("\\other.bin", other));
  ASSERT_TRUE(c.Put("\\old.bin", old));
  CatalogProbe::ForgetPartDigests(c.account().id, c.home());
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle() && c.RunUntilIdle() && a.RunUntilIdle());
  Mounted mounted(a);
  ASSERT_TRUE(mounted.ok());
  auto fills = [&] { return mounted.mount().cache().fills(); };

  int error = 0;
  const off_t at = 3 * kMb + 512 * 1024;
  EXPECT_EQ(ReadAt(mounted.Path("own.bin"), at, 4096, error), own.substr(at, 4096));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fills(), 1u);
  // Cached: read again without a fetch. A read across a boundary takes the two parts.
  EXPECT_EQ(ReadAt(mounted.Path("own.bin"), at + 100, 4096, error), own.substr(at + 100, 4096));
  EXPECT_EQ(fills(), 1u);
  EXPECT_EQ(ReadAt(mounted.Path("own.bin"), kMb - 10, 20, error), own.substr(kMb - 10, 20));
  EXPECT_EQ(fills(), 3u);

  EXPECT_EQ(ReadAt(mounted.Path("other.bin"), 2 * kMb + 10, 10, error),
            other.substr(2 * kMb + 10, 10));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fills(), 4u);
  EXPECT_EQ(ReadAt(mounted.Path("old.bin"), 10, 10, error), old.substr(10, 10));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fills(), EncryptedDisks() ? 5u : 7u);
}

// A read far into a file of 5 GiB (past every 32-bit offset) fetches the one part that holds
// it. The file is one another installation stored as a sparse file of 1 MiB parts; only the
// message of the part read is in the mailbox (the others are never asked for).
TEST_F(MountTest, AReadFarIntoAHugeFileFetchesOnePart) {
  const std::string user = DovecotServer::User(141);
  Installation a(server_, user);
  ASSERT_TRUE(a.RunUntilIdle());
  constexpr int64_t kGib = int64_t{1} << 30;
  constexpr int64_t kSize = 5 * kGib, kAt = 4 * kGib;
  const std::string sparse = a.Path("huge.bin");
  {
    FileDescriptor out(open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(ftruncate(out.get(), kSize), 0);
  }
  Md5Digest zeros;
  zeros.Update(std::string(kMb, '\0'));
  std::vector<FileInfo> parts;
  for (int number = 1; number <= kSize / kMb; ++number) {
    FileInfo part;
    part.name = "huge.bin";
    part.file_id = 900;
    part.folder_id = 1;
    part.time = 1700000000;
    part.part = number;
    part.total_part = static_cast<int>(kSize / kMb);
    part.size = kMb;
    part.total_size = kSize;
    part.md5 = "0123456789abcdef0123456789abcdef";
    part.from = part.to = user;
    part.kind = 1;
    part.uid = std::to_string(1000000 + number);  // no such message
    parts.push_back(part);
  }
  FileInfo& read = parts[kAt / kMb];
  ASSERT_EQ(RemoteInput::PartOffset(read), kAt);
  read.local_path = sparse;
  read.part_md5 = zeros.Text();
  std::shared_ptr<const DiskCipher> cipher = TestCipher(user);
  EmlStream message(read, 0, cipher.get());
  ASSERT_TRUE(message.Open());
  std::string text(static_cast<size_t>(message.length()), '\0');
  for (size_t done = 0; done < text.size();) {
    const long long got = message.Read(text.data() + done, text.size() - done);
    ASSERT_GT(got, 0);
    done += static_cast<size_t>(got);
  }
  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server_, user));
  ASSERT_TRUE(AppendText(client, text));
  for (const auto& [uid, what] : MailboxContents(server_, user))
    if (what == "part 900/" + std::to_string(read.part)) read.uid = uid;
  ASSERT_LT(read.uid.size(), 7u);
  CatalogProbe::AddStoredFile(a.account().id, FileNameInfo{"huge.bin", 900, 1}, parts, a.home());

  Mounted mounted(a);
  ASSERT_TRUE(mounted.ok());
  struct stat info {};
  ASSERT_EQ(stat(mounted.Path("huge.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kSize);
  int error = 0;
  EXPECT_EQ(ReadAt(mounted.Path("huge.bin"), kAt + 4096, 4096, error), std::string(4096, '\0'));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(mounted.mount().cache().fills(), 1u);
  // A part whose message is not there is an error, not zeros.
  EXPECT_EQ(ReadAt(mounted.Path("huge.bin"), kAt + kMb, 4096, error), "");
  EXPECT_EQ(error, -EIO);
}

// The room a folder says it has is the mailbox's. A file the server refuses for its quota is
// not lost: it is there again with its bytes, and nothing new can be made while the mailbox
// is full. What the disk stored keeps no second copy here.
TEST_F(MountTest, AFullMailboxKeepsWhatItRefusedAndLeavesNoRoomToMakeFiles) {
  Installation a(server_, DovecotServer::User(DovecotServer::kSmallMailboxUser));
  ASSERT_TRUE(a.RunUntilIdle());
  Mounted mounted(a, false, true);
  ASSERT_TRUE(mounted.ok());
  struct statvfs room {};
  ASSERT_EQ(statvfs(mounted.Path("").c_str(), &room), 0);
  EXPECT_EQ(room.f_blocks * room.f_frsize, 300u * 1024);
  EXPECT_GT(room.f_bavail, 0u);

  EventWait wait(mounted.disk());
  for (int i = 0; i < 3; ++i)
    WriteWholeFile(mounted.Path("f" + std::to_string(i) + ".bin"), TestBytes(100 * 1024, 6 + i));
  const std::string queue = a.home().StagingPath(a.account().user) + "/queue";
  auto second_links = [&] {
    size_t links = 0;
    for (const auto& item : fs::directory_iterator(queue)) links += item.path().extension() != "";
    return links;
  };
  long long used = 0, limit = 0;
  // Full, and every upload ended: the refused file's end is told after the mailbox is noted full.
  ASSERT_TRUE(
      wait.Until([&] { return mounted.disk().mailbox_full(used, limit) && second_links() == 0; },
                 std::chrono::seconds(30)));
  EXPECT_TRUE(
      wait.Until([&] { return NamesIn(mounted.Path("")).size() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(ReadWholeFile(mounted.Path("f2.bin")), TestBytes(100 * 1024, 8));
  errno = 0;
  EXPECT_EQ(open(mounted.Path("new.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(mkdir(mounted.Path("folder").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The stored files' second links are gone; the refused file's bytes are staged again, once.
  for (const auto& item : fs::directory_iterator(queue))
    EXPECT_EQ(item.path().extension(), "") << item.path();
  mounted.Unmount();
  EXPECT_EQ(mounted.mount_fs().not_handed(), std::vector<std::string>{});
  ASSERT_TRUE(a.engine().RefreshTree());
  std::map<std::string, std::string> listing = a.Listing();
  EXPECT_EQ(listing.count("\\f0.bin") + listing.count("\\f1.bin"), 2u);
}

// A file written through a mount that ended before its upload, and refused by the server
// afterwards (another run uploaded it), is in the folder at the next mount, with its bytes.
TEST_F(MountTest, AFileRefusedAfterTheMountEndedIsThereAtTheNextMount) {
  Installation a(server_, DovecotServer::User(DovecotServer::kOtherSmallMailboxUser));
  ASSERT_TRUE(a.RunUntilIdle());
  const std::string bytes = TestBytes(400 * 1024, 9);
  {
    Mounted mounted(a);
    ASSERT_TRUE(mounted.ok());
    WriteWholeFile(mounted.Path("big.bin"), bytes);
  }
  ASSERT_TRUE(a.RunUntilIdle());  // the upload, refused for the quota
  ASSERT_TRUE(a.engine().RefreshTree());
  EXPECT_EQ(a.Listing().count("\\big.bin"), 0u);
  Mounted again(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ReadWholeFile(again.Path("big.bin")), bytes);
}

// A part whose message was replaced by other bytes of the same size on the server is an I/O
// error, never the other bytes; the file's other parts still read.
TEST_F(MountTest, APartAlteredOnTheServerIsAnErrorNotItsBytes) {
  const std::string user = DovecotServer::User(125);
  Installation a(server_, user), b(server_, user);
  const std::string bytes = TestBytes(2 * kMb + 100, 4);
  ASSERT_TRUE(a.Put("\\doc.bin", bytes));
  ASSERT_TRUE(a.RunUntilIdle());
  // The second part's message swapped for one of the same metadata and other bytes.
  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server_, user));
  std::map<std::string, std::string> contents = MailboxContents(server_, user);
  std::string uid;
  for (const auto& [message_uid, what] : contents)
    if (what.find("/2") != std::string::npos && what.rfind("part", 0) == 0) uid = message_uid;
  ASSERT_FALSE(uid.empty());
  std::string message;
  ASSERT_TRUE(client.FetchMessage(uid, message));
  const size_t body = message.find("\r\n\r\n", message.find("Content-Disposition"));
  ASSERT_NE(body, std::string::npos);
  const size_t line = body + 4;
  message[line] = message[line] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(AppendText(client, message));
  ASSERT_TRUE(client.DeleteMessages({uid}));
  ASSERT_TRUE(a.RunUntilIdle());

  Mounted mounted(a);
  ASSERT_TRUE(mounted.ok());
  int error = 0;
  EXPECT_EQ(ReadAt(mounted.Path("doc.bin"), kMb + 10, 10, error), "");
  EXPECT_EQ(error, -EIO);
  EXPECT_EQ(ReadAt(mounted.Path("doc.bin"), 10, 10, error), bytes.substr(10, 10));
  EXPECT_EQ(error, 0);
}

TEST_F(MountTest, EveryChangeIsRefusedReadOnly) {
  Installation a(server_, DovecotServer::User(126));
  ASSERT_TRUE(a.Put("\\kept.txt", "kept"));
  ASSERT_TRUE(a.RunUntilIdle());
  Mounted mounted(a, true);
  ASSERT_TRUE(mounted.ok());
  const std::string kept = mounted.Path("kept.txt");
  const std::map<std::string, std::function<int()>> changes = {
      {"create", [&] { return open(mounted.Path("new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"write", [&] { return open(kept.c_str(), O_WRONLY); }},
      {"mkdir", [&] { return mkdir(mounted.Path("folder").c_str(), 0755); }},
      {"unlink", [&] { return unlink(kept.c_str()); }},
      {"rename", [&] { return rename(kept.c_str(), mounted.Path("moved.txt").c_str()); }},
      {"truncate", [&] { return truncate(kept.c_str(), 0); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    errno = 0;
    EXPECT_EQ(change(), -1);
    EXPECT_EQ(errno, EROFS);
  }
  EXPECT_EQ(ReadWholeFile(kept), "kept");
  EXPECT_EQ(a.Listing().size(), 1u);
}

// What another installation adds or renames shows in the mount within seconds: its engine
// hears the mailbox move (IDLE) and the listing follows.
TEST_F(MountTest, ChangesMadeElsewhereShowWithinSeconds) {
  const std::string user = DovecotServer::User(129);
  Installation a(server_, user), b(server_, user);
  ASSERT_TRUE(a.Put("\\first.txt", "first"));
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle());
  Mounted mounted(b, false, true);
  ASSERT_TRUE(mounted.ok());
  EventWait wait(mounted.disk());
  ASSERT_TRUE(a.Put("\\added.txt", "added elsewhere"));
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_TRUE(wait.Until([&] { return NamesIn(mounted.Path("")).count("added.txt") != 0; },
                         std::chrono::seconds(5)));
  EXPECT_EQ(ReadWholeFile(mounted.Path("added.txt")), "added elsewhere");
  ASSERT_EQ(a.engine().Move("\\first.txt", "\\renamed.txt"), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_TRUE(wait.Until(
      [&] {
        const std::set<std::string> names = NamesIn(mounted.Path(""));
        return names.count("renamed.txt") != 0 && names.count("first.txt") == 0;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(ReadWholeFile(mounted.Path("renamed.txt")), "first");
}

// A written file the disk refuses when the mount ends (a folder took its name meanwhile) is
// said, and waits listed for the next mount; the folder is untouched.
TEST_F(MountTest, AFileTheDiskRefusesAtTheEndIsSaid) {
  Installation a(server_, DovecotServer::User(136));
  Mounted mounted(a);
  ASSERT_TRUE(mounted.ok());
  WriteWholeFile(mounted.Path("clash"), "written");
  ASSERT_TRUE(mounted.disk().AddFolder("\\clash"));
  mounted.Unmount();
  EXPECT_EQ(mounted.mount_fs().not_handed(), std::vector<std::string>{"\\clash"});
  ASSERT_TRUE(a.engine().RefreshTree());
  EXPECT_EQ(a.Listing()["\\clash"], "folder");
}

// A file renamed while its upload waits is stored under its new name only.
TEST_F(MountTest, AFileRenamedWhileItUploadsIsStoredUnderItsNewName) {
  Installation a(server_, DovecotServer::User(133));
  const std::string bytes = TestBytes(2 * kMb + 3, 8);
  {
    Mounted mounted(a);
    ASSERT_TRUE(mounted.ok());
    WriteWholeFile(mounted.Path("draft.bin"), bytes);
  }
  ASSERT_TRUE(a.engine().RefreshTree());
  ASSERT_EQ(a.Listing().count("\\draft.bin"), 1u) << "handed over, not stored yet";
  {
    Mounted mounted(a);
    ASSERT_TRUE(mounted.ok());
    EXPECT_EQ(rename(mounted.Path("draft.bin").c_str(), mounted.Path("final.bin").c_str()), 0)
        << strerror(errno);
    EXPECT_EQ(ReadWholeFile(mounted.Path("final.bin")), bytes);
  }
  ASSERT_TRUE(a.RunUntilIdle());
  const std::map<std::string, std::string> listing = a.Listing();
  EXPECT_EQ(listing.count("\\draft.bin"), 0u);
  EXPECT_EQ(listing.count("\\final.bin"), 1u);
  Installation b(server_, DovecotServer::User(133));
  ASSERT_TRUE(b.RunUntilIdle());
  Mounted other(b, true);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(ReadWholeFile(other.Path("final.bin")), bytes);
}

// A file open for reading while another installation replaces it reads on as it was opened.
TEST_F(MountTest, AnOpenFileReadsOnAsItWasOpened) {
  const std::string user = DovecotServer::User(134);
  Installation a(server_, user), b(server_, user);
  const std::string before = TestBytes(2 * kMb, 9), after = TestBytes(2 * kMb, 10);
  ASSERT_TRUE(a.Put("\\doc.bin", before));
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle());
  Mounted mounted(b);
  ASSERT_TRUE(mounted.ok());
  FileDescriptor open_file(open(mounted.Path("doc.bin").c_str(), O_RDONLY));
  ASSERT_GE(open_file.get(), 0);
  std::string head(10, '\0');
  ASSERT_EQ(pread(open_file.get(), head.data(), head.size(), 0), 10);
  ASSERT_TRUE(a.engine().DeleteFile("\\doc.bin") && a.Put("\\doc.bin", after));
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle());
  ASSERT_TRUE(mounted.disk().RefreshTree());
  std::string tail(10, '\0');
  ASSERT_EQ(pread(open_file.get(), tail.data(), tail.size(), kMb + 5), 10);
  EXPECT_EQ(tail, before.substr(kMb + 5, 10));
  int error = 0;
  EXPECT_EQ(ReadAt(mounted.Path("doc.bin"), kMb + 5, 10, error), after.substr(kMb + 5, 10));
}

// While the server cannot be reached, what the cache holds still reads; the rest is an error,
// never a hang.
TEST_F(MountTest, CachedPartsReadWhileTheServerIsAway) {
  auto link = std::make_unique<ByteProxy>(server_.plain_port);
  Installation a(AccountInfo{0, DovecotServer::User(132), DovecotServer::kPassword, "localhost",
                             link->port(), 0, 1, 0, "password", "", "", ""});
  const std::string bytes = TestBytes(2 * kMb, 7);
  ASSERT_TRUE(a.Put("\\far.bin", bytes));
  ASSERT_TRUE(a.RunUntilIdle());
  Mounted mounted(a);
  ASSERT_TRUE(mounted.ok());
  int error = 0;
  EXPECT_EQ(ReadAt(mounted.Path("far.bin"), 100, 10, error), bytes.substr(100, 10));
  link.reset();  // the server is gone: connections are refused
  EXPECT_EQ(ReadAt(mounted.Path("far.bin"), 200, 10, error), bytes.substr(200, 10));
  EXPECT_EQ(ReadAt(mounted.Path("far.bin"), kMb + 100, 10, error), "");
  EXPECT_EQ(error, -EIO);
}

// Runs a shell command line; true when it exits 0.
bool Shell(const std::string& line) { return system(line.c_str()) == 0; }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A tree copied in with cp -a and rsync -a is stored as it was, times included: another
// installation reads it back the same, through its own mount and out with rsync -a.
TEST_F(MountTest, TreesCopiedInAreStoredWithTheirTimes) {
  const std::string user = DovecotServer::User(127);
  Installation a(server_, user), b(server_, user);
  const std::string local = a.Path("local");
  fs::create_directories(local + "/docs/deep");
  WriteWholeFile(local + "/docs/a.txt", "alpha");
  WriteWholeFile(local + "/docs/deep/big.bin", TestBytes(2 * kMb + 7, 6));
  WriteWholeFile(local + "/empty.txt", "");
  ASSERT_TRUE(Shell("touch -d '2021-03-04 05:06:07' " + Quoted(local + "/docs/a.txt") + " " +
                    Quoted(local + "/docs/deep/big.bin")));
  {
    Mounted mounted(a);
    ASSERT_TRUE(mounted.ok());
    ASSERT_TRUE(Shell("cp -a " + Quoted(local + "/docs") + " " + Quoted(mounted.Path(""))));
    ASSERT_TRUE(Shell("rsync -a " + Quoted(local + "/") + " " + Quoted(mounted.Path("synced"))));
    // Read back before it is handed over: the bytes written.
    EXPECT_EQ(ReadWholeFile(mounted.Path("docs/deep/big.bin")),
              ReadWholeFile(local + "/docs/deep/big.bin"));
  }
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle());
  Mounted other(b, true);
  ASSERT_TRUE(other.ok());
  for (const std::string& copy : {other.Path(""), other.Path("synced/")}) {
    SCOPED_TRACE(copy);
    const std::string out = b.Path("out" + std::to_string(copy.size()));
    ASSERT_TRUE(Shell("rsync -a " + Quoted(copy + "docs/") + " " + Quoted(out)));
    EXPECT_TRUE(Shell("diff -r " + Quoted(local + "/docs") + " " + Quoted(out)));
    struct stat info {};
    ASSERT_EQ(stat((out + "/a.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, ([] {
                struct tm when {};
                strptime("2021-03-04 05:06:07", "%Y-%m-%d %H:%M:%S", &when);
                return mktime(&when);
              })());
  }
  EXPECT_EQ(b.Listing().count("\\synced\\empty.txt"), 1u);
}

// What a user replaces, renames onto or deletes through the mount goes to the trash; what
// cannot be done is said with the errno programs know.
TEST_F(MountTest, ReplacedAndDeletedFilesGoToTheTrash) {
  Installation a(server_, DovecotServer::User(128));
  ASSERT_TRUE(a.engine().AddFolder("\\full"));
  ASSERT_TRUE(a.Put("\\old.txt", "old") && a.Put("\\new.txt", "new") &&
              a.Put("\\gone.txt", "gone") && a.Put("\\full\\inside.txt", "in"));
  ASSERT_TRUE(a.RunUntilIdle());
  {
    Mounted mounted(a);
    ASSERT_TRUE(mounted.ok());
    // Folders as deep as the disk holds them.
    std::string deep, deep_disk;
    for (int level = 0; level < RemoteInput::kMaxDepth; ++level) {
      deep += "d/";
      deep_disk += "\\d";
      ASSERT_TRUE(mounted.disk().AddFolder(deep_disk)) << level;
    }
    EXPECT_EQ(rename(mounted.Path("new.txt").c_str(), mounted.Path("old.txt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(mounted.Path("old.txt")), "new");
    EXPECT_EQ(unlink(mounted.Path("gone.txt").c_str()), 0);
    const struct {
      const char* what;
      std::function<int()> change;
      int error;
    } refused[] = {
        {"rmdir of a full folder", [&] { return rmdir(mounted.Path("full").c_str()); }, ENOTEMPTY},
        {"mkdir of a name taken", [&] { return mkdir(mounted.Path("full").c_str(), 0755); },
         EEXIST},
        {"unlink of nothing", [&] { return unlink(mounted.Path("none.txt").c_str()); }, ENOENT},
        {"a file in no folder",
         [&] { return open(mounted.Path("none/x.txt").c_str(), O_WRONLY | O_CREAT, 0644); },
         ENOENT},
        {"a folder onto a file",
         [&] { return rename(mounted.Path("full").c_str(), mounted.Path("old.txt").c_str()); },
         ENOTDIR},
        {"a folder deeper than the disk holds",
         [&] { return mkdir(mounted.Path(deep + "d").c_str(), 0755); }, ENAMETOOLONG},
        {"a name longer than a folder holds",
         [&] {
           return open(mounted.Path(std::string(256, 'n')).c_str(), O_WRONLY | O_CREAT, 0644);
         },
         ENAMETOOLONG},
    };
    for (const auto& attempt : refused) {
      SCOPED_TRACE(attempt.what);
      errno = 0;
      EXPECT_EQ(attempt.change(), -1);
      EXPECT_EQ(errno, attempt.error);
    }
    // A file written over in place is handed over once closed.
    WriteWholeFile(mounted.Path("full/inside.txt"), "changed");
  }
  ASSERT_TRUE(a.RunUntilIdle());
  std::map<std::string, std::string> listing = a.Listing();
  EXPECT_EQ(listing.count("\\gone.txt"), 0u);
  EXPECT_EQ(listing.count("\\new.txt"), 0u);
  EXPECT_EQ(listing["\\full\\inside.txt"], "file 7");
  std::vector<Trash::Entry> trash;
  ASSERT_TRUE(a.engine().ListTrash(trash));
  std::multiset<std::string> trashed;
  for (const Trash::Entry& entry : trash) trashed.insert(entry.path);
  EXPECT_EQ(trashed, (std::multiset<std::string>{"\\full\\inside.txt", "\\gone.txt", "\\old.txt"}));
}

}  // namespace
