// Renders the main window over a small demo disk into a PNG:  ui_screenshot OUT.png
// Run it under a real X server (scripts/screenshot uses xvfb-run) so fonts render as users see.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "support/TempHome.h"
#include "ui/CMainDlg.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ui_screenshot OUT.png\n");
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
  CMainDlg window(nullptr, false);
  window.resize(900, 560);
  window.show();
  window.findChild<QPushButton*>("detailsViewButton")->click();
  QTimer::singleShot(500, [&] {
    window.grab().save(QString::fromStdString(out));
    app.quit();
  });
  app.exec();
  window.StopAll();
  return 0;
}
