#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/DisplayText.h"
#include "app/LocalName.h"
#include "app/Paths.h"
#include "engine/RemoteInput.h"
#include "support/TempHome.h"

namespace {

TEST(PathsTest, HomeFollowsVelquorHomeThenXdg) {
  TempHome home;
  EXPECT_EQ(ProgramDir(), home.dir());
  EXPECT_EQ(DataRoot(), home.dir());
  setenv("VELQUOR_HOME", (home.dir() + "/").c_str(), 1);
  EXPECT_EQ(ProgramDir(), home.dir()) << "a trailing slash is dropped";
  unsetenv("VELQUOR_HOME");
  EXPECT_EQ(DataRoot(), home.dir() + "/share/velquor");
  EXPECT_EQ(ProgramDir(), home.dir() + "/share/velquor");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DataRoot(), home.dir() + "/.local/share/velquor");
  unsetenv("HOME");
  EXPECT_EQ(DataRoot(), "");
}

TEST(PathsTest, StagingPathTurnsDiskSeparatorsIntoLocalOnes) {
  TempHome home;
  EXPECT_EQ(StagingPath("user1\\photos\\a.jpg"), home.dir() + "/data/user1/photos/a.jpg");
  EXPECT_EQ(StagingPath(""), home.dir() + "/data");
  EXPECT_EQ(CatalogPath(), home.dir() + "/conf/velquor.db");
  EXPECT_EQ(TempDir(), home.dir() + "/temp");
}

TEST(PathsTest, CreateDirectoryTreeCreatesMissingParentsOnce) {
  TempHome home;
  const std::string x = home.Path("x");
  ASSERT_TRUE(CreateDirectoryTree(x));
  struct Case {
    std::string path;
    bool created;
  };
  const Case cases[] = {
      {x + "/y/z", true},         // y and z are made, z by this call
      {x + "/y/z", false},        // nothing left to make
      {x + "/y/z/", false},       // a final separator names the same folder
      {x + "/名字\\x/深", true},  // multibyte names split only at real separators
      {x + "/a/b/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateDirectoryTree(c.path), c.created) << c.path;
    EXPECT_TRUE(IsDirectory(c.path)) << c.path;
  }
  EXPECT_TRUE(IsDirectory(x + "/名字\\x"));
}

TEST(PathsTest, ExistsAndIsDirectoryTellFilesFromFolders) {
  TempHome home;
  WriteWholeFile(home.Path("file"), "x");
  EXPECT_TRUE(PathExists(home.Path("file")));
  EXPECT_FALSE(IsDirectory(home.Path("file")));
  EXPECT_TRUE(IsDirectory(home.dir()));
  EXPECT_FALSE(PathExists(home.Path("missing")));
  EXPECT_FALSE(IsDirectory(home.Path("missing")));
}

TEST(PathsTest, DataFoldersAndDownloadFolder) {
  TempHome home;
  setenv("VELQUOR_HOME", home.Path("root").c_str(), 1);
  CreateDataFolders();
  EXPECT_TRUE(IsDirectory(home.Path("root/temp")));
  EXPECT_EQ(DefaultDownloadFolder(), home.dir() + "/Velquor下载");
  SetDownloadFolder("/tmp/it's");
  EXPECT_EQ(DownloadFolder(), "/tmp/it's");
}

// An older copy moves to the first free "_old" name; one that cannot move says why and stays.
TEST(PathsTest, MoveAsideTakesTheFirstFreeOldName) {
  TempHome home;
  for (const char* dir : {"photos", "photos_old", "photos_old2"})
    ASSERT_TRUE(CreateDirectoryTree(home.Path(dir)));
  std::string aside, reason;
  ASSERT_TRUE(MoveAside(home.Path("photos"), aside, reason)) << reason;
  EXPECT_EQ(aside, home.Path("photos_old3"));
  EXPECT_TRUE(IsDirectory(home.Path("photos_old3")));
  EXPECT_FALSE(PathExists(home.Path("photos")));
  EXPECT_FALSE(MoveAside(home.Path("gone"), aside, reason));
  EXPECT_EQ(reason, "No such file or directory");
}

// Made one component at a time: a path deeper than any recursion would allow is still made.
TEST(PathsTest, DeepDirectoryTreesAreMadeWithoutRecursion) {
  TempHome home;
  std::string path = home.Path("d");
  for (int level = 0; level < 1000; ++level) path += "/x";
  EXPECT_TRUE(CreateDirectoryTree(path) || IsDirectory(path));
  EXPECT_TRUE(IsDirectory(path));
}

}  // namespace

// Names Linux allows and the disk cannot hold are stored with look-alikes and come back as
// typed; a name that already holds a look-alike the disk keeps as it is.
TEST(PathsTest, LocalNamesRoundTripThroughLookAlikes) {
  const struct {
    const char* local;
    const char* disk;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a|b.txt", "a｜b.txt"},
      {"back\\slash", "back＼slash"},
      {"new\nline\x01\x1f\x7f", "new␊line␁␟␡"},
      {"奇怪 名字.txt", "奇怪 名字.txt"},
      // Bytes of another encoding (Latin-1, a cut GBK character) as private-use look-alikes.
      {"\xff\xfe.txt", "\uf7ff\uf7fe.txt"},
      {"caf\xe9", "caf\uf7e9"},
      {"\xc4\xe3\xba", "\uf7c4\uf7e3\uf7ba"},
      {"\xed\xa0\x80", "\uf7ed\uf7a0\uf780"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(LocalName::ToDisk(c.local), c.disk);
    EXPECT_EQ(LocalName::ToLocal(c.disk), c.local);
    EXPECT_TRUE(RemoteInput::IsStorableName(LocalName::ToDisk(c.local)));
  }
  EXPECT_EQ(LocalName::ToLocal("␀"), "␀") << "no local name holds NUL";
  EXPECT_FALSE(RemoteInput::IsStorableName("\xff\xfe.txt")) << "never sent as it is";
  EXPECT_FALSE(RemoteInput::IsStorableName(std::string(1025, 'a')));
  EXPECT_TRUE(RemoteInput::IsStorableName(std::string(1024, 'a')));
  EXPECT_EQ(DiskToLocal("\\d\\a｜b\\c＼d"), "/d/a|b/c\\d");
  EXPECT_EQ(DiskToLocal("\\"), "/");
}

// The window shows a name as its user wrote it, on one line.
TEST(PathsTest, ShownNamesTurnLookAlikesBackAndShowControls) {
  EXPECT_EQ(ShownName(LocalName::ToDisk("a|b\\c")), "a|b\\c");
  EXPECT_EQ(ShownName("line\nbreak\ttab"), "line\u240Abreak\u2409tab");
  EXPECT_EQ(ShownName("\x7f"), "\u2421");
  EXPECT_EQ(ShownName("照片 2013.jpg"), "照片 2013.jpg");
}
