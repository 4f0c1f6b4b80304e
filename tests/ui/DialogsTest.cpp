// The account dialogs, the settings page, the transfer lists and the exit sequence, offscreen.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/TransferProgress.h"
#include "support/TempHome.h"
#include "ui/CDlgAccount.h"
#include "ui/CDlgAccountInfo.h"
#include "ui/CDlgCommonSet.h"
#include "ui/CDlgTask.h"
#include "ui/CDlgTaskFinished.h"
#include "ui/CMainDlg.h"
#include "ui/ModalAnswer.h"

class DialogsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TempHome> home_;

 private slots:
  void init() { home_ = std::make_unique<TempHome>(); }
  void cleanup() { home_.reset(); }

  void AddressFillsTheHostOrIsRefused() {
    CDlgAccountInfo dialog(AccountInfo{});
    auto* address = dialog.findChild<QLineEdit*>("address");
    auto* host = dialog.findChild<QLineEdit*>("host");
    QCOMPARE(dialog.findChild<QLineEdit*>("port")->text(), QString("143"));
    QCOMPARE(dialog.findChild<QLineEdit*>("partSize")->text(), QString("10"));
    host->setText("typed.example.com");
    address->setText("me@mail.example.com");
    dialog.AddressLeft();
    QCOMPARE(host->text(), QString("imap.mail.example.com"));
    for (const char* bad : {"", "me@", "no-at-sign"}) {
      address->setText(bad);
      QString shown;
      AnswerNextBox(QMessageBox::Ok, &shown);
      dialog.AddressLeft();
      QCOMPARE(shown, QString(CDlgAccountInfo::kBadAddress));
      QCOMPARE(host->text(), QString("imap.mail.example.com"));
    }
  }

  void NumbersAreCheckedBeforeAnyConnection() {
    CDlgAccountInfo dialog(AccountInfo{});
    dialog.findChild<QLineEdit*>("address")->setText("me@example.com");
    dialog.findChild<QLineEdit*>("host")->setText("127.0.0.1");
    const std::pair<const char*, const char*> cases[] = {
        {"port", "0"}, {"port", "65536"}, {"port", "x"}, {"partSize", "0"}, {"partSize", "2048"}};
    for (const auto& [field, value] : cases) {
      dialog.findChild<QLineEdit*>("port")->setText("143");
      dialog.findChild<QLineEdit*>("partSize")->setText("10");
      dialog.findChild<QLineEdit*>(field)->setText(value);
      QString shown;
      AnswerNextBox(QMessageBox::Ok, &shown);
      QVERIFY(!dialog.Confirm());
      QVERIFY2(shown.contains(QString(field) == "port" ? "端口号" : "文件分割大小"), value);
    }
    std::vector<AccountInfo> accounts;
    CatalogStore(0).GetAccount(accounts);
    QVERIFY(accounts.empty());
  }

  void ModifyAndDeleteNeedASelection() {
    CDlgAccount page;
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    page.Delete();
    QCOMPARE(shown, QString("请先选中条目再执行删除操作!"));
    AnswerNextBox(QMessageBox::Ok, &shown);
    page.Modify();
    QCOMPARE(shown, QString("请先选中条目再执行修改操作!"));
    AccountInfo account{0, "a@example.com", "pw", "imap.example.com", 993, 1, 10, 0};
    CatalogStore(0).AddAccount(account);
    page.Fill();
    auto* table = page.findChild<QTreeWidget*>("accountTable");
    QCOMPARE(table->topLevelItemCount(), 1);
    QCOMPARE(table->topLevelItem(0)->text(3), QString("是"));
    table->topLevelItem(0)->setSelected(true);
    page.Delete();
    QCOMPARE(table->topLevelItemCount(), 0);
  }

  void StartAtLogonWritesAndRemovesTheAutostartEntry() {
    CDlgCommonSet page;
    auto* box = page.findChild<QCheckBox*>("autoRun");
    QVERIFY(!box->isChecked());
    box->click();
    const std::string entry = CDlgCommonSet::AutostartPath().toStdString();
    QCOMPARE(CatalogStore(0).GetAutoRun(), 1);
    std::string text = ReadWholeFile(entry);
    QVERIFY(text.find("[Desktop Entry]\nType=Application\nName=Velquor\nExec=\"") == 0);
    QVERIFY(text.find("X-GNOME-Autostart-enabled=true") != std::string::npos);
    box->click();
    QCOMPARE(CatalogStore(0).GetAutoRun(), 0);
    QVERIFY(!PathExists(entry));
    box->click();
    box->click();  // clearing twice changes nothing visible
    QVERIFY(!PathExists(entry));
  }

  void ChosenDownloadFolderIsStoredWithoutTrailingSeparator() {
    SetDownloadFolder("/old/place");
    CDlgCommonSet page;
    QCOMPARE(page.findChild<QLineEdit*>("downloadFolder")->text(), QString("/old/place"));
    page.ApplyDownloadFolder(QString::fromStdString(home_->Path("new place/")));
    QCOMPARE(CatalogStore(0).GetDownPath(), home_->Path("new place"));
    QCOMPARE(DownloadFolder(), home_->Path("new place"));
    QCOMPARE(page.findChild<QLineEdit*>("downloadFolder")->text(),
             QString::fromStdString(home_->Path("new place")));
  }

  void TransferRowsKeepTheDownloadOnTop() {
    uint32_t now = 0;
    TransferProgress progress([&] { return now; });
    CDlgTask page(progress);
    QTreeWidget* list = page.list();
    progress.BeginUpload("up.bin", 1000);
    progress.AddUploaded(500);
    page.Tick();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(2), QString("正在上传"));
    QCOMPARE(list->topLevelItem(0)->text(3), QString("50%"));
    progress.BeginDownload("down.bin", 2000);
    page.Tick();
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("down.bin"));
    QCOMPARE(list->topLevelItem(0)->text(2), QString("正在下载"));
    QCOMPARE(list->topLevelItem(1)->text(0), QString("up.bin"));
    progress.EndUpload();
    progress.EndDownload();
    page.Tick();
    QCOMPARE(list->topLevelItem(1)->text(3), QString("50%"));  // a finished row keeps its values

    progress.RecordFinished(FinishedTransfer{"first.bin", 10, 1700000000, true, true, "", "/first.bin"});
    progress.RecordFinished(
        FinishedTransfer{"broken.bin", 20, 1700000001, false, false, "digest mismatch", "/broken.bin"});
    CDlgTaskFinished finished(progress);
    QCOMPARE(finished.list()->topLevelItemCount(), 2);
    QVERIFY(finished.list()->topLevelItem(0)->text(0).startsWith("broken.bin"));
    QVERIFY(finished.list()->topLevelItem(0)->text(0).contains("失败"));
    QCOMPARE(finished.list()->topLevelItem(0)->text(3), QString("digest mismatch"));
    QCOMPARE(finished.list()->topLevelItem(1)->text(0), QString("first.bin"));
  }

  void ExitStopsEverythingAndEndsTheWindow() {
    for (const char* user : {"a@example.com", "b@example.com"}) {
      AccountInfo account{0, user, "pw", "127.0.0.1", 1, 0, 1, 0};
      CatalogStore(0).AddAccount(account);
    }
    CMainDlg window;
    window.exit_delay_ms = 50;
    window.show();
    window.ChooseAccount();
    QVERIFY(window.EngineFor("a@example.com")->running());
    QVERIFY(window.running());
    window.ExitSequence();
    QVERIFY(!window.running());
    QVERIFY(!window.isVisible());
    QVERIFY(!window.EngineFor("a@example.com")->running());
    QTRY_COMPARE(window.result(), int(QDialog::Accepted));
  }
};

int main(int argc, char** argv) {
  TempHome process_home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  DialogsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "DialogsTest.moc"
