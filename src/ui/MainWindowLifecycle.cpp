// The main window's settings and transfer windows, its tray icon, hiding and the exit sequence.
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>
#include <map>

#include "app/Paths.h"
#include "service/AccountService.h"
#include "service/DiskService.h"
#include "service/TransferProgress.h"
#include "ui/AccountDialog.h"
#include "ui/MainWindow.h"
#include "ui/SettingsDialog.h"
#include "ui/TransferWindow.h"
#include "ui/TrashDialog.h"

void MainWindow::BuildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip("Velquor");
  auto* menu = new QMenu(this);
  menu->addAction("打开Velquor", this, &MainWindow::ShowWindow);
  const QString home_page = QString::fromStdString(AccountService().HomePage());
  QAction* site = menu->addAction("打开官方网站", this,
                                  [home_page] { QDesktopServices::openUrl(QUrl(home_page)); });
  site->setEnabled(!home_page.isEmpty());
  menu->addSeparator();
  menu->addAction("设置", this, &MainWindow::OpenSettings);
  menu->addAction("退出", this, &MainWindow::ExitSequence);
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) ShowWindow();
  });
  tray_->show();
}

// Without a tray, close and minimise keep their usual meaning, so the window is never lost.
bool MainWindow::HidesToTray() const { return tray_ != nullptr && tray_->isVisible(); }

void MainWindow::ShowWindow() {
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (HidesToTray() && running_) {
    hide();
    event->ignore();
    return;
  }
  StopAll();
  QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized() && HidesToTray())
    QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
}

void MainWindow::OpenSettings() {
  const QString remembered = accounts_->currentIndex() >= 0 ? accounts_->currentText() : QString();
  {
    SettingsDialog settings(this);
    settings.exec();
  }
  FollowAccounts();
  FillAccounts();
  if (accounts_->count() == 0) {
    current_account_.clear();
    Refill();
    return;
  }
  const int kept = accounts_->findText(remembered);
  accounts_->setCurrentIndex(kept >= 0 ? kept : 0);
  if (kept < 0) ChooseAccount();
}

void MainWindow::OfferFirstAccount() {
  if (accounts_->count() > 0 || !catalog_problem_.isEmpty()) return;
  AccountDialog dialog(AccountInfo{}, this);
  if (dialog.exec() != QDialog::Accepted) return;
  FillAccounts();
  if (accounts_->count() == 0) return;
  accounts_->setCurrentIndex(0);
  ChooseAccount();
}

void MainWindow::OpenTrash() {
  const Disk::Handle engine = NeedAccount() ? CurrentEngine() : nullptr;
  if (engine == nullptr) return;
  TrashDialog dialog(engine, this);
  dialog.exec();
  Refill();
}

// The transfer window stays open beside this one; opening it again brings it forward.
void MainWindow::OpenTransfers() {
  if (transfer_window_ == nullptr) {
    transfer_window_ = new TransferWindow(
        progress_,
        [this](const TransferInfo& transfer, bool upload) { CancelTransfer(transfer, upload); },
        [this] { return WaitingFiles(); }, this);
    transfer_window_->setAttribute(Qt::WA_DeleteOnClose);
  }
  transfer_window_->show();
  transfer_window_->raise();
  transfer_window_->activateWindow();
}

// The queued files of every open account, one entry per file (its queue holds a row per part
// still to move), with why they wait when the account cannot move anything now.
std::vector<WaitingFile> MainWindow::WaitingFiles() {
  std::vector<WaitingFile> files;
  for (const Disk::Handle& engine : disk_.Engines()) {
    QueueSnapshot queue;
    if (!DiskService::ReadQueue(engine->account().id, &notifier_, queue).ok()) continue;
    const std::string reason = WaitReason(*engine);
    for (const bool upload : {false, true}) {
      std::map<std::pair<int, std::string>, size_t> seen;
      for (const FileInfo& part : upload ? queue.uploads : queue.downloads) {
        const auto key = std::make_pair(part.file_id, upload ? std::string() : part.local_path);
        auto [at, fresh] = seen.emplace(key, files.size());
        if (fresh)
          files.push_back(WaitingFile{upload, engine->account().user, part.file_id,
                                      DiskToLocal(part.path.empty() ? part.name : part.path),
                                      part.total_size, part.total_size, reason});
        files[at->second].done -= part.size;
      }
    }
  }
  return files;
}

std::string MainWindow::WaitReason(const DiskEngine& engine) {
  if (!engine.has_workers() && engine.running()) return "另一个程序正在传输此账户的文件";
  if (engine.auth_failed()) return "邮箱服务器拒绝了密码";
  const NetError problem = engine.connection_error();
  if (problem != NetError::kNone)
    return (problem == NetError::kThrottled ? QString() : QString("无法连接邮箱："))
        .append(NetErrorChinese(problem))
        .toStdString();
  if (engine.budget_spent(true) || engine.budget_spent(false)) return "今日流量已达每日限额";
  return "";
}

// An upload leaves the disk (its stored parts go with the next scrub); a download's queue rows
// go.
bool MainWindow::CancelTransfer(const TransferInfo& transfer, bool upload) {
  const Disk::Handle engine = EngineFor(transfer.account);
  if (engine == nullptr) return false;
  if (!upload) return engine->CancelDownload(transfer.file_id, transfer.target);
  std::string disk_path = transfer.path;
  for (char& c : disk_path) c = c == '/' ? '\\' : c;
  return engine->CancelUpload(disk_path);
}

// Stops the command threads and the engines and ends the program; the workers end within a
// fraction of a second, and what was left queued goes on at the next start.
void MainWindow::ExitSequence() {
  StopAll();
  hide();
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}
