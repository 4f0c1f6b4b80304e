// Renders each window over a small demo disk into PNG files:  ui_screenshot OUT_DIR
// Run it under a real X server (scripts/screenshot uses xvfb-run) so fonts render as users see.
#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "service/TransferProgress.h"
#include "support/TempHome.h"
#include "ui/AccountDialog.h"
#include "ui/MainWindow.h"
#include "ui/RunningTransfersPage.h"
#include "ui/SettingsDialog.h"
#include "ui/TransferWindow.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ui_screenshot OUT_DIR\n");
    return 2;
  }
  const std::string out = std::filesystem::absolute(argv[1]).string();
  TempHome home;
  AccountInfo account{0, "demo@example.com", "pw", "127.0.0.1", 1, 0, 10,
                      0, "password",         "",   "",          ""};
  if (!CatalogStore(0).AddAccount(account)) return 1;
  {
    DiskEngine engine(nullptr);
    if (!engine.Open(account)) return 1;
    for (const char* folder : {"\\照片", "\\文档", "\\projects"})
      if (!engine.AddFolder(folder)) return 1;
    const std::pair<const char*, size_t> files[] = {{"\\report-2013.pdf", 1843200},
                                                    {"\\notes.txt", 5000},
                                                    {"\\holiday.jpg", 3400000},
                                                    {"\\budget.xlsx", 48000},
                                                    {"\\song.mp3", 5000000}};
    for (const auto& [path, size] : files) {
      WriteWholeFile(engine.StagingPathOf(path), std::string(size, 'x'));
      if (!engine.AddFile(path)) return 1;
    }
  }
  QApplication app(argc, argv);
  const QString dir = QString::fromStdString(out) + "/";
  MainWindow window(nullptr, false);
  window.progress().RecordFinished(FinishedTransfer{"report-2013.pdf", 1843200, time(nullptr), true,
                                                    true, "", "/report-2013.pdf"});
  window.resize(900, 560);
  window.show();
  window.findChild<QPushButton*>("detailsViewButton")->click();
  auto grab = [&](QWidget* widget, const char* name) {
    widget->show();
    QApplication::processEvents();
    widget->grab().save(dir + name);
  };
  QTimer::singleShot(500, [&] {
    grab(&window, "main-window.png");
    SettingsDialog settings(&window);
    grab(&settings, "settings.png");
    settings.tabs()->setCurrentIndex(1);
    grab(&settings, "settings-accounts.png");
    AccountDialog info(account, &window);
    grab(&info, "account-info.png");
    window.StopAll();  // the demo account's engine cannot reach its server
    TransferProgress& progress = window.progress();
    progress.BeginDownload("holiday.jpg", 3400000, 3400000, "/holiday.jpg");
    progress.SetFile(false, account.user, 3, 3400000, 0, "/home/demo/Velquor下载/holiday.jpg");
    progress.AddDownloaded(1200000);
    progress.BeginUpload("song.mp3(第1部分)", 5000000, 3650000, "/song.mp3");
    progress.SetFile(true, account.user, 5, 5000000, 0);
    progress.AddUploaded(4100000);
    const std::string user = account.user;
    TransferWindow transfers(
        progress, [](const TransferInfo&, bool) {},
        [user] {
          return std::vector<WaitingFile>{
              {true, user, 8, "/photos/2013/beach.jpg", 2400000, 0, ""},
              {true, user, 9, "/photos/2013/dunes.jpg", 3100000, 0, ""}};
        },
        &window);
    for (auto* page : transfers.findChildren<RunningTransfersPage*>()) page->Tick();
    grab(&transfers, "transfers.png");
    transfers.tabs()->setCurrentIndex(1);
    grab(&transfers, "transfers-finished.png");
    app.quit();
  });
  app.exec();
  window.StopAll();
  return 0;
}
