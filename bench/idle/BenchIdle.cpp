// What an idle installation costs its account, measured through a byte-counting proxy:
//   bench_idle DIR SECONDS
// For mailboxes of 100, 1,000 and 10,000 messages, and for a server with IDLE (the fixture's
// plain Dovecot) and one without (its "basic" Dovecot, whose capabilities hide IDLE and
// QRESYNC), an installation is started on the account through the proxy, left to take in the
// mailbox, then left idle for SECONDS. Prints the bytes and commands of that idle time and
// their rate per hour and per day (both directions). Beside it, the baseline of the same run: one
// full UID listing of the mailbox through the same proxy, which an idle installation used to pay on
// every step (once a second). The messages are small foreign messages: a listing costs the same for
// any message.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/FileHandle.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "mail/ImapClient.h"
#include "support/ByteProxy.h"

namespace {

int Port(const std::string& dir, const std::string& name) {
  std::ifstream ports(dir + "/ports");
  std::string line;
  while (std::getline(ports, line)) {
    if (line.rfind(name + "=", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
  }
  return 0;
}

bool Open(ImapClient& client, int port, const std::string& user) {
  return client.Connect("localhost", port, false) && client.Login(user, "secret") &&
         (client.Select("velquor") || (client.Create("velquor") && client.Select("velquor")));
}

bool Fill(int port, const std::string& user, int count) {
  ImapClient client;
  if (!Open(client, port, user)) return false;
  std::string path = (std::filesystem::temp_directory_path() / "velquor-idle.eml").string();
  FileHandle out(path, "wb");
  out.Write("Subject: not ours\r\nFrom: a@example.com\r\n\r\nbody\r\n");
  out.Close();
  std::atomic<bool> running{true};
  for (int i = 0; i < count; ++i) {
    if (!client.AppendFile("velquor", path, running)) return false;
  }
  std::filesystem::remove(path);
  return true;
}

// Bytes (down + up) of one full UID listing through the proxy.
unsigned long long ListingBytes(int server_port, const std::string& user) {
  ByteProxy proxy(server_port);
  ImapClient client;
  std::set<std::string> uids;
  if (!Open(client, proxy.port(), user)) return 0;
  proxy.Reset();
  if (!client.FetchUidList(uids)) return 0;
  return proxy.down() + proxy.up();
}

struct Idle {
  unsigned long long down = 0, up = 0, commands = 0;
};

bool MeasureIdle(int server_port, const std::string& user, int seconds, Idle& idle) {
  ByteProxy proxy(server_port);
  std::string pattern = (std::filesystem::temp_directory_path() / "velquor-idle-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  ProgramHome home = ProgramHome::At(dir);
  AccountInfo account{0,  user, "secret",   "localhost", proxy.port(), 0,
                      10, 0,    "password", "",          "",           ""};
  if (!CatalogStore(0, nullptr, home).AddAccount(account)) {
    fprintf(stderr, "bench_idle: the catalog refused the account\n");
    return false;
  }
  bool ok = false;
  {
    SyncEngine engine(nullptr, home);
    if (engine.Start(account)) {
      for (int i = 0; i < 6000 && !engine.IsIdle(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ok = engine.IsIdle();
      proxy.Reset();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      idle = Idle{proxy.down(), proxy.up(), proxy.commands()};
    }
  }
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_idle DIR SECONDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int seconds = std::atoi(argv[2]);
  const int with_idle = Port(dir, "plain"), without_idle = Port(dir, "basic");
  const double per_hour = 3600.0 / seconds;
  printf("%-8s %-8s %8s %8s %5s %10s %9s %11s %10s %9s %11s\n", "messages", "server", "down B",
         "up B", "cmds", "B/hour", "cmds/hour", "MB/day", "list B", "old B/h", "old MB/day");
  int user = 100;
  for (int count : {100, 1000, 10000}) {
    const std::string name = "user" + std::to_string(user++) + "@example.com";
    if (!Fill(with_idle, name, count)) {
      fprintf(stderr, "bench_idle: cannot fill the mailbox of %s\n", name.c_str());
      return 1;
    }
    const unsigned long long listing = ListingBytes(with_idle, name);
    for (const auto& [label, port] :
         {std::pair{"IDLE", with_idle}, std::pair{"polling", without_idle}}) {
      Idle idle;
      if (!MeasureIdle(port, name, seconds, idle)) {
        fprintf(stderr, "bench_idle: the installation of %s did not settle\n", name.c_str());
        return 1;
      }
      const double bytes = static_cast<double>(idle.down + idle.up);
      printf("%-8d %-8s %8llu %8llu %5llu %10.0f %9.0f %11.3f %10llu %9.0f %11.0f\n", count, label,
             idle.down, idle.up, idle.commands, bytes * per_hour, idle.commands * per_hour,
             bytes * per_hour * 24 / 1e6, listing, listing * 3600.0, listing * 86400.0 / 1e6);
      fflush(stdout);
    }
  }
  return 0;
}
