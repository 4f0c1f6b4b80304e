// Times one message operation on a part and prints "<MB/s of part bytes> <peak RSS in KiB>".
//   bench_message write SOURCE MESSAGE   writes SOURCE as one part into MESSAGE
//   bench_message read MESSAGE           parses MESSAGE and decodes its attachment
//   bench_message bounded MESSAGE BYTES  feeds MESSAGE line by line, as a download does, to a
//                                        reader that holds at most BYTES of attachment; prints
//                                        "<1 if it stopped, else 0> <peak RSS in KiB>"
// Each run is its own process, so the peak resident memory belongs to that operation alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message/EmlReader.h"
#include "message/EmlWriter.h"

namespace {

long PeakRssKib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Write(const char* source, const char* message) {
  FileInfo info;
  int64_t time = 0;
  if (!EmlWriter::GetFileDigest(source, info.total_size, time, info.md5)) return 1;
  info.name = "bench.bin";
  info.file_id = info.part = info.total_part = info.kind = 1;
  info.size = info.total_size;
  info.from = info.to = "bench@example.com";
  info.local_path = source;
  auto start = std::chrono::steady_clock::now();
  long long length = 0;
  if (!EmlWriter(info).SaveToEml(message, length)) return 1;
  printf("%.1f %ld\n", info.size / 1048576.0 / Seconds(start), PeakRssKib());
  return 0;
}

int Read(const char* message) {
  auto start = std::chrono::steady_clock::now();
  EmlReader reader;
  if (reader.ParseFile(message) != 0 || reader.Attachments().empty()) return 1;
  double seconds = Seconds(start);
  size_t bytes = reader.Attachments().begin()->second.size();
  printf("%.1f %ld\n", bytes / 1048576.0 / seconds, PeakRssKib());
  return 0;
}

// The message is read in blocks and fed line by line, as the download worker does.
int Bounded(const char* message, long long declared) {
  FILE* file = fopen(message, "rb");
  if (file == nullptr) return 1;
  EmlReader reader;
  reader.reserve_hint = reader.attachment_limit = static_cast<size_t>(declared);
  reader.header_limit = 4u << 20;
  std::string pending;
  std::vector<char> block(1 << 16);
  size_t got;
  while (!reader.over_limit() && (got = fread(block.data(), 1, block.size(), file)) > 0) {
    pending.append(block.data(), got);
    size_t start = 0, lf;
    while (!reader.over_limit() && (lf = pending.find('\n', start)) != std::string::npos) {
      size_t end = lf > start && pending[lf - 1] == '\r' ? lf - 1 : lf;
      reader.FeedLine(std::string_view(pending).substr(start, end - start));
      start = lf + 1;
    }
    pending.erase(0, start);
  }
  fclose(file);
  reader.End();
  printf("%d %ld\n", reader.over_limit() ? 1 : 0, PeakRssKib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "bounded") == 0) return Bounded(argv[2], atoll(argv[3]));
  if (argc == 4 && strcmp(argv[1], "write") == 0) return Write(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "read") == 0) return Read(argv[2]);
  fprintf(stderr, "usage: bench_message write SOURCE MESSAGE | read MESSAGE\n");
  return 2;
}
