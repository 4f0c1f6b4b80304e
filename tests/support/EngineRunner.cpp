// Runs the download worker's steps of one installation until its download queue is empty:
//   engine_runner PROGRAM_HOME USER
// Tests start it as a separate process so that they can kill it in the middle of a transfer.
#include <cstdio>
#include <vector>

#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "support/EngineDriver.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: engine_runner PROGRAM_HOME USER\n");
    return 2;
  }
  ProgramHome home = ProgramHome::At(argv[1]);
  AccountInfo account;
  if (!CatalogStore(0, nullptr, home).GetAccountByUser(argv[2], account)) return 1;
  SyncEngine engine(nullptr, home);
  if (!engine.Open(account)) return 1;
  for (;;) {
    std::vector<FileInfo> queued;
    if (!CatalogStore(account.id, nullptr, home).GetDownTasks(queued)) return 1;
    if (queued.empty()) return 0;
    EngineDriver::DownloadStep(engine);
  }
}
