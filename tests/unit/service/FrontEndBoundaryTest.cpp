#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The project headers a source file includes, as written ("x/y.h").
std::vector<std::string> IncludedHeaders(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^/"]+/[^"]+)")re");
  std::vector<std::string> headers;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) headers.push_back(match[1]);
  }
  return headers;
}

std::string FolderOf(const std::string& header) { return header.substr(0, header.find('/')); }

std::vector<std::string> IncludedFolders(const fs::path& file) {
  std::vector<std::string> folders;
  for (const std::string& header : IncludedHeaders(file)) folders.push_back(FolderOf(header));
  return folders;
}

// The engine headers `header` reaches through the service headers it includes.
void EngineHeadersBehind(const std::string& header, std::set<std::string>& seen,
                         std::vector<std::string>& reached) {
  if (!seen.insert(header).second) return;
  for (const std::string& included : IncludedHeaders(fs::path(VELQUOR_SOURCE_DIR) / header)) {
    if (FolderOf(included) == "engine") reached.push_back(included);
    if (FolderOf(included) == "service") EngineHeadersBehind(included, seen, reached);
  }
}

std::vector<fs::path> SourcesIn(const std::string& folder) {
  std::vector<fs::path> sources;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(fs::path(VELQUOR_SOURCE_DIR) / folder)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".h" || extension == ".cpp") sources.push_back(entry.path());
  }
  return sources;
}

}  // namespace

// The front ends reach the core only through the disk service; the core never reaches back
// into a front end.
TEST(FrontEndBoundaryTest, FoldersIncludeOnlyTheLayersBelowThem) {
  struct Case {
    const char* folder;
    std::vector<std::string> forbidden;
  };
  const Case cases[] = {
      {"ui", {"catalog", "mail", "message", "engine", "cli"}},
      {"cli", {"catalog", "mail", "message", "engine", "ui"}},
      {"service", {"ui", "cli"}},
      {"engine", {"ui", "cli"}},
      {"catalog", {"ui", "cli", "service", "engine", "mail"}},
      {"mail", {"ui", "cli", "service", "engine", "catalog", "message"}},
      {"message", {"ui", "cli", "service", "engine", "mail"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::is_directory(fs::path(VELQUOR_SOURCE_DIR) / c.folder)) << c.folder;
    const std::vector<fs::path> sources = SourcesIn(c.folder);
    for (const fs::path& source : sources) {
      for (const std::string& included : IncludedFolders(source)) {
        for (const std::string& banned : c.forbidden)
          EXPECT_NE(included, banned) << source << " includes from " << banned << "/";
      }
    }
    EXPECT_GT(sources.size(), 0u) << c.folder;
  }
}

// The engine speaks to the front ends in the service's words (transfer records, observer
// events, refusals, tree items): what it includes of the service declares values and
// interfaces only, and leads back to no engine header, so the two never depend on each other.
TEST(FrontEndBoundaryTest, EngineIncludesOnlyTheServiceVocabulary) {
  size_t vocabulary = 0;
  for (const fs::path& source : SourcesIn("engine")) {
    for (const std::string& header : IncludedHeaders(source)) {
      if (FolderOf(header) != "service") continue;
      ++vocabulary;
      std::set<std::string> seen;
      std::vector<std::string> reached;
      EngineHeadersBehind(header, seen, reached);
      for (const std::string& engine : reached)
        ADD_FAILURE() << source << " includes " << header << ", which leads to " << engine;
    }
  }
  EXPECT_GT(vocabulary, 0u);
}
