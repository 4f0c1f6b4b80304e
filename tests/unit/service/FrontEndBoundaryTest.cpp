/*
 * Reads the sources as text and fails when a folder includes a header from a layer it must not
 * know. Each case names a folder and its forbidden ones; the test walks that folder recursively
 * and compares the first path component of every quoted include with the list. Nothing is compiled
 * or linked for this, so the rule covers direct includes only.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The project headers a source file includes ("x/y.h" -> x).
std::vector<std::string> IncludedFolders(const fs::path& file) {
  // Captures what stands before the first slash: "mail/x.h" gives mail. Angle-bracket includes and
  // quoted names without a folder do not match.
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^/"]+)/[^"]+")");
  std::vector<std::string> folders;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) folders.push_back(match[1]);
  }
  return folders;
}

}  // namespace

// The front ends reach the core only through the disk service and the engine; the core never
// reaches back into a front end.
TEST(FrontEndBoundaryTest, FoldersIncludeOnlyTheLayersBelowThem) {
  struct Case {
    const char* folder;
    std::vector<std::string> forbidden;
  };
  const Case cases[] = {
      {"ui", {"catalog", "mail", "message", "cli"}},
      {"cli", {"catalog", "mail", "message", "ui"}},
      {"service", {"ui", "cli"}},
      {"engine", {"ui", "cli", "service"}},
      {"catalog", {"ui", "cli", "service", "engine", "mail"}},
      {"mail", {"ui", "cli", "service", "engine", "catalog", "message"}},
      {"message", {"ui", "cli", "service", "engine", "mail"}},
  };
  for (const Case& c : cases) {
    const fs::path folder = fs::path(VELQUOR_SOURCE_DIR) / c.folder;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cpp") continue;
      ++files;
      for (const std::string& included : IncludedFolders(entry.path())) {
        for (const std::string& banned : c.forbidden)
          EXPECT_NE(included, banned) << entry.path() << " includes from " << banned << "/";
      }
    }
    // A folder without sources would pass without a single comparison, so at least one file must
    // have been read.
    EXPECT_GT(files, 0u) << folder;
  }
}
