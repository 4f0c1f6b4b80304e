// The desktop program against the Dovecot fixture: a file dropped on one installation's window
// is uploaded, listed by a second installation and downloaded there through its window.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "service/TransferProgress.h"
#include "mail/NetError.h"
#include "support/ByteProxy.h"
#include "support/DovecotServer.h"
#include "support/EngineHarness.h"
#include "support/TempHome.h"
#include "ui/AccountDialog.h"
#include "ui/MainWindow.h"
#include "ui/ModalAnswer.h"

extern char** environ;

namespace {

std::string ProgramBeside(const std::string& relative) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir(self, static_cast<size_t>(n > 0 ? n : 0));
  return dir.substr(0, dir.rfind('/')) + "/" + relative;
}

// A started copy of the program, killed when the object goes; its output goes nowhere, so a
// copy left behind never holds the test's own output open.
struct Program {
  pid_t pid = -1;
  explicit Program(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Waits up to `ms` for the program to end; gives its exit status, or -1.
  int Wait(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      QTest::qWait(10);
    }
    return -1;
  }
};

}  // namespace

class MainWindowEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void AccountDialogTestsTheLoginBeforeSaving() {
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    struct Case {
      const char* password;
      int port;
      QString message;  // empty: saved
    };
    const Case cases[] = {
        // Ours, then the server's own words.
        {"wrong", server.plain_port,
         QString(AccountDialog::kLoginFailed) + "\n服务器的回答：NO [AUTHENTICATIONFAILED]"},
        {DovecotServer::kPassword, 1,
         QString(AccountDialog::kConnectFailed) + "\n原因：" + NetErrorChinese(NetError::kRefused)},
        {DovecotServer::kPassword, server.plain_port, QString()},
    };
    for (const Case& c : cases) {
      AccountDialog dialog(AccountInfo{});
      dialog.findChild<QLineEdit*>("address")->setText("user81@example.com");
      dialog.findChild<QLineEdit*>("password")->setText(c.password);
      dialog.findChild<QLineEdit*>("host")->setText("localhost");
      dialog.findChild<QLineEdit*>("port")->setText(QString::number(c.port));
      QString shown;
      if (!c.message.isEmpty()) AnswerNextBox(QMessageBox::Ok, &shown);
      QSignalSpy checked(&dialog, &AccountDialog::checked);
      QVERIFY(dialog.Confirm());
      QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, 20000);
      QCOMPARE(checked.front().front().toBool(), c.message.isEmpty());
      if (!c.message.isEmpty()) QCOMPARE(shown.left(c.message.size()), c.message);
      AccountInfo saved;
      QCOMPARE(CatalogStore(0).GetAccountByUser("user81@example.com", saved), c.message.isEmpty());
    }
  }

  // An encrypted disk from the account dialog: it needs a passphrase; the account is saved
  // with the disk's key once the key is in the mailbox; another home with another passphrase
  // is refused, saying why.
  void AccountDialogMakesAnEncryptedDisk() {
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    const std::string user = DovecotServer::User(116);
    auto fill = [&](AccountDialog& dialog, const QString& passphrase) {
      dialog.findChild<QLineEdit*>("address")->setText(QString::fromStdString(user));
      dialog.findChild<QLineEdit*>("password")->setText(DovecotServer::kPassword);
      dialog.findChild<QLineEdit*>("host")->setText("localhost");
      dialog.findChild<QLineEdit*>("port")->setText(QString::number(server.plain_port));
      dialog.findChild<QCheckBox*>("encrypt")->setChecked(true);
      dialog.findChild<QLineEdit*>("passphrase")->setText(passphrase);
    };
    {
      AccountDialog dialog(AccountInfo{});
      fill(dialog, "");
      QString shown;
      AnswerNextBox(QMessageBox::Ok, &shown);
      QVERIFY(!dialog.Confirm());
      QCOMPARE(shown, QString("加密网盘需要一个口令"));
    }
    const struct {
      const char* home;
      const char* passphrase;
      bool saved;
    } homes[] = {{"a", "口令 of the disk", true}, {"b", "another passphrase", false}};
    for (const auto& home : homes) {
      setenv("VELQUOR_HOME", temp.Path(home.home).c_str(), 1);
      AccountDialog dialog(AccountInfo{});
      fill(dialog, QString::fromUtf8(home.passphrase));
      QString shown;
      if (!home.saved) AnswerNextBox(QMessageBox::Ok, &shown);
      QSignalSpy checked(&dialog, &AccountDialog::checked);
      QVERIFY(dialog.Confirm());
      QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, 30000);
      QCOMPARE(checked.front().front().toBool(), home.saved);
      AccountInfo stored;
      QCOMPARE(CatalogStore(0).GetAccountByUser(user, stored), home.saved);
      if (home.saved) QVERIFY(!stored.disk_key.empty());
      if (!home.saved)
        QVERIFY2(shown.startsWith(AccountDialog::kDiskKeyRefused), qPrintable(shown));
    }
  }

  void DroppedFileReachesASecondInstallation() {
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    const std::string user = DovecotServer::User(80);
    const std::string bytes(1048576 + 4321, 'v');
    WriteWholeFile(temp.Path("dropped.bin"), bytes);
    for (const char* home : {"a", "b"}) {
      setenv("VELQUOR_HOME", temp.Path(home).c_str(), 1);
      AccountInfo account{0,
                          user,
                          DovecotServer::kPassword,
                          "localhost",
                          server.plain_port,
                          0,
                          1,
                          0,
                          "password",
                          "",
                          "",
                          ""};
      QVERIFY(CatalogStore(0).AddAccount(account));
    }

    setenv("VELQUOR_HOME", temp.Path("a").c_str(), 1);
    {
      MainWindow window(nullptr, false);
      window.show();
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(QString::fromStdString(temp.Path("dropped.bin")))});
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&window, &enter);
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&window, &drop);
      auto command = window.commands().Take(0);
      QVERIFY(command.has_value());
      window.ServeCommand(*command);
      const Disk::Handle engine = window.EngineFor(user);
      // A busy test machine may take a while; what the engine waits for is said on failure.
      QTRY_VERIFY2_WITH_TIMEOUT(engine->IsIdle(), NetErrorEnglish(engine->connection_error()),
                                90000);
    }

    setenv("VELQUOR_HOME", temp.Path("b").c_str(), 1);
    SetDownloadFolder(temp.Path("downloads"));
    MainWindow window(nullptr, false);
    window.show();
    auto* list = window.findChild<QTreeWidget*>("fileList");
    // The list follows the disk by itself: nobody navigates or refreshes here.
    QTRY_VERIFY_WITH_TIMEOUT(!list->findItems("dropped.bin", Qt::MatchExactly).isEmpty(), 30000);
    list->findItems("dropped.bin", Qt::MatchExactly).front()->setSelected(true);
    window.Download();
    QTRY_VERIFY_WITH_TIMEOUT(ReadWholeFile(temp.Path("downloads/dropped.bin")) == bytes, 30000);
  }

  // 取消 on a running upload, over a slow link: the file leaves the disk and none of its parts
  // stays in the mailbox, neither the ones stored before nor the one in flight.
  void CancelledUploadLeavesNoPart() {
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    ByteProxy slow(server.plain_port, 512 * 1024);  // some 11 s for the file's 4 parts
    const std::string user = DovecotServer::User(89);
    setenv("VELQUOR_HOME", temp.Path("c").c_str(), 1);
    AccountInfo account{
        0,  user, DovecotServer::kPassword, "localhost", slow.port(), 0, 1, 0, "password", "",
        "", ""};
    QVERIFY(CatalogStore(0).AddAccount(account));
    // One part at a time: parts sent side by side could all be stored before the first is told,
    // and then there would be no running upload left to cancel.
    QVERIFY(CatalogStore(0).SetIntSetting(SyncEngine::kTransfersSetting, 1));
    WriteWholeFile(temp.Path("big.bin"), std::string(4 * 1048576, 'c'));
    MainWindow window(nullptr, false);
    window.show();
    QVERIFY(window.QueueUpload(temp.Path("big.bin")));
    auto command = window.commands().Take(0);
    QVERIFY(command.has_value());
    window.ServeCommand(*command);
    uint64_t seen = 0;
    window.progress().PartsSince(UINT64_MAX, seen);
    bool stored = false;
    QTRY_VERIFY_WITH_TIMEOUT((stored = stored || !window.progress().PartsSince(seen, seen).empty()),
                             30000);
    // What the transfer window's row hands over (DialogsTest checks the row itself).
    TransferInfo running;
    running.account = user;
    running.path = "/big.bin";
    QVERIFY(window.CancelTransfer(running, true));
    const Disk::Handle engine = window.EngineFor(user);
    QTRY_VERIFY_WITH_TIMEOUT(engine->IsIdle(), 60000);
    for (const auto& [uid, what] : MailboxContents(server, user))
      QVERIFY2(what.rfind("part", 0) != 0, (uid + " " + what).c_str());
    auto* list = window.findChild<QTreeWidget*>("fileList");
    // The list follows the disk at the window's next tick.
    QTRY_VERIFY_WITH_TIMEOUT(list->findItems("big.bin", Qt::MatchExactly).isEmpty(), 5000);
  }

  void SecondCopyExitsAtOnceWithoutTouchingTheCatalog() {
    TempHome temp;
    setenv("VELQUOR_HOME", temp.Path("home").c_str(), 1);
    const std::string program = ProgramBeside("../src/ui/velquor");
    Program first(program);
    QVERIFY(first.pid > 0);
    // The window makes the staging folder once the catalog is open; after its opening the first
    // copy, with no account, leaves the catalog alone.
    QTRY_VERIFY_WITH_TIMEOUT(IsDirectory(temp.Path("home/data")), 10000);
    QTest::qWait(1000);
    unlink(temp.Path("home/conf/velquor.db").c_str());
    Program second(program);
    QCOMPARE(second.Wait(5000), 0);
    QVERIFY(!PathExists(temp.Path("home/conf/velquor.db")));
    QVERIFY2(first.Wait(100) == -1, "the first copy is still running");
  }
};

int main(int argc, char** argv) {
  TempHome process_home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  MainWindowEndToEndTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "MainWindowEndToEndTest.moc"
