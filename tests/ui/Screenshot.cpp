// Renders each window over a small demo disk into PNG files:  ui_screenshot OUT_DIR
// Run it under a real X server (scripts/screenshot uses xvfb-run) so fonts render as users see.
#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/TransferProgress.h"
#include "support/TempHome.h"
#include "ui/AccountsPage.h"
#include "ui/AccountDialog.h"
#include "ui/GeneralPage.h"
#include "ui/RunningTransfersPage.h"
#include "ui/FinishedTransfersPage.h"
#include "ui/MainWindow.h"
#include "ui/TabbedDialog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ui_screenshot OUT_DIR\n");
    return 2;
  }
  const std::string out = std::filesystem::absolute(argv[1]).string();
  TempHome home;
  AccountInfo account{0, "demo@example.com", "pw", "127.0.0.1", 1, 0, 10, 0};
  CatalogStore(0).AddAccount(account);
  {
    SyncEngine engine(nullptr);
    engine.Open(account);
    for (const char* folder : {"\\照片", "\\文档", "\\projects"}) engine.AddFolder(folder);
    const std::pair<const char*, size_t> files[] = {{"\\report-2013.pdf", 1843200},
                                                    {"\\notes.txt", 5000},
                                                    {"\\holiday.jpg", 3400000},
                                                    {"\\budget.xlsx", 48000},
                                                    {"\\song.mp3", 5000000}};
    for (const auto& [path, size] : files) {
      WriteWholeFile(engine.StagingPathOf(path), std::string(size, 'x'));
      engine.AddFile(path);
    }
  }
  QApplication app(argc, argv);
  const QString dir = QString::fromStdString(out) + "/";
  TransferProgress::Instance().RecordFinished(
      FinishedTransfer{"report-2013.pdf", 1843200, time(nullptr), true, true, "", "/report-2013.pdf"});
  MainWindow window(nullptr, false);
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
    TabbedDialog settings("系统设置", &window);
    settings.AddPage(new GeneralPage, "常规设置");
    settings.AddPage(new AccountsPage, "帐户管理");
    grab(&settings, "settings.png");
    settings.tabs()->setCurrentIndex(1);
    grab(&settings, "settings-accounts.png");
    AccountDialog info(account, &window);
    grab(&info, "account-info.png");
    window.StopAll();  // the demo account's engine cannot reach its server
    TransferProgress::Instance().BeginDownload("holiday.jpg", 3400000);
    TransferProgress::Instance().AddDownloaded(1200000);
    TransferProgress::Instance().BeginUpload("song.mp3(第1部分)", 5000000);
    TransferProgress::Instance().AddUploaded(4100000);
    TabbedDialog transfers("传输管理", &window);
    auto* task = new RunningTransfersPage(TransferProgress::Instance());
    transfers.AddPage(task, "正在传输的任务");
    transfers.AddPage(new FinishedTransfersPage(TransferProgress::Instance()), "已完成的任务");
    task->Tick();
    grab(&transfers, "transfers.png");
    transfers.tabs()->setCurrentIndex(1);
    grab(&transfers, "transfers-finished.png");
    app.quit();
  });
  app.exec();
  window.StopAll();
  return 0;
}
