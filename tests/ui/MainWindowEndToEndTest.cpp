// The desktop program against the Dovecot fixture: a file dropped on one installation's window
// is uploaded, listed by a second installation and downloaded there through its window.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "mail/NetError.h"
#include "service/AccountService.h"
#include "service/TransferProgress.h"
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
  // `output`: where the program's standard output and error go.
  explicit Program(const std::string& path, const std::vector<std::string>& args = {},
                   const std::string& output = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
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

AccountInfo ProxiedAccount(const std::string& user, int port) {
  return AccountInfo{0,  user, DovecotServer::kPassword, "localhost", port, 0, 1, 0, "password", "",
                     "", ""};
}

// Serves the window's next queued command here, as its command thread would; false when none
// is queued.
bool ServeNextCommand(MainWindow& window) {
  std::optional<UiCommand> command = window.commands().Take(0);
  if (!command.has_value()) return false;
  window.ServeCommand(*command);
  return true;
}

// Uploads `local` from the window as its upload command does; false when the window refused it.
bool UploadFromWindow(MainWindow& window, const std::string& local) {
  return window.QueueUpload(local) && ServeNextCommand(window);
}

// The server acknowledged a part the window's record had not heard of when this began, within
// `ms`.
bool PartStoredWithin(MainWindow& window, int ms) {
  uint64_t seen = 0;
  window.progress().PartsSince(UINT64_MAX, seen);
  return QTest::qWaitFor([&] { return !window.progress().PartsSince(seen, seen).empty(); }, ms);
}

// Bytes that differ from part to part, so that a part stored in the wrong place shows.
std::string NumberedBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i / 4096) % 26);
  return bytes;
}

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
      QVERIFY(ServeNextCommand(window));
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
    AccountInfo account = ProxiedAccount(user, slow.port());
    QVERIFY(CatalogStore(0).AddAccount(account));
    // One part at a time: parts sent side by side could all be stored before the first is told,
    // and then there would be no running upload left to cancel.
    QVERIFY(CatalogStore(0).SetIntSetting(SyncEngine::kTransfersSetting, 1));
    WriteWholeFile(temp.Path("big.bin"), std::string(4 * 1048576, 'c'));
    MainWindow window(nullptr, false);
    window.show();
    QVERIFY(UploadFromWindow(window, temp.Path("big.bin")));
    QVERIFY(PartStoredWithin(window, 30000));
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

  // The account's settings change while a large upload runs from the window: the engine that
  // left lets go of what it was sending, its successor sends the file on, and every transfer
  // the window was told of ended well.
  void SettingsChangeWhileALargeUploadRuns() {
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    ByteProxy slow(server.plain_port, 1024 * 1024);
    const std::string user = DovecotServer::User(117);
    setenv("VELQUOR_HOME", temp.Path("s").c_str(), 1);
    AccountInfo added = ProxiedAccount(user, slow.port());
    QVERIFY(CatalogStore(0).AddAccount(added));
    QVERIFY(AccountService().SetTransfers(1));
    const std::string bytes = NumberedBytes(6 * 1048576);
    WriteWholeFile(temp.Path("large.bin"), bytes);
    MainWindow window(nullptr, false);
    window.show();
    QVERIFY(UploadFromWindow(window, temp.Path("large.bin")));
    QVERIFY(PartStoredWithin(window, 60000));
    const Disk::Handle first = window.EngineFor(user);
    QVERIFY(AccountService().SetTransfers(2));  // the settings window's change
    window.FollowAccounts();
    const Disk::Handle next = window.EngineFor(user);
    QVERIFY(next != nullptr);
    QVERIFY(next != first);
    QVERIFY(!first->running());
    // What the engine that left was moving is said to go on with the new settings.
    window.Tick();
    const QString said = window.findChild<QLabel*>("statusLine")->text();
    QVERIFY2(said.startsWith("账户设置已更改：1 个等待或正在传输的文件按新的设置继续传输"),
             qPrintable(said));
    QTRY_VERIFY2_WITH_TIMEOUT(next->IsIdle() && next->IsFilePublished("\\large.bin"),
                              NetErrorEnglish(next->connection_error()), 120000);
    for (const FinishedTransfer& file : window.progress().Finished())
      QVERIFY2(file.ok, (file.path + ": " + file.reason).c_str());
    SetDownloadFolder(temp.Path("back"));
    QCOMPARE(next->DownloadFile("\\large.bin", temp.Path("back")), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ReadWholeFile(temp.Path("back/large.bin")) == bytes, 60000);
  }

  // Started while the command line runs a long put --sync of the account, the window shows
  // that run's parts as they are stored, and once the run ended it takes the workers over and
  // uploads a file of its own, without a restart.
  void WindowFollowsACommandLineRunAndTakesOver() {
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    ByteProxy slow(server.plain_port, 1024 * 1024);
    const std::string user = DovecotServer::User(119);
    setenv("VELQUOR_HOME", temp.Path("f").c_str(), 1);
    AccountInfo added = ProxiedAccount(user, slow.port());
    QVERIFY(CatalogStore(0).AddAccount(added));
    WriteWholeFile(temp.Path("theirs.bin"), NumberedBytes(6 * 1048576));
    const std::string said = temp.Path("cli.out");
    Program cli(ProgramBeside("../src/cli/velquor-cli"),
                {"put", "--sync", "--transfers", "1", temp.Path("theirs.bin"), "/"}, said);
    QVERIFY(cli.pid > 0);
    // The command line runs the account's workers (and can be followed) before the window
    // opens it.
    AccountInfo account;
    QVERIFY(CatalogStore(0).GetAccountByUser(user, account));
    QTRY_VERIFY_WITH_TIMEOUT(PathExists(SyncEngine::SocketPath(ProgramHome::Current(), account.id)),
                             30000);
    QString told;
    AnswerNextBox(QMessageBox::Ok, &told);
    MainWindow window(nullptr, false);
    window.show();
    QTRY_COMPARE(told, QString("另一个程序正在同步此账户：它结束后，本窗口接着传输文件"));
    auto* status = window.findChild<QLabel*>("statusLine");
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("另一个程序正在传输此账户的文件"), 30000);
    uint64_t seen = 0;
    bool shown = false;  // the macro asks once more at the end
    QTRY_VERIFY2_WITH_TIMEOUT((shown = shown || !window.progress().PartsSince(seen, seen).empty()),
                              ReadWholeFile(said).c_str(), 60000);
    QVERIFY2(cli.Wait(120000) == 0, ReadWholeFile(said).c_str());
    const Disk::Handle engine = window.EngineFor(user);
    QTRY_VERIFY_WITH_TIMEOUT(engine->has_workers(), 10000);
    const std::vector<FinishedTransfer> finished = window.progress().Finished();
    QVERIFY(std::any_of(finished.begin(), finished.end(),
                        [](const FinishedTransfer& f) { return f.path == "/theirs.bin" && f.ok; }));
    WriteWholeFile(temp.Path("mine.txt"), "the window's own");
    QVERIFY(UploadFromWindow(window, temp.Path("mine.txt")));
    QTRY_VERIFY2_WITH_TIMEOUT(engine->IsFilePublished("\\mine.txt"),
                              NetErrorEnglish(engine->connection_error()), 60000);
  }

  // 作为文件夹打开 mounts the disk as ~/Velquor: a file written there is stored and listed.
  void OpenAsFolderTakesFilesWrittenThere() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) QSKIP("no /dev/fuse here");
    DovecotServer server;
    std::string error;
    QVERIFY2(server.Load(error), error.c_str());
    TempHome temp;
    const std::string user = DovecotServer::User(131);
    AccountInfo account{
        0,  user, DovecotServer::kPassword, "localhost", server.plain_port, 0, 1, 0, "password", "",
        "", ""};
    QVERIFY(CatalogStore(0).AddAccount(account));
    MainWindow window(nullptr, false);
    window.show();
    const Disk::Handle engine = window.EngineFor(user);
    QTRY_VERIFY_WITH_TIMEOUT(engine->IsIdle(), 60000);
    window.findChild<QPushButton*>("mountButton")->click();
    const std::string folder = MainWindow::MountFolder();
    struct stat mounted {
    }, home{};
    QCOMPARE(stat(folder.c_str(), &mounted), 0);
    QCOMPARE(stat((folder + "/..").c_str(), &home), 0);
    QVERIFY(mounted.st_dev != home.st_dev);
    WriteWholeFile(folder + "/through.txt", "through the folder");
    auto* list = window.findChild<QTreeWidget*>("fileList");
    QTRY_VERIFY_WITH_TIMEOUT(!list->findItems("through.txt", Qt::MatchExactly).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(engine->IsFilePublished("\\through.txt"), 60000);
    QCOMPARE(ReadWholeFile(folder + "/through.txt"), std::string("through the folder"));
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
