// The main window's settings and transfer windows, its tray icon, hiding and the exit sequence.
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include "catalog/CatalogStore.h"
#include "engine/TransferProgress.h"
#include "ui/CDlgAccount.h"
#include "ui/CDlgCommonSet.h"
#include "ui/CDlgTask.h"
#include "ui/CDlgTaskFinished.h"
#include "ui/CMainDlg.h"
#include "ui/CMySheet.h"

// Returns before creating anything when the desktop has no system tray; HidesToTray() tests tray_
// for null to notice this.
void CMainDlg::BuildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip("Velquor");
  auto* menu = new QMenu(this);
  menu->addAction("打开Velquor", this, &CMainDlg::ShowWindow);
  // The home page is read once here and captured by value, so the action keeps this address as
  // long as the menu lives. An empty one leaves the entry visible but disabled.
  const QString home_page = QString::fromStdString(CatalogStore(0).GetHomePage());
  QAction* site = menu->addAction("打开官方网站", this,
                                  [home_page] { QDesktopServices::openUrl(QUrl(home_page)); });
  site->setEnabled(!home_page.isEmpty());
  menu->addSeparator();
  menu->addAction("设置", this, &CMainDlg::OpenSettings);
  menu->addAction("退出", this, &CMainDlg::ExitSequence);
  tray_->setContextMenu(menu);
  // A plain click brings the window back. Other activation reasons, such as the context-menu
  // click, are ignored because Qt opens the menu set above by itself.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) ShowWindow();
  });
  tray_->show();
}

// Without a tray, close and minimise keep their usual meaning, so the window is never lost.
bool CMainDlg::HidesToTray() const { return tray_ != nullptr && tray_->isVisible(); }

void CMainDlg::ShowWindow() {
  showNormal();
  raise();
  activateWindow();
}

// Closing hides the window only while the tray icon is visible and running_ is set; ignoring the
// event then stops Qt from closing it. Otherwise StopAll() runs before the base class accepts the
// close.
void CMainDlg::closeEvent(QCloseEvent* event) {
  if (HidesToTray() && running_) {
    hide();
    event->ignore();
    return;
  }
  StopAll();
  QDialog::closeEvent(event);
}

void CMainDlg::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // The hide is queued so that it runs from the event loop once the state change has been dealt
  // with, not in the middle of it.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && HidesToTray())
    QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
}

void CMainDlg::OpenSettings() {
  // Taken before the sheet opens, because FillAccounts() rebuilds the box afterwards.
  const QString remembered = accounts_->currentIndex() >= 0 ? accounts_->currentText() : QString();
  {
    CMySheet sheet("系统设置", this);
    sheet.AddPage(new CDlgCommonSet, "常规设置");
    sheet.AddPage(new CDlgAccount, "帐户管理");
    sheet.exec();
  }
  FillAccounts();
  if (accounts_->count() == 0) return;
  // With no account chosen before, the first one is selected and ChooseAccount() is called
  // explicitly.
  if (remembered.isEmpty()) {
    accounts_->setCurrentIndex(0);
    ChooseAccount();
    return;
  }
  // The remembered name is matched as a prefix in any letter case, and the first hit wins. Without
  // a hit the selection stays as FillAccounts() left it.
  for (int i = 0; i < accounts_->count(); ++i) {
    if (accounts_->itemText(i).startsWith(remembered, Qt::CaseInsensitive)) {
      accounts_->setCurrentIndex(i);
      return;
    }
  }
}

void CMainDlg::OpenTransfers() {
  CMySheet sheet("传输管理", this);
  sheet.AddPage(new CDlgTask(TransferProgress::Instance()), "正在传输的任务");
  sheet.AddPage(new CDlgTaskFinished(TransferProgress::Instance()), "已完成的任务");
  sheet.exec();
}

// Stops the command threads and the engines, hides the window and ends it after a pause in
// which running transfers can give up cleanly.
void CMainDlg::ExitSequence() {
  StopAll();
  hide();
  // The window is the timer's context object, so the callback is dropped if the window is
  // destroyed during the pause.
  QTimer::singleShot(exit_delay_ms, this, [this] { done(QDialog::Accepted); });
}
