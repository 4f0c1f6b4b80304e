// Times one message operation on a part and prints "<MB/s of part bytes> <peak RSS in KiB>".
//   bench_message write SOURCE MESSAGE   writes SOURCE as one part into MESSAGE
//   bench_message read MESSAGE           parses MESSAGE and decodes its attachment
// Each run is its own process, so the peak resident memory belongs to that operation alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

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
  int time = 0;
  if (!EmlWriter::GetFileDigest(source, info.total_size, time, info.md5)) return 1;
  info.name = "bench.bin";
  info.file_id = info.part = info.total_part = info.kind = 1;
  info.size = info.total_size;
  info.from = info.to = "bench@example.com";
  info.local_fn = source;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "write") == 0) return Write(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "read") == 0) return Read(argv[2]);
  fprintf(stderr, "usage: bench_message write SOURCE MESSAGE | read MESSAGE\n");
  return 2;
}
