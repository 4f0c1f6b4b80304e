/*
 * Checks the text form in which engine events travel to a follower. Finished transfers are encoded
 * by EngineSocket, other lines are written by hand, and each goes through Decode into an observer
 * that turns the callbacks it gets into strings. A row passes when both the return value and the
 * recorded strings match.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/EngineSocket.h"

namespace {

class Heard : public DiskObserver {
 public:
  void FileQueued(const std::string& path, bool upload) override {
    said.push_back("queued " + std::to_string(upload) + " " + path);
  }
  void PartMoved(const FinishedTransfer& part) override { said.push_back("part " + Text(part)); }
  void FileEnded(const FinishedTransfer& file) override { said.push_back("file " + Text(file)); }
  void TreeChanged() override { said.push_back("tree"); }
  void ConnectionChanged(NetError error) override {
    said.push_back("connection " + std::to_string(static_cast<int>(error)));
  }
  void Idle() override { said.push_back("idle"); }
  // The two leading digits are upload and ok, so "10" is an upload that failed. The note and its
  // detail appear only when a note is set.
  static std::string Text(const FinishedTransfer& t) {
    return std::to_string(t.upload) + std::to_string(t.ok) + " " + std::to_string(t.size) + " " +
           std::to_string(t.time) + " " + std::to_string(t.file_id) + " [" + t.path + "] [" +
           t.name + "] [" + t.reason + "]" +
           (t.note == MergeNote::kNone
                ? ""
                : " note " + std::to_string(static_cast<int>(t.note)) + " [" + t.detail + "]");
  }
  std::vector<std::string> said;
};

// What a follower hears is what the engine said, whatever the server's words hold; a line it
// does not know is dropped, never half taken.
TEST(EngineSocketTest, EventsSurviveTheTripAndStrangeLinesAreDropped) {
  // The reason holds a tab, a carriage return and a newline; each must arrive as one space, hence
  // the two spaces in "over  quota".
  const FinishedTransfer failed{"a b.txt",      5,     1700000000,
                                true,           false, "A3 NO [OVERQUOTA]\tover\r\nquota",
                                "/dir/a b.txt", 42};
  FinishedTransfer notice{"/a/b (1).txt", 0, 1700000000, false, false, "", ""};
  notice.note = MergeNote::kConflictRenamed;
  notice.detail = "b (1).txt";
  struct Case {
    std::string line;
    bool known;
    // Compared only when known is true; a refused line must produce no callback.
    const char* heard;
  };
  // Note 99 in the forged row is dropped with its detail while the file event still arrives,
  // whereas connection 99 refuses the whole line.
  const Case cases[] = {
      {EngineSocket::Encode("file", failed), true,
       "file 10 5 1700000000 42 [/dir/a b.txt] [a b.txt] [A3 NO [OVERQUOTA] over  quota]"},
      {EngineSocket::Encode("part", FinishedTransfer{"p", 7, 1, false, true, "", "/p", 3}), true,
       "part 01 7 1 3 [/p] [p] []"},
      {EngineSocket::Encode("file", notice), true,
       "file 00 0 1700000000 0 [] [/a/b (1).txt] [] note 4 [b (1).txt]"},
      {"file\t0\t0\t0\t1\t0\t\t/x\t\t99\tforged", true, "file 00 0 1 0 [] [/x] []"},
      {"idle", true, "idle"},
      {"tree", true, "tree"},
      {"queued\t1\t\\x.txt", true, "queued 1 \\x.txt"},
      {"connection\t2", true, "connection 2"},
      {"connection\t99", false, ""},
      {"connection\t-1", false, ""},
      {"file\t1\t1", false, ""},
      {"", false, ""},
      {"shutdown", false, ""},
  };
  for (const Case& c : cases) {
    Heard heard;
    EXPECT_EQ(EngineSocket::Decode(c.line, heard), c.known) << c.line;
    // Comparing the whole list also catches an extra callback.
    EXPECT_EQ(heard.said, c.known ? std::vector<std::string>{c.heard} : std::vector<std::string>{})
        << c.line;
    EXPECT_EQ(c.line.find('\n'), std::string::npos);
  }
}

}  // namespace
