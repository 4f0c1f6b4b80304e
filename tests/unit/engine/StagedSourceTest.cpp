#include "engine/StagedSource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;

// Staged without a clone: a full copy with the source's time when asked for, else a link to the
// source by its absolute path. Which one a clone-capable file system gives is not knowable
// here, so a clone counts as a copy.
TEST(StagedSourceTest, StagesACopyOrAReference) {
  TempHome home;
  const std::string source = home.Path("a.bin");
  WriteWholeFile(source, "the bytes");
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(source, stamp);
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "reference");
    const std::string staged = home.Path(copy ? "stage/copy/a.bin" : "stage/ref/a.bin");
    StagedSource::Mode mode;
    std::string error;
    ASSERT_TRUE(StagedSource::Stage(source, staged, copy, mode, error)) << error;
    EXPECT_EQ(ReadWholeFile(staged), "the bytes");
    if (mode == StagedSource::Mode::kReference) {
      EXPECT_FALSE(copy);
      EXPECT_TRUE(StagedSource::IsReference(staged));
      EXPECT_EQ(fs::read_symlink(staged), fs::absolute(source));
    } else {
      EXPECT_FALSE(StagedSource::IsReference(staged));
      EXPECT_EQ(fs::last_write_time(staged), stamp);
    }
    for (const auto& entry : fs::directory_iterator(fs::path(staged).parent_path()))
      EXPECT_EQ(entry.path().filename(), "a.bin") << "no private name left behind";
  }
}

TEST(StagedSourceTest, AMissingSourceStagesNothing) {
  TempHome home;
  for (bool copy : {true, false}) {
    StagedSource::Mode mode;
    std::string error;
    const std::string staged = home.Path("stage/missing.bin");
    EXPECT_FALSE(StagedSource::Stage(home.Path("missing.bin"), staged, copy, mode, error));
    EXPECT_NE(error.find("missing.bin"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
  }
}

// Every way a file can stop being the one recorded: rewritten in place (same size), grown,
// replaced by another file under its name, removed.
TEST(StagedSourceTest, IdentityNoticesEveryChange) {
  TempHome home;
  const std::string source = home.Path("s.bin");
  const std::string staged = home.Path("staged.bin");
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"untouched", [] {}},
      {"rewritten", [&] { WriteWholeFile(source, "ABCDEF"); }},
      {"grown", [&] { WriteWholeFile(source, "abcdefg"); }},
      {"replaced",
       [&] {
         WriteWholeFile(source + ".new", "abcdef");
         fs::rename(source + ".new", source);
       }},
      {"removed", [&] { fs::remove(source); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(source, "abcdef");
    fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::remove(staged);
    StagedSource::Mode mode;
    std::string error;
    ASSERT_TRUE(StagedSource::Stage(source, staged, false, mode, error)) << error;
    SourceIdentity recorded;
    ASSERT_TRUE(StagedSource::Identify(staged, recorded));
    EXPECT_EQ(recorded.size, 6);
    c.change();
    EXPECT_EQ(StagedSource::Unchanged(staged, recorded), std::string(c.what) == "untouched" ||
                                                             mode != StagedSource::Mode::kReference);
  }
}

}  // namespace
