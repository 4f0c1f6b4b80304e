// One IMAP transfer with the session the engine uses, timed from connect to the last byte:
//   bench_transfer append HOST PORT TLS USER PASSWORD FILE      prints MB/s of the file
//   bench_transfer fetch  HOST PORT TLS USER PASSWORD UID OUT   prints MB/s of the message
//   bench_transfer lastuid HOST PORT TLS USER PASSWORD          prints the highest UID
// The password comes from the command line because this runs only against the test fixture.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/ImapClient.h"

namespace {

bool Open(ImapClient& client, char** argv) {
  if (!client.Connect(argv[2], std::atoi(argv[3]), std::atoi(argv[4]) != 0) ||
      !client.Login(argv[5], argv[6]))
    return false;
  return client.Select("velquor") || (client.Create("velquor") && client.Select("velquor"));
}

long long FileSize(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 ? info.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: see the comment at the top of BenchTransfer.cpp\n");
    return 2;
  }
  std::atomic<bool> running{true};
  ImapClient client;
  auto start = std::chrono::steady_clock::now();
  if (!Open(client, argv)) return 1;
  bool ok = false;
  long long bytes = 0;
  if (strcmp(argv[1], "append") == 0 && argc == 8) {
    ok = client.AppendFile("velquor", argv[7], running);
    bytes = FileSize(argv[7]);
  } else if (strcmp(argv[1], "fetch") == 0 && argc == 9) {
    ok = client.FetchMessageToFile(argv[7], argv[8], running);
    bytes = FileSize(argv[8]);
  } else if (strcmp(argv[1], "lastuid") == 0) {
    std::set<std::string> uids;
    ok = client.FetchUidList(uids);
    unsigned long last = 0;
    for (const std::string& uid : uids)
      last = std::max(last, std::strtoul(uid.c_str(), nullptr, 10));
    printf("%lu\n", last);
    return ok ? 0 : 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) return 1;
  printf("%.1f\n", bytes / 1048576.0 / seconds);
  return 0;
}
