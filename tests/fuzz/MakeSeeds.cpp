// Writes seed inputs for the fuzzers with the real message writer: part messages (single,
// middle and last part, a non-GB2312 name), a folder-table message and folder-table texts.
#include <cstdio>
#include <string>

#include "app/FileHandle.h"
#include "message/EmlWriter.h"
#include "message/FolderTable.h"

namespace {

// Succeeds only if opening, writing and closing all do, so an error that shows up only at closing
// still counts as a failed seed.
bool WriteFile(const std::string& path, const std::string& bytes) {
  FileHandle out(path, "wb");
  return out && out.Write(bytes) && out.Close();
}

// Takes info by value, so the path, addresses and md5 set here never reach the caller's record;
// the length SaveToEml gives back is dropped.
bool Message(const std::string& path, const std::string& source, FileInfo info) {
  info.local_path = source;
  info.from = info.to = "fuzz@example.com";
  info.md5 = "90150983cd24fb0d6963f7d28e17f72";
  long long length = 0;
  return EmlWriter(info).SaveToEml(path, length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR (with eml/ and table/ in it)\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Folders are keyed by full path and files by id. Parents chain 6 to 5 to 1, and the names mix
  // ASCII, Chinese and an emoji.
  const std::string table =
      FolderTable::BuildText({{"\\", {"\\", 1, 0, "\\", 0}},
                              {"\\docs\\", {"docs", 5, 1, "\\docs\\", 1369749785}},
                              {"\\docs\\照片\\", {"照片", 6, 5, "\\docs\\照片\\", 1369749786}}},
                             {{7, {"a.txt", 7, 5}}, {8, {"😀 b.bin", 8, 6}}});
  std::string source = dir + "/source.bin";
  std::string bytes;
  // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, the first 256 steps
  // yield every byte value once.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  // Ids 5 and 7 are in the table above, while 9 and 11 are not, so the seed holds both kinds.
  const std::string marked = table +
                             "[mark]\r\nd|5|3|77\r\nf|7|2|77|0cc175b9c0f1b6a831c399e269772661:1\r\n"
                             "F|9|4|78|2|77|1765812600|6|old.txt|\\docs\\照片\\|0|ab:3\r\n"
                             "D|11|4|78|1|77|1765812600|1|gone|\\|1\r\n";
  // source.bin and table.txt must exist before the messages below, which read them as their
  // content.
  bool ok = WriteFile(source, bytes) && WriteFile(dir + "/table.txt", table) &&
            WriteFile(dir + "/table/seed0.txt", table) &&
            WriteFile(dir + "/table/seed1.txt", marked) &&
            WriteFile(dir + "/table/seed2.txt", marked +
                                                    "[gone]\r\n-d|12\r\n-f|9\r\n-md|5\r\n"
                                                    "-mf|7\r\n-w|77\r\n");
  // Values go by FileInfo's member order, so a member inserted there would shift them. Here 1, 1,
  // 300, 300 means part 1 of 1 with all 300 bytes of source.bin.
  FileInfo single{"a.txt", 7, 0, 0, 1, 1, 300, 300, "", "", "", "", "", 0, 1, "", "", 0, 0, ""};
  FileInfo middle{"文件.bin", 8, 0, 0, 3, 2, 100, 300, "", "", "", "", "", 0, 1, "", "", 0, 0, ""};
  FileInfo last{"😀.bin", 9, 0, 0, 3, 3, 100, 300, "", "", "", "", "", 0, 1, "", "", 0, 0, ""};
  FileInfo folder;
  folder.name = "folder.txt";
  folder.file_id = 12;
  folder.part = folder.total_part = 1;
  // Taken from the text itself, so it matches the table.txt this message is built from.
  folder.size = folder.total_size = static_cast<int64_t>(table.size());
  folder.kind = kRecordTable;
  FileInfo change = folder;
  change.kind = kRecordChange;
  change.follows = "0cc175b9c0f1b6a831c399e269772661";
  change.origin = 77;
  change.seq = 3;
  // The table and change messages go to both corpora, because the folder-table fuzzer also parses
  // its input as a whole message.
  ok = ok && Message(dir + "/eml/single.eml", source, single) &&
       Message(dir + "/eml/middle.eml", source, middle) &&
       Message(dir + "/eml/last.eml", source, last) &&
       Message(dir + "/eml/folder.eml", dir + "/table.txt", folder) &&
       Message(dir + "/table/folder.eml", dir + "/table.txt", folder) &&
       Message(dir + "/eml/change.eml", dir + "/table.txt", change) &&
       Message(dir + "/table/change.eml", dir + "/table.txt", change);
  return ok ? 0 : 1;
}
