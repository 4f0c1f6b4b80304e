// The main window on the offscreen platform, with a real catalog and real engines.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/DisplayText.h"
#include "app/LocalName.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "engine/WorkerLock.h"
#include "support/CatalogProbe.h"
#include "support/TempHome.h"
#include "ui/MainWindow.h"
#include "ui/ModalAnswer.h"
#include "ui/RunningTransfersPage.h"
#include "ui/TransferWindow.h"

namespace {

// The order is the one on screen, so comparing against this checks the list's sorting as well as
// its contents.
QStringList Names(QTreeWidget* list) {
  QStringList names;
  for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(0);
  return names;
}

}  // namespace

// Qt Test runs `init` before and `cleanup` after each of the private slots, so a test starts with
// a new home, two accounts and an open window. The helpers stand in an ordinary private section,
// which keeps them from being run as tests.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Declared before the window, so that it is also destroyed after it.
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<MainWindow> window_;
  // Belongs to `window_`; after a `window_.reset()` it must not be used until `Open` has looked it
  // up again.
  QTreeWidget* list_ = nullptr;

  // Nothing is expected to listen on port 1 of the loopback address, so connections are refused at
  // once and queued files keep waiting instead of leaving. A failing QVERIFY in a helper returns
  // from the helper only; the test that called it goes on, though it is marked failed.
  void AddAccount(const std::string& user) {
    AccountInfo account{0, user, "pw", "127.0.0.1", 1, 0, 1, 0, "password", "", "", ""};
    QVERIFY(CatalogStore(0).AddAccount(account));
  }
  // Tests that change the catalog behind the window's back first reset `window_` and then call
  // this, so that the new window starts from the changed catalog.
  void Open() {
    window_ = std::make_unique<MainWindow>(nullptr, false);
    window_->show();
    list_ = window_->findChild<QTreeWidget*>("fileList");
  }
  // Plays the command thread on the test's own thread: it serves until the queue is empty,
  // including commands queued meanwhile. The refill at the end lets a test read the list right
  // after, without waiting for the window's own refresh.
  void ServeQueued() {
    while (auto command = window_->commands().Take(0)) window_->ServeCommand(*command);
    window_->Refill();
  }
  // Looked up on each call because an account change replaces the engine; a reference kept across
  // such a change would be stale. It needs a current account that has an engine.
  DiskEngine& Engine() { return *window_->EngineFor(window_->current_account()); }
  // A name that is not in the list leaves nothing selected and does not fail the test here.
  void Select(const QString& name) {
    list_->clearSelection();
    for (QTreeWidgetItem* item : list_->findItems(name, Qt::MatchExactly)) item->setSelected(true);
  }
  std::string Local(const std::string& relative) { return home_->Path(relative); }

 private slots:
  void init() {
    home_ = std::make_unique<TempHome>();
    SetDownloadFolder(home_->Path("downloads"));
    AddAccount("b@example.com");
    AddAccount("a@example.com");
    Open();
  }
  // The window goes first: its engines work with files in the home that the next line removes.
  void cleanup() {
    window_.reset();
    home_.reset();
  }

  // Another process (a command-line sync) runs the transfers of the account: the window says so
  // once, still shows and changes the disk, and runs the transfers itself once that process
  // let go, without a restart.
  void AccountBusyElsewhere() {
    // The window from `init` already runs the transfers of its account, so it has to let go of the
    // worker lock before the test can take it.
    window_.reset();
    WorkerLock held[2];
    // 1 and 2 are the ids of the two accounts `init` added. Both are locked, so the test does not
    // depend on which of them the window opens; id 1 uses `held[0]`, id 2 `held[1]`.
    for (int id : {1, 2})
      QVERIFY(held[id - 1].Acquire(SyncEngine::WorkerLockPath(ProgramHome::Current(), id)));
    QString text;
    // Prepared before the window opens, because a modal box holds its caller until somebody
    // answers it.
    AnswerNextBox(QMessageBox::Ok, &text);
    Open();
    QTRY_COMPARE(text, QString("另一个程序正在同步此账户：它结束后，本窗口接着传输文件"));
    // Changing the disk's folders needs no workers, so this works while the lock is held
    // elsewhere.
    QVERIFY(Engine().AddFolder("\\made here"));
    window_->Refill();
    QVERIFY(Names(list_).contains("made here"));
    QVERIFY(!Engine().has_workers());
    auto* status = window_->findChild<QLabel*>("statusLine");
    QTRY_VERIFY(status->text().startsWith("另一个程序正在传输此账户的文件"));
    QCOMPARE(MainWindow::WaitReason(Engine()), std::string("另一个程序正在传输此账户的文件"));
    for (WorkerLock& lock : held) lock.Release();
    // Nothing tells the window that the lock is free; the engine has to find out by itself, hence
    // the wait.
    QTRY_VERIFY_WITH_TIMEOUT(Engine().has_workers(), 5000);
    QVERIFY(!status->text().startsWith("另一个程序"));
  }

  // The status line says why nothing moves: the server cannot be reached, or it refused the
  // password (until the password is changed, which restarts the account's engine).
  void StatusLineNamesTheConnectionProblem() {
    auto* status = window_->findChild<QLabel*>("statusLine");
    QVERIFY(status != nullptr);
    // The line can name the refusal only after the engine's first attempt to connect has failed.
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains(NetErrorChinese(NetError::kRefused)), 5000);
    const std::string user = window_->current_account();
    window_.reset();
    AccountInfo account;
    QVERIFY(CatalogStore(0).GetAccountByUser(user, account));
    // Marks the password as refused in the catalog, in place of a server that refuses it. The
    // window is closed meanwhile, so the next engine finds the mark when it starts.
    QVERIFY(CatalogStore(0).SetAccountState(AccountStore::kAuthFailed, account.id, 1));
    Open();
    status = window_->findChild<QLabel*>("statusLine");
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("拒绝了密码"), 5000);
    DiskEngine* refused = &Engine();
    QVERIFY(refused->auth_failed());
    // Saving the account is what lifts the refusal, even though `account` still holds the old
    // password.
    QVERIFY(CatalogStore(0).UpdateAccount(account));
    // There may be no engine for a moment while it is replaced, so the handle is checked before
    // `Engine()` dereferences it.
    QTRY_VERIFY_WITH_TIMEOUT(window_->EngineFor(user) != nullptr && !Engine().auth_failed(), 5000);
    // A catalog that cannot be read is said to be so, not taken for one without accounts.
    window_.reset();
    WriteWholeFile(ProgramHome::Current().CatalogPath(), std::string(8192, 'x'));
    Open();
    status = window_->findChild<QLabel*>("statusLine");
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("无法读取数据库"), 5000);
  }

  // Sizes are cut down to whole KB, but a file with content shows at least 1 KB: 1536 bytes are
  // 1.5 KB and give "1 KB", 5000000 bytes are 4882.8 KB and give "4,882 KB", and a single byte
  // gives "1 KB". Only 0 is shown in bytes.
  void SizeAndTimeTexts() {
    const std::pair<int64_t, const char*> sizes[] = {
        {0, "0 B"},
        {1, "1 KB"},
        {1023, "1 KB"},
        {1536, "1 KB"},
        {999 * 1024, "999 KB"},
        {1048576, "1,024 KB"},
        {5000000, "4,882 KB"},
        {int64_t(2047) * 1048576 * 1024, "2,146,435,072 KB"}};
    for (const auto& [bytes, text] : sizes) QCOMPARE(QString::fromStdString(SizeText(bytes)), text);
    // The expected text is in UTC while times are shown in the local zone, so the zone is fixed
    // first; `tzset` makes the C library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    QCOMPARE(QString::fromStdString(TimeText(1369731907)), QString("2013-05-28 09:05:07"));
    // A folder has no size of its own; an empty file is 0 B.
    QVERIFY(Engine().AddFolder("\\folder"));
    WriteWholeFile(Local("empty.txt"), "");
    QVERIFY(window_->QueueUpload(Local("empty.txt")));
    ServeQueued();
    window_->Refill();
    QTRY_COMPARE(list_->topLevelItemCount(), 2);
    // Column 2 holds the size and column 1 the time.
    QCOMPARE(list_->findItems("folder", Qt::MatchExactly).front()->text(2), QString());
    QCOMPARE(list_->findItems("empty.txt", Qt::MatchExactly).front()->text(2), QString("0 B"));
  }

  // A stored file of 5 GiB lists with its whole size and its time.
  void FileOverFourGibibytesIsListed() {
    // The rows are written straight into the catalog, so no file of that size has to exist.
    const int account = Engine().account().id;
    CatalogStore store(account);
    const int id = 1 << 25;
    CatalogProbe::NameFile(account, FileNameInfo{"disk.img", id, kRootFolderId});
    // 5 GiB are 5120 MB: two parts of 2047 MB and a last one of 1026 MB. Each part size fits a
    // signed 32-bit number while the total does not. The `int64_t` operands keep the products from
    // overflowing.
    const int64_t total = int64_t{5} << 30, part_size = int64_t{2047} * kBytesPerMb;
    // One second more than a signed 32-bit time can hold. Cut to 32 bits it would turn negative
    // and show a date in 1901, which the last check of this test rules out.
    const int64_t when = int64_t{1} << 31;  // after 2038-01-19
    for (int part = 1; part <= 3; ++part) {
      FileInfo row;
      row.name = "disk.img";
      row.file_id = id;
      row.part = part;
      row.total_part = 3;
      row.size = part < 3 ? part_size : total - 2 * part_size;
      row.total_size = total;
      row.time = when;
      row.md5 = "90150983cd24fb0d6963f7d28e17f72";
      row.uid = std::to_string(part);
      QVERIFY(store.AddFile(row, false));
    }
    // The rows went into the catalog past the engine, so its tree has to be read again before the
    // list can show them.
    QVERIFY(Engine().RefreshTree());
    window_->Refill();
    QTRY_COMPARE(Names(list_), QStringList{"disk.img"});
    // 5 * 1024 * 1024 KB.
    QCOMPARE(list_->topLevelItem(0)->text(2), QString("5,242,880 KB"));
    QCOMPARE(list_->topLevelItem(0)->text(1), QString::fromStdString(TimeText(when)));
    QVERIFY(!list_->topLevelItem(0)->text(1).startsWith("1901"));
  }

  // An engine is made when its account is first chosen and kept afterwards: one after opening, two
  // after choosing the second account, and still two after going back to the first.
  void AccountSelectorMakesOneEnginePerAccount() {
    auto* accounts = window_->findChild<QComboBox*>("accountSelector");
    QCOMPARE(accounts->count(), 2);
    QCOMPARE(accounts->itemText(0), QString("a@example.com"));
    QCOMPARE(window_->EngineCount(), size_t(1));
    QVERIFY(Engine().running());
    accounts->setCurrentIndex(1);
    window_->ChooseAccount();
    QCOMPARE(window_->EngineCount(), size_t(2));
    accounts->setCurrentIndex(0);
    window_->ChooseAccount();
    QCOMPARE(window_->EngineCount(), size_t(2));
  }

  // The path box shows forward slashes below "Velquor", while the remote folder uses backslashes
  // and ends with one. Going up from the root stays at the root.
  void NavigationByDoubleClickAndGoUp() {
    QVERIFY(Engine().AddFolder("\\photos"));
    QVERIFY(Engine().AddFolder("\\photos\\2013"));
    window_->Refill();
    QCOMPARE(Names(list_), QStringList{"photos"});
    Select("photos");
    // Sends the list's own signal in place of a real double click, so no mouse position has to be
    // worked out.
    emit list_->itemDoubleClicked(list_->selectedItems().front(), 0);
    QCOMPARE(window_->findChild<QLineEdit*>("pathBox")->text(), QString("Velquor/photos"));
    QCOMPARE(window_->RemoteFolder(), std::string("\\photos\\"));
    QCOMPARE(Names(list_), QStringList{"2013"});
    window_->findChild<QPushButton*>("upButton")->click();
    QCOMPARE(window_->RemoteFolder(), std::string("\\"));
    window_->findChild<QPushButton*>("upButton")->click();
    QCOMPARE(window_->findChild<QLineEdit*>("pathBox")->text(), QString("Velquor"));
  }

  // One command is queued for each dropped item, not for each file: `a.txt` and `dir` make two,
  // and the file below `dir/sub` is found when the folder's command is served.
  void DropAndPasteQueueOneCommandEach() {
    WriteWholeFile(Local("a.txt"), "alpha");
    std::filesystem::create_directories(Local("dir/sub"));
    WriteWholeFile(Local("dir/sub/b.txt"), "beta");
    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(Local("a.txt"))),
                     QUrl::fromLocalFile(QString::fromStdString(Local("dir")))});
    // A drop follows an accepted drag, so the enter event is sent and checked first. `sendEvent`
    // takes no ownership, so both events and their data can live on the stack.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
    QCOMPARE(window_->commands().Size(), size_t(2));
    ServeQueued();
    QCOMPARE(Names(list_), (QStringList{"a.txt", "dir"}));

    WriteWholeFile(Local("c.txt"), "gamma");
    // Not deleted here: the clipboard takes ownership in `setMimeData`.
    auto* copied = new QMimeData;
    // The form in which GNOME's file manager copies files: the action on the first line, then one
    // file URL per line.
    copied->setData("x-special/gnome-copied-files",
                    QByteArray("copy\nfile://") + QByteArray::fromStdString(Local("c.txt")));
    QApplication::clipboard()->setMimeData(copied);
    window_->Paste();
    QCOMPARE(window_->commands().Size(), size_t(1));
    ServeQueued();
    QCOMPARE(Names(list_), (QStringList{"a.txt", "c.txt", "dir"}));
    QVERIFY(Engine().ItemExists("\\dir\\sub\\b.txt"));
  }

  void DuplicateAndUnreadableItemsAreRefused() {
    WriteWholeFile(Local("a.txt"), "alpha");
    QVERIFY(window_->QueueUpload(Local("a.txt")));
    ServeQueued();
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    // A missing file is refused when it is queued, not when the command is served. The queue was
    // emptied by `ServeQueued` above, so its size of 0 below shows that nothing was added.
    QVERIFY(!window_->QueueUpload(Local("missing.txt")));
    QVERIFY(shown.contains("missing.txt"));
    QCOMPARE(window_->commands().Size(), size_t(0));
    // A name the disk cannot hold as it is goes with look-alikes.
    WriteWholeFile(Local("a|b.txt"), "bar");
    QVERIFY(window_->QueueUpload(Local("a|b.txt")));
    QCOMPARE(window_->commands().Size(), size_t(1));
  }

  // The question names a single item but only counts several. Yes queues one command per selected
  // item, so two folders make two commands, and they leave the list once those are served.
  void DeleteAsksAndQueuesNothingOnNo() {
    QVERIFY(Engine().AddFolder("\\one"));
    QVERIFY(Engine().AddFolder("\\two"));
    window_->Refill();
    Select("one");
    QString question;
    AnswerNextBox(QMessageBox::No, &question);
    window_->Delete();
    QCOMPARE(question, QString("你确认要删除 \"one\" 吗?"));
    QCOMPARE(window_->commands().Size(), size_t(0));
    list_->selectAll();
    AnswerNextBox(QMessageBox::Yes, &question);
    window_->Delete();
    QCOMPARE(question, QString("你确认要删除这 2 项吗?"));
    QCOMPARE(window_->commands().Size(), size_t(2));
    ServeQueued();
    QCOMPARE(list_->topLevelItemCount(), 0);
  }

  // A first start without an account opens the account dialog instead of an empty window;
  // closed, it leaves the window as it was, and a command that needs an account offers it
  // again.
  void FirstStartOffersToAddAnAccount() {
    window_.reset();
    for (int id : {1, 2}) QVERIFY(CatalogStore(0).DelAccount(id));
    Open();
    QString title;
    // Set before the call, since the account dialog is modal and `OfferFirstAccount` would not
    // return while it is open.
    RejectNextDialog(&title);
    window_->OfferFirstAccount();
    QCOMPARE(title, QString("账户信息"));
    QVERIFY(window_->current_account().empty());
    // Cleared so that the last check cannot pass on the first dialog's title.
    title.clear();
    RejectNextDialog(&title);
    window_->NewFolder();
    QCOMPARE(title, QString("账户信息"));
  }

  // Names show as their user wrote them, while the disk keeps its look-alikes; a rename
  // stores the typed name the same way.
  void NamesShowAsWritten() {
    // The engine takes names in their disk form, so the test converts the name itself, as the
    // window does for a typed one.
    QVERIFY(Engine().AddFolder("\\" + LocalName::ToDisk("a|b")));
    window_->Refill();
    QVERIFY(Names(list_).contains("a|b"));
    // Setting an item's text signals a change just as the end of an in-place edit does, so this
    // runs the window's rename.
    list_->findItems("a|b", Qt::MatchExactly).front()->setText(0, "c|d");
    QVERIFY(Engine().FolderExists("\\" + LocalName::ToDisk("c|d")));
    QVERIFY(Names(list_).contains("c|d"));
    Select("c|d");
    QString question;
    AnswerNextBox(QMessageBox::No, &question);
    window_->Delete();
    QCOMPARE(question, QString("你确认要删除 \"c|d\" 吗?"));
  }

  void RenamePutsTheOldNameBackOnFailure() {
    QVERIFY(Engine().AddFolder("\\old"));
    QVERIFY(Engine().AddFolder("\\taken"));
    window_->Refill();
    QTreeWidgetItem* item = list_->findItems("old", Qt::MatchExactly).front();
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    item->setText(0, "taken");  // as the end of an in-place edit does
    // The engine refused because the folder exists, so the row must not go on showing a name the
    // disk does not have. The same item is renamed again below, so a failed rename must also leave
    // the row itself in place.
    QCOMPARE(item->text(0), QString("old"));
    QCOMPARE(shown, QString("目标文件夹已经存在，不能重复添加"));
    item->setText(0, "fresh");
    QCOMPARE(item->text(0), QString("fresh"));
    QVERIFY(Engine().FolderExists("\\fresh"));
  }

  // F2 opens the name for editing, Enter keeps the new name and Escape the old one; Enter on
  // the list opens the folder; the path box goes where its typed path leads.
  void KeysRenameAndNavigate() {
    QVERIFY(Engine().AddFolder("\\old"));
    QVERIFY(Engine().AddFolder("\\old\\奇怪 名字"));
    window_->Refill();
    window_->show();
    // Key events and focus need a window that is really shown.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // The list gets the focus first because the path box is a line edit too: once the list has it,
    // a focused line edit can only be the rename editor opened by F2. Selecting all makes the
    // typed name replace the old one.
    auto rename_to = [&](const QString& name, Qt::Key end) {
      list_->setFocus();
      QTest::keyClick(list_, Qt::Key_F2);
      QTRY_VERIFY(qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr);
      auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
      editor->selectAll();
      QTest::keyClicks(editor, name);
      QTest::keyClick(editor, end);
    };
    Select("old");
    rename_to("new", Qt::Key_Return);
    QTRY_VERIFY(Engine().FolderExists("\\new"));
    QCOMPARE(Names(list_), QStringList{"new"});
    Select("new");
    // Escape must drop the typed text without renaming anything on the disk.
    rename_to("never", Qt::Key_Escape);
    QCOMPARE(Names(list_), QStringList{"new"});
    QVERIFY(!Engine().FolderExists("\\never"));

    Select("new");
    list_->setFocus();
    QTest::keyClick(list_, Qt::Key_Return);
    auto* path = window_->findChild<QLineEdit*>("pathBox");
    QCOMPARE(path->text(), QString("Velquor/new"));
    QCOMPARE(Names(list_), QStringList{"奇怪 名字"});
    path->setFocus();
    path->selectAll();
    // A lone slash leads to the root, with or without the "Velquor" prefix that the box itself
    // shows.
    QTest::keyClicks(path, "/");
    QTest::keyClick(path, Qt::Key_Return);
    QCOMPARE(window_->RemoteFolder(), std::string("\\"));
    path->selectAll();
    path->insert("Velquor/new/奇怪 名字");  // typed through an input method
    QTest::keyClick(path, Qt::Key_Return);
    QCOMPARE(window_->RemoteFolder(), std::string("\\new\\奇怪 名字\\"));
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    path->selectAll();
    QTest::keyClicks(path, "/nowhere");
    QTest::keyClick(path, Qt::Key_Return);
    QVERIFY(shown.contains("/nowhere"));
    // After a path that leads nowhere the box shows the current folder again, so the text always
    // matches the list.
    QCOMPARE(path->text(), QString("Velquor/new/奇怪 名字"));
    window_->hide();
  }

  // An upload onto names the disk has asks: replace (the old file goes to the trash), skip or
  // keep both; "for all" answers the rest of that upload; a folder onto a folder merges.
  void NameClashesAreAsked() {
    std::filesystem::create_directories(Local("dir"));
    WriteWholeFile(Local("dir/x.txt"), "x1");
    WriteWholeFile(Local("dir/y.txt"), "y1");
    QVERIFY(window_->QueueUpload(Local("dir")));
    ServeQueued();
    // Another folder of the same name (the first one's files still wait for their upload).
    std::filesystem::create_directories(Local("other/dir"));
    WriteWholeFile(Local("other/dir/x.txt"), "x two");
    WriteWholeFile(Local("other/dir/y.txt"), "y two");
    WriteWholeFile(Local("other/dir/z.txt"), "z");
    // -1 for an item that does not exist, which matches none of the expected sizes.
    auto size_of = [&](const std::string& path) {
      FileEntry entry;
      return Engine().GetItem(path, entry) ? entry.size : -1;
    };
    struct Case {
      const char* choice;
      bool for_all;
      // How many questions the whole upload may ask, counted over queueing and serving.
      int asked;
      std::vector<std::pair<std::string, int64_t>> sizes;
    };
    // The cases build on one another, so their order matters. The disk starts with x and y of 2
    // bytes; the new x and y have 5 and z has 1. Skipping for all asks once, about x, and stores
    // z, which clashes with nothing. Keeping both then asks three times, as z exists by now.
    // Replacing for all asks once and gives x and y their 5 bytes.
    const Case cases[] = {
        {"跳过", true, 1, {{"\\dir\\x.txt", 2}, {"\\dir\\y.txt", 2}, {"\\dir\\z.txt", 1}}},
        {"保留两者", false, 3, {{"\\dir\\x (2).txt", 5}, {"\\dir\\z (2).txt", 1}}},
        {"替换", true, 1, {{"\\dir\\x.txt", 5}, {"\\dir\\y.txt", 5}, {"\\dir\\z.txt", 1}}},
    };
    for (const Case& c : cases) {
      // Lives until the end of the round, so it can answer while the upload is queued and while it
      // is served.
      ChoiceAnswerer answer(c.choice, c.for_all);
      QVERIFY(window_->QueueUpload(Local("other/dir")));
      ServeQueued();
      QCOMPARE(answer.asked, c.asked);
      for (const auto& [path, size] : c.sizes) QCOMPARE(size_of(path), size);
    }
    QVERIFY2(!Engine().ItemExists("\\dir (2)"), "a folder onto a folder merges");
    // Replacing must not leave a further copy beside the "x (2).txt" of the round before.
    QVERIFY(!Engine().ItemExists("\\dir\\x (3).txt"));
  }

  // The transfer window stays open beside the main one (opened again, it is the same one) and
  // lists the queued files that wait, with their folders and why they wait while the server
  // cannot be reached, under the whole of each direction.
  void TransferWindowShowsWhatWaits() {
    std::filesystem::create_directories(Local("f"));
    WriteWholeFile(Local("f/a.txt"), "alpha");
    WriteWholeFile(Local("f/b.txt"), "beta!");
    QVERIFY(window_->QueueUpload(Local("f")));
    ServeQueued();
    window_->OpenTransfers();
    window_->OpenTransfers();
    QCOMPARE(window_->findChildren<TransferWindow*>().size(), qsizetype(1));
    auto* transfers = window_->findChild<TransferWindow*>();
    QVERIFY(transfers->isVisible());
    QVERIFY(!transfers->isModal());
    auto* page = transfers->findChild<RunningTransfersPage*>();
    QTRY_COMPARE(page->list()->topLevelItemCount(), 2);
    QStringList paths;
    for (int i = 0; i < 2; ++i) paths << page->list()->topLevelItem(i)->text(0);
    // The order of the rows is not part of this check.
    paths.sort();
    QCOMPARE(paths, (QStringList{"/f/a.txt", "/f/b.txt"}));
    // The reason can be shown only after an attempt to connect has failed, so this may take longer
    // than the rows themselves.
    QTRY_VERIFY_WITH_TIMEOUT(
        page->list()->topLevelItem(0)->text(2).startsWith("等待重试：无法连接邮箱"), 10000);
    // Two files of 5 bytes each. The amounts are exact here, whereas `SizeText` would give "1 KB"
    // for 10 bytes.
    QCOMPARE(page->overall()->text(), QString("上传：0/2 个文件，0 B/10 B"));
    transfers->close();
    // Closing destroys the window rather than hiding it, possibly only when the event loop runs
    // again.
    QTRY_VERIFY(window_->findChild<TransferWindow*>() == nullptr);
  }

  // A new folder gets a fixed first name without asking, so a second one in the same place
  // clashes. Its row must go again, leaving a single entry.
  void NewFolderIsRemovedWhenTheNameExists() {
    window_->NewFolder();
    QCOMPARE(Names(list_), QStringList{"新建文件夹"});
    QVERIFY(Engine().FolderExists("\\新建文件夹"));
    window_->Refill();
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    window_->NewFolder();
    QCOMPARE(shown, QString("目标文件夹已经存在，不能重复添加"));
    QCOMPARE(Names(list_), QStringList{"新建文件夹"});
  }

  void FolderDownloadMovesAnOlderCopyAside() {
    QVERIFY(Engine().AddFolder("\\a"));
    QVERIFY(Engine().AddFolder("\\a\\b"));
    // `AddFile` takes a file whose bytes already lie at its staging path, so the folder and the
    // file are made there first.
    std::filesystem::create_directories(Engine().StagingPathOf("\\a\\b"));
    WriteWholeFile(Engine().StagingPathOf("\\a\\b\\f.txt"), "file");
    QVERIFY(Engine().AddFile("\\a\\b\\f.txt"));
    std::filesystem::create_directories(Local("downloads/a/b"));
    WriteWholeFile(Local("downloads/a/b/old.txt"), "older");
    // The older local folder is renamed to `b_old` with its content before anything is fetched, so
    // old and new files never mix in one folder.
    window_->DownloadFolder("\\a\\b");
    QVERIFY(IsDirectory(Local("downloads/a/b_old")));
    QCOMPARE(ReadWholeFile(Local("downloads/a/b_old/old.txt")), std::string("older"));
    // The folder holds one file, so one download is queued, with its local folder and its remote
    // path.
    QCOMPARE(window_->folder_downloads().Size(), size_t(1));
    auto item = window_->folder_downloads().Take(0);
    QCOMPARE(item->local_folder, Local("downloads/a/b"));
    QCOMPARE(item->remote_path, std::string("\\a\\b\\f.txt"));
    window_->ServeFolderDownload(*item);
    QVERIFY(IsDirectory(Local("downloads/a/b")));
  }

  // The path is unchanged, so Enter has nowhere to go, and Escape must not close the main window
  // as it would a dialog.
  void EnterAndEscapeAreDiscarded() {
    auto* path = window_->findChild<QLineEdit*>("pathBox");
    QTest::keyClick(path, Qt::Key_Return);
    QTest::keyClick(list_, Qt::Key_Escape);
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    QVERIFY(window_->isVisible());
  }

  // The list changes in place: an item added elsewhere appears, the selection and an open
  // rename editor stay, and a resize refills nothing.
  void RefreshKeepsSelectionAndEditor() {
    QVERIFY(Engine().AddFolder("\\b-folder"));
    QVERIFY(Engine().AddFolder("\\d-folder"));
    // Waits for the list to follow the disk by itself; calling `Refill` here would hide a missing
    // refresh.
    QTRY_COMPARE(Names(list_), (QStringList{"b-folder", "d-folder"}));
    QTreeWidgetItem* editing = list_->findItems("d-folder", Qt::MatchExactly).front();
    Select("b-folder");
    list_->editItem(editing, 0);
    // A `QPointer` turns null when the editor is destroyed, so the later checks notice a closed
    // editor without touching freed memory.
    QPointer<QLineEdit> editor = list_->viewport()->findChild<QLineEdit*>();
    QVERIFY(editor != nullptr && editor->isVisible());
    QVERIFY(Engine().AddFolder("\\a-new"));
    QVERIFY(Engine().AddFolder("\\c-new"));
    // The new names sort before and between the old ones, so `d-folder` moves from row 1 to row 3
    // while its editor is open.
    QTRY_COMPARE(Names(list_), (QStringList{"a-new", "b-folder", "c-new", "d-folder"}));
    QVERIFY(editor != nullptr && editor->isVisible());
    // Compares the item itself, not its text: a list that was cleared and filled again would show
    // the same names with other items, and lose selection and editor.
    QCOMPARE(list_->findItems("d-folder", Qt::MatchExactly).front(), editing);
    QVERIFY(list_->findItems("b-folder", Qt::MatchExactly).front()->isSelected());
    window_->resize(700, 500);
    QVERIFY(editor != nullptr && editor->isVisible());
    QTest::keyClick(window_.get(), Qt::Key_F5);
    QCOMPARE(list_->findItems("d-folder", Qt::MatchExactly).front(), editing);
  }

  // The account changes while the command thread uploads a folder through its engine: the
  // command keeps the engine it began with to its end, and every file it queued is on the
  // account's next engine's disk.
  void AccountChangesWhileAnUploadRuns() {
    std::filesystem::create_directories(Local("many"));
    // Enough files for the upload to still be running while the account changes below.
    for (int i = 0; i < 150; ++i)
      WriteWholeFile(Local("many/f" + std::to_string(i) + ".txt"), std::to_string(i));
    QVERIFY(window_->QueueUpload(Local("many")));
    auto command = window_->commands().Take(0);
    QVERIFY(command.has_value());
    // Written by the serving thread and read by the loop below, hence atomic.
    std::atomic<bool> served{false};
    std::thread serving([&] {
      window_->ServeCommand(*command);
      served = true;
    });
    AccountInfo account;
    QVERIFY(CatalogStore(0).GetAccountByUser(window_->current_account(), account));
    for (int round = 0; !served; ++round) {
      // A new password each round, so that `FollowAccounts` finds a change every time instead of
      // leaving the engine alone.
      account.pwd = "changed " + std::to_string(round);
      QVERIFY(CatalogStore(0).UpdateAccount(account));
      window_->FollowAccounts();
      window_->Tick();
      // Keeps the window's own events going, as its event loop would while the command thread
      // works.
      QApplication::processEvents();
    }
    serving.join();
    window_->Tick();
    // `Engine()` is looked up again here, so this asks the engine in place after the last change,
    // not the one the upload began with.
    for (int i = 0; i < 150; ++i)
      QVERIFY(Engine().ItemExists("\\many\\f" + std::to_string(i) + ".txt"));
  }

  // A changed password or server reaches the account's engine: it starts anew with it.
  void AccountChangesRestartTheEngine() {
    // Kept by name because the account itself is deleted further down.
    const std::string user = window_->current_account();
    const Disk::Handle unchanged = window_->EngineFor(user);
    window_->FollowAccounts();
    QCOMPARE(window_->EngineFor(user), unchanged);  // nothing changed: the engine goes on
    AccountInfo account;
    QVERIFY(CatalogStore(0).GetAccountByUser(user, account));
    account.pwd = "changed";
    QVERIFY(CatalogStore(0).UpdateAccount(account));
    window_->FollowAccounts();
    QVERIFY(window_->EngineFor(user) != nullptr);
    QCOMPARE(window_->EngineFor(user)->account().pwd, std::string("changed"));
    // An account that is gone has no engine: the handle is null rather than that of a stopped
    // engine.
    QVERIFY(CatalogStore(0).DelAccount(account.id));
    window_->FollowAccounts();
    QVERIFY(window_->EngineFor(user) == nullptr);
  }
};

int main(int argc, char** argv) {
  // Gives the process a home of its own before the first `init` and after the last `cleanup`, and
  // outlives the application object.
  TempHome process_home;
  // Must be set before the application object is made, which is when Qt chooses its platform; no
  // display is needed then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  MainWindowTest test;
  // Hands the arguments on, so that single tests can be named on the command line; the result is 0
  // only when no test failed.
  return QTest::qExec(&test, argc, argv);
}

#include "MainWindowTest.moc"
