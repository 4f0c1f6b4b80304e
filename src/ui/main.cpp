#include <signal.h>

#include <QApplication>
#include <QTimer>

#include "app/Logger.h"
#include "app/Paths.h"
#include "service/AccountService.h"
#include "ui/InstanceBeacon.h"
#include "ui/MainWindow.h"
#include "ui/SingleInstance.h"

int main(int argc, char** argv) {
  // A server that goes away mid-transfer fails the transfer, never the whole program.
  signal(SIGPIPE, SIG_IGN);
  const QString beacon = QString::fromStdString(ProgramDir() + "/velquor.socket");
  // A second copy shows the running window and ends here, without touching the catalog.
  SingleInstance instance(ProgramDir() + "/velquor2.0.lock");
  if (!instance.acquired()) {
    InstanceBeacon::Knock(beacon);
    return 0;
  }
  QApplication app(argc, argv);
  Logger::Instance().SetLogPath(ProgramDir() + "/velquor.log");
  CreateDataFolders();
  std::string downloads = AccountService().DownloadFolder();
  SetDownloadFolder(downloads.empty() ? DefaultDownloadFolder() : downloads);
  CreateDirectoryTree(DownloadFolder());
  MainWindow window;
  InstanceBeacon listening;
  listening.Listen(beacon, [&window] { window.ShowWindow(); });
  // The window hides to the tray on close; the program ends by the tray's 退出.
  app.setQuitOnLastWindowClosed(false);
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, &window, [&window] {
    if (!window.isVisible() && !window.running()) QCoreApplication::quit();
  });
  window.show();
  QTimer::singleShot(0, &window, &MainWindow::OfferFirstAccount);
  const int code = app.exec();
  window.StopAll();
  return code;
}
