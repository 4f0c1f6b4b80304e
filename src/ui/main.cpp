#include <signal.h>

#include <QApplication>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "ui/CMainDlg.h"
#include "ui/SingleInstance.h"

int main(int argc, char** argv) {
  // A server that goes away mid-transfer fails the transfer, never the whole program.
  signal(SIGPIPE, SIG_IGN);
  // A second copy ends here, silently, before any window and without touching the catalog.
  SingleInstance instance(ProgramDir() + "/velquor2.0.lock");
  if (!instance.acquired()) return 0;
  QApplication app(argc, argv);
  Logger::Instance().SetLogPath(ProgramDir() + "/velquor.log");
  CreateDataFolders();
  std::string downloads = CatalogStore(0).GetDownPath();
  SetDownloadFolder(downloads.empty() ? DefaultDownloadFolder() : downloads);
  CreateDirectoryTree(DownloadFolder());
  CMainDlg window;
  window.exec();
  window.StopAll();
  return 0;
}
