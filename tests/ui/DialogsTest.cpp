// The account dialogs, the settings page, the transfer lists and the exit sequence, offscreen.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/DisplayText.h"
#include "app/LocalName.h"
#include "app/Paths.h"
#include "catalog/AccountStore.h"
#include "catalog/CatalogStore.h"
#include "engine/OAuthTokens.h"
#include "engine/SyncEngine.h"
#include "mail/HttpClient.h"
#include "mail/SaslSignIn.h"
#include "message/FolderTable.h"
#include "message/TextCodec.h"
#include "service/DiskEngine.h"
#include "service/TransferProgress.h"
#include "support/HttpTestServer.h"
#include "support/ScriptedServer.h"
#include "support/TempHome.h"
#include "ui/AccountDialog.h"
#include "ui/AccountsPage.h"
#include "ui/FinishedTransfersPage.h"
#include "ui/GeneralPage.h"
#include "ui/InstanceBeacon.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/ModalAnswer.h"
#include "ui/RunningTransfersPage.h"
#include "ui/SelectDialog.h"
#include "ui/SettingsDialog.h"
#include "ui/TrashDialog.h"

namespace {

// The push button of `parent` that reads `text`.
QPushButton* findButton(QWidget& parent, const QString& text) {
  // Searches all descendants, so a button inside a nested button box is found too. The text must
  // match in full, and the first match wins.
  for (QPushButton* button : parent.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  // Null tells the caller that no button reads exactly this text; the settings test checks for it
  // before it clicks.
  return nullptr;
}

}  // namespace

// Qt Test runs the private slots one after another on a single object, with init() and cleanup()
// around each test. The tests work on real dialogs and pages: they find widgets by object name,
// call the page's own methods, and then read the result back from the widgets or from a newly
// opened CatalogStore. Nothing but home_ is carried in the object, so a test must store whatever
// accounts or settings it needs itself.
class DialogsTest : public QObject {
  Q_OBJECT

 private:
  // Held by pointer because a TempHome can be neither copied nor assigned: a new home for the next
  // test means a new object.
  std::unique_ptr<TempHome> home_;

 private slots:
  // Runs before each test function, so stores opened inside a test find the new folder and not the
  // one of the test before.
  void init() { home_ = std::make_unique<TempHome>(); }
  // Qt Test calls this after a failed test as well, since a failed QVERIFY only returns from the
  // test function. The folder therefore goes away either way.
  void cleanup() { home_.reset(); }

  // Leaving the address field derives the host as "imap." plus everything after the @, and a
  // malformed address is answered with a box.
  void AddressFillsTheHostOrIsRefused() {
    AccountDialog dialog(AccountInfo{});
    auto* address = dialog.findChild<QLineEdit*>("address");
    auto* host = dialog.findChild<QLineEdit*>("host");
    QCOMPARE(dialog.findChild<QLineEdit*>("port")->text(), QString("143"));
    QCOMPARE(dialog.findChild<QLineEdit*>("partSize")->text(), QString("10"));
    host->setText("typed.example.com");
    address->setText("me@mail.example.com");
    // Called directly, so the test does not depend on keyboard focus moving between fields.
    dialog.AddressLeft();
    QCOMPARE(host->text(), QString("imap.mail.example.com"));
    // Three ways to be malformed: nothing at all, nothing after the @, and no @.
    for (const char* bad : {"", "me@", "no-at-sign"}) {
      address->setText(bad);
      QString shown;
      // The answer has to be arranged before AddressLeft(), because a modal box holds up its
      // caller until somebody closes it.
      AnswerNextBox(QMessageBox::Ok, &shown);
      dialog.AddressLeft();
      QCOMPARE(shown, QString(AccountDialog::kBadAddress));
      // A refused address must not touch the host, so the value from the last good address is
      // still there after each round.
      QCOMPARE(host->text(), QString("imap.mail.example.com"));
    }
  }

  // A known provider's address fills its host, port and encryption and shows what it needs;
  // another address hides that again.
  void AProvidersAddressFillsItsSettingsAndHint() {
    AccountDialog dialog(AccountInfo{});
    auto* address = dialog.findChild<QLineEdit*>("address");
    auto* hint = dialog.findChild<QLabel*>("hint");
    address->setText("someone@163.com");
    dialog.AddressLeft();
    QCOMPARE(dialog.findChild<QLineEdit*>("host")->text(), QString("imap.163.com"));
    // The port moves from the default 143 to 993 together with the encryption box; the two have to
    // agree or the connection would fail.
    QCOMPARE(dialog.findChild<QLineEdit*>("port")->text(), QString("993"));
    QVERIFY(dialog.findChild<QCheckBox*>("tls")->isChecked());
    QVERIFY(!hint->isHidden());
    QVERIFY(hint->text().contains("授权码"));
    // The longest hint is shown whole: the dialog grows with it.
    address->setText("someone@gmail.com");
    dialog.AddressLeft();
    dialog.show();
    // Sizes are settled by the layout only once the window is shown, so the geometry checks below
    // must wait for this.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // heightForWidth() is the height the wrapped text needs at the label's present width. A
    // smaller label would cut off its last lines.
    QVERIFY2(hint->height() >= hint->heightForWidth(hint->width()),
             qPrintable(
                 QString("%1 < %2").arg(hint->height()).arg(hint->heightForWidth(hint->width()))));
    // The label may be tall enough and still reach beyond the dialog's lower edge, so its position
    // is checked too.
    QVERIFY(hint->geometry().bottom() < dialog.height());
    // A domain without settings of its own falls back to the "imap." rule, and the hint of the
    // provider before it must not linger.
    address->setText("someone@example.org");
    dialog.AddressLeft();
    QCOMPARE(dialog.findChild<QLineEdit*>("host")->text(), QString("imap.example.org"));
    QVERIFY(hint->isHidden());
    // A provider that takes only OAuth2 turns the dialog to its sign-in in the browser; an
    // access token of the user's own needs its command.
    address->setText("someone@outlook.com");
    dialog.AddressLeft();
    auto* sign_in = dialog.findChild<QComboBox*>("signIn");
    // The entry's data names both the method and the provider; the part after the colon is the
    // provider, as "oauth:google" is in the sign-in test below.
    QCOMPARE(sign_in->currentData().toString(), QString("oauth:microsoft"));
    QVERIFY(!dialog.findChild<QLineEdit*>("password")->isEnabled());
    QVERIFY(!dialog.findChild<QLineEdit*>("tokenCommand")->isEnabled());
    // Entries are picked by their data and not by position or label, so reordering or rewording
    // the list does not break the test.
    sign_in->setCurrentIndex(sign_in->findData(QString("xoauth2")));
    QVERIFY(dialog.findChild<QLineEdit*>("tokenCommand")->isEnabled());
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    // With "xoauth2" chosen and the command left empty, Confirm() must refuse, name the missing
    // command and start no login test, which is why busy() stays false.
    QVERIFY(!dialog.Confirm());
    QVERIFY(shown.contains("访问令牌的命令"));
    QVERIFY(!dialog.busy());
    sign_in->setCurrentIndex(sign_in->findData(QString("password")));
    QVERIFY(dialog.findChild<QLineEdit*>("password")->isEnabled());
    QVERIFY(!dialog.findChild<QLineEdit*>("tokenCommand")->isEnabled());
    // A result built by hand tests the wording without a server. The text must carry both the
    // server's own answer and the advice that belongs to the address's provider.
    ServiceResult refused = ServiceResult::Unreached(NetError::kAuthFailed);
    refused.detail = "NO [AUTHENTICATIONFAILED] Invalid credentials";
    const QString text = AccountDialog::FailureText(refused, "someone@gmail.com");
    QVERIFY(text.contains("Invalid credentials"));
    QVERIFY(text.contains("应用专用密码"));
  }

  // The sign-in in the browser: the page opens, the provider's answer comes back to the dialog's
  // listener, and the account is saved with the grant once the server took its access token.
  // Without a client id the dialog says how to set one and saves nothing.
  void BrowserSignInSavesTheGrant() {
    // Plays the provider's token address. Tokens are given only for a request that has a PKCE
    // code_verifier and the code the browser brought back; otherwise the answer is invalid_grant.
    // A finished sign-in thus proves that both arrived here.
    HttpTestServer endpoint([](const HttpTestServer::Request& request) {
      if (request.form.count("code_verifier") == 0 || request.form.at("code") != "code-1")
        return HttpTestServer::Answer{400, R"({"error": "invalid_grant"})"};
      return HttpTestServer::Answer{
          200, R"({"access_token": "at-1", "refresh_token": "rt-1", "expires_in": 3600})"};
    });
    QVERIFY(endpoint.Start());
    const std::string user = "me@example.com";
    // The expected AUTHENTICATE line is built from "at-1", so signing in with another token, such
    // as the refresh token, shows up as a mismatch in Finish(). The NO to the select says that the
    // folder does not exist yet, which must not spoil the sign-in. DRAIN takes whatever the client
    // sends afterwards.
    ScriptedServer server(
        {"S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready",
         "C: A0001 AUTHENTICATE XOAUTH2 " +
             SaslSignIn::InitialResponse(SaslSignIn::Method::kXoauth2, user, "at-1", "", 0),
         "S: A0001 OK [CAPABILITY IMAP4rev1] in", "C: A0002 select velquor-enc",
         "S: A0002 NO [NONEXISTENT] none", "DRAIN 100"});
    // Both dialogs get the same input, so the stored client id is what makes the difference
    // between them. The password field must be off while the browser sign-in is chosen.
    auto fill = [&](AccountDialog& dialog) {
      dialog.findChild<QLineEdit*>("address")->setText(QString::fromStdString(user));
      dialog.findChild<QLineEdit*>("host")->setText("127.0.0.1");
      dialog.findChild<QLineEdit*>("port")->setText(QString::number(server.port()));
      auto* sign_in = dialog.findChild<QComboBox*>("signIn");
      sign_in->setCurrentIndex(sign_in->findData(QString("oauth:google")));
      QVERIFY(!dialog.findChild<QLineEdit*>("password")->isEnabled());
    };
    {
      AccountDialog dialog(AccountInfo{});
      fill(dialog);
      QString shown;
      AnswerNextBox(QMessageBox::Ok, &shown);
      // True here does not mean that an account was saved: the missing client id is still reported
      // in a box. The text is read only after busy() has turned false.
      QVERIFY(dialog.Confirm());
      QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy(), 5000);
      QVERIFY2(shown.contains("客户端 ID"), qPrintable(shown));
    }
    // Both provider addresses are replaced by ones on the local test server, so the exchange stays
    // on this machine. The keys are made per provider and field, and must name the provider chosen
    // in fill().
    AccountStore settings(0);
    for (const auto& [field, path] :
         {std::pair{"token_url", "/token"}, {"authorize_url", "/authorize"}})
      QVERIFY(
          settings.SetTextSetting(OAuthTokens::SettingKey("google", field), endpoint.Url(path)));
    // Stored only after the first dialog has ended, since that one needs the id to be absent.
    QVERIFY(settings.SetTextSetting(OAuthTokens::SettingKey("google", "client_id"), "our-app"));
    AccountDialog dialog(AccountInfo{});
    fill(dialog);
    std::thread browser;
    // Stands in for the user's browser. It takes the redirect address and the state out of the
    // page's query and sends them back with the code, as a provider does after consent.
    dialog.open_page = [&](const std::string& url) {
      const auto query = HttpClient::ParseForm(url.substr(url.find('?') + 1));
      // The answer is sent from a thread of its own so that open_page returns at once, as opening
      // a real browser does. The state must be returned unchanged, because OAuth2 uses it to tie
      // an answer to its request. Both values are copied into the thread, as query ends with this
      // call.
      browser = std::thread([redirect = query.at("redirect_uri"), state = query.at("state")] {
        HttpTestServer::BrowserGet(redirect, "?code=code-1&state=" + state);
      });
      return true;
    };
    dialog.show();
    QVERIFY(dialog.Confirm());
    // The wait keeps processing events, which the dialog needs in order to finish.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy(), 5000);
    browser.join();
    // An empty result means that the IMAP conversation ran as written, including the exact access
    // token.
    QCOMPARE(server.Finish(), std::string());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    std::vector<AccountInfo> accounts;
    QVERIFY(CatalogStore(0).GetAccount(accounts));
    QCOMPARE(accounts.size(), size_t(1));
    QCOMPARE(accounts[0].oauth, std::string("google"));
    // The refresh token is what is stored in pwd. The access token "at-1" was given for 3600
    // seconds only and would be useless later; oauth tells which provider the grant belongs to.
    QCOMPARE(accounts[0].pwd, std::string("rt-1"));
  }

  // The port cases sit just outside the range 1 to 65535, plus one that is no number; the part
  // size is tried at 0 and at 2048, which is too large. Nothing listens for this test, so a case
  // that got through would show as Confirm() returning true.
  void NumbersAreCheckedBeforeAnyConnection() {
    AccountDialog dialog(AccountInfo{});
    dialog.findChild<QLineEdit*>("address")->setText("me@example.com");
    dialog.findChild<QLineEdit*>("host")->setText("127.0.0.1");
    const std::pair<const char*, const char*> cases[] = {
        {"port", "0"}, {"port", "65536"}, {"port", "x"}, {"partSize", "0"}, {"partSize", "2048"}};
    for (const auto& [field, value] : cases) {
      // Both fields are made valid again before one of them is spoiled. Otherwise the bad port of
      // an earlier round would be reported in place of the part size under test.
      dialog.findChild<QLineEdit*>("port")->setText("143");
      dialog.findChild<QLineEdit*>("partSize")->setText("10");
      dialog.findChild<QLineEdit*>(field)->setText(value);
      QString shown;
      AnswerNextBox(QMessageBox::Ok, &shown);
      QVERIFY(!dialog.Confirm());
      // The message must name the field that is wrong; on failure the rejected value is printed.
      QVERIFY2(shown.contains(QString(field) == "port" ? "端口号" : "文件分割大小"), value);
    }
    std::vector<AccountInfo> accounts;
    QVERIFY(CatalogStore(0).GetAccount(accounts));
    QVERIFY(accounts.empty());
  }

  void ModifyAndDeleteNeedASelection() {
    AccountsPage page;
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    // Nothing is selected on a new page, so both actions must explain themselves in a box and
    // leave the accounts alone.
    page.Delete();
    QCOMPARE(shown, QString("请先选中条目再执行删除操作!"));
    AnswerNextBox(QMessageBox::Ok, &shown);
    page.Modify();
    QCOMPARE(shown, QString("请先选中条目再执行修改操作!"));
    AccountInfo account{
        0, "a@example.com", "pw", "imap.example.com", 993, 1, 10, 0, "password", "", "", ""};
    // Goes straight into the catalog, past the page, which is why Fill() has to be called before
    // the row can appear.
    QVERIFY(CatalogStore(0).AddAccount(account));
    page.Fill();
    auto* table = page.findChild<QTreeWidget*>("accountTable");
    QCOMPARE(table->topLevelItemCount(), 1);
    QCOMPARE(table->topLevelItem(0)->text(3), QString("TLS"));
    QCOMPARE(table->topLevelItem(0)->text(4), QString("10 MB"));
    // The column must be wide enough for the whole address in the table's own font, or the view
    // would shorten it.
    QVERIFY(table->columnWidth(0) >= table->fontMetrics().horizontalAdvance("a@example.com"));
    table->topLevelItem(0)->setSelected(true);
    // Delete() brings the table up to date itself: the row is gone without another Fill().
    page.Delete();
    QCOMPARE(table->topLevelItemCount(), 0);
  }

  // 回收站 lists what the base's trash holds; 还原 puts back what still has its parts and says
  // what it could not; 清空回收站 asks first, then the list is empty.
  void TrashDialogListsRestoresAndEmpties() {
    AccountInfo account{0, "a@example.com", "pw", "127.0.0.1", 1, 0, 1, 0, "password", "", "", ""};
    // Comes first because the account's own store below is opened with the id that account holds
    // after this call, while CatalogStore(0) is the one that lists the accounts.
    QVERIFY(CatalogStore(0).AddAccount(account));
    CatalogStore store(account.id);
    TreeSnapshot base;
    base.folders[kRootFolderId] = FolderInfo{"\\", kRootFolderId, 0, "\\", 0};
    base.marked = true;
    // Makes the mark of an item deleted just now from the top folder. Name, path and content are
    // kept in it, which is what a restore has to go by.
    auto tomb = [](const char* name, const char* content) {
      ItemMark mark;
      mark.stamp = Stamp{2, 1};
      mark.deleted = true;
      mark.deleted_at = std::time(nullptr);
      mark.parent = kRootFolderId;
      mark.name = name;
      mark.path = "\\";
      mark.content = content;
      return mark;
    };
    // "ab:3" fits the part indexed below, which carries "ab" and 3. For "cd:4" no part is indexed,
    // so gone.txt is listed but cannot come back.
    base.file_marks[7] = tomb("a.txt", "ab:3");
    base.file_marks[8] = tomb("gone.txt", "cd:4");
    // The base is written as the folder table's text, converted from its wire form, and returned
    // true for storing. This happens before the engine opens the account, so the dialog finds the
    // trash already there.
    QVERIFY(store.UpdateBase([&](std::string& body) {
      body = TextCodec::FromWire(FolderTable::BuildText(base));
      return true;
    }));
    // File id 7 ties this part to the mark base.file_marks[7]; it is numbered 1 of 1, so a.txt is
    // complete with it.
    IndexedMessage part;
    part.uid = "5";
    part.kind = kMessagePart;
    part.meta = FileInfo{"a.txt", 7, 0, 0, 1, 1, 3, 3, "", "", "ab", "5", "", 0, 1, "", "", 0, 0, ""};
    QVERIFY(store.IndexMessage(part));
    auto engine = std::make_shared<DiskEngine>();
    QVERIFY(engine->Open(account));
    TrashDialog dialog(engine);
    auto* list = dialog.findChild<QTreeWidget*>("trashList");
    QCOMPARE(list->topLevelItemCount(), 2);
    // The list shows paths with "/", while the base and the engine write the same folder as "\\".
    QCOMPARE(list->topLevelItem(0)->text(1), QString("/"));  // the top folder
    // Both rows are restored in one go, to show that one failure does not keep the other file from
    // coming back.
    for (int i = 0; i < 2; ++i) list->topLevelItem(i)->setSelected(true);
    QString shown;
    AnswerNextBox(QMessageBox::Ok, &shown);
    dialog.RestoreSelected();
    QVERIFY2(shown.contains("gone.txt"), shown.toStdString().c_str());
    // Success is checked in the engine and not only in the list, where a row could vanish without
    // the file being back.
    QVERIFY(engine->ItemExists("\\a.txt"));
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("gone.txt"));
    // Answering No must leave the remaining row; only the Yes further down empties the list.
    AnswerNextBox(QMessageBox::No);
    dialog.EmptyTrash();
    QCOMPARE(list->topLevelItemCount(), 1);
    AnswerNextBox(QMessageBox::Yes);
    dialog.EmptyTrash();
    QCOMPARE(list->topLevelItemCount(), 0);
  }

  void StartAtLogonWritesAndRemovesTheAutostartEntry() {
    GeneralPage page;
    auto* box = page.findChild<QCheckBox*>("autoRun");
    QVERIFY(!box->isChecked());
    // A click takes effect at once, with no separate save step: the setting and the desktop entry
    // are both written by the time it returns.
    box->click();
    const std::string entry = GeneralPage::AutostartPath().toStdString();
    QCOMPARE(CatalogStore(0).GetAutoRun(), 1);
    std::string text = ReadWholeFile(entry);
    // Comparing find() with 0 asks that the file begins with these lines in this order. The
    // opening quote after Exec= keeps a program path with spaces in one piece.
    QVERIFY(text.find("[Desktop Entry]\nType=Application\nName=Velquor\nExec=\"") == 0);
    QVERIFY(text.find("X-GNOME-Autostart-enabled=true") != std::string::npos);
    box->click();
    QCOMPARE(CatalogStore(0).GetAutoRun(), 0);
    // Turning the option off removes the file itself, so the desktop has no entry left to start.
    QVERIFY(!PathExists(entry));
    box->click();
    box->click();  // clearing twice changes nothing visible
    QVERIFY(!PathExists(entry));
  }

  void TransfersAndStagedCopyAreStored() {
    {
      // This page lives in a block of its own, so it is gone before the second one is built and
      // the values can reach that one only through the catalog.
      GeneralPage page;
      auto* transfers = page.findChild<QSpinBox*>("transfers");
      QCOMPARE(transfers->value(), 4);
      transfers->setValue(40);  // the box holds 1 to 8
      // The spin box limits 40 to 8 before it is stored. The default passed here is 0, so a
      // setting that was never written could not pass for 8.
      QCOMPARE(CatalogStore(0).GetIntSetting("transfers", 0), 8LL);
      transfers->setValue(2);
      QCOMPARE(CatalogStore(0).GetIntSetting("transfers", 0), 2LL);
      auto* copy = page.findChild<QCheckBox*>("stagedCopy");
      QVERIFY(!copy->isChecked());
      copy->click();
      QCOMPARE(CatalogStore(0).GetIntSetting("staged_copy", 0), 1LL);
    }
    // A new page must start from the stored values and not from its defaults of 4 and unchecked.
    GeneralPage again;
    QCOMPARE(again.findChild<QSpinBox*>("transfers")->value(), 2);
    QVERIFY(again.findChild<QCheckBox*>("stagedCopy")->isChecked());
  }

  // The main window's status line: a line per running part, downloads first, a part of a file
  // of several named with its place, the name as its user wrote it.
  void StatusLineNamesEachRunningPart() {
    // The clock stands still, so no time passes between the calls and both rates come out as 0k/s.
    TransferProgress progress([] { return 1000u; });
    QCOMPARE(RunningTransfersPage::StatusLine(progress), QString());
    // The upload starts first and yet must come second in the text. Its name goes in as written on
    // disk and must come out as "a|b.txt". It is part 2 of 3, so its place is named, while c.bin
    // as 1 of 1 gets none.
    progress.BeginUpload(LocalName::ToDisk("a|b.txt"), 60 * 1048576u, 0, "/a|b.txt", 2, 3);
    progress.AddUploaded(50 * 1048576u);
    progress.BeginDownload("c.bin", 0, 0, "/c.bin", 1, 1);
    // 50 of 60 MB is 83.3, shown as 83%. The download's size is still 0 and must give 0% and not a
    // division by zero.
    QCOMPARE(RunningTransfersPage::StatusLine(progress),
             QString("正在下载 c.bin, 0% 0k/s\n正在上传 a|b.txt(第2部分), 83% 0k/s"));
  }

  // Two parts of one file moving at once on two threads make one row: the file's bytes moved
  // are both parts' together, the rate their sum.
  void PartsMovingAtOnceShareTheirFilesRow() {
    uint32_t now = 0;
    TransferProgress progress([&] { return now; });
    RunningTransfersPage page(progress);
    std::mutex lock;
    std::promise<void> ticked;
    // Two threads wait for the same signal, which takes a shared future; a plain one can be waited
    // on by a single owner.
    std::shared_future<void> done = ticked.get_future().share();
    std::atomic<int> ready{0};
    // Both threads stay alive until the page has looked: a slot belongs to its thread.
    auto part = [&](int number, uint32_t sent) {
      {
        // The test's clock is a plain variable, so both threads change it under this lock. It also
        // keeps the steps of one part together, so that each part sees exactly one second pass
        // between its start and its bytes.
        std::lock_guard<std::mutex> guard(lock);
        // 2000 bytes to send stand for 1000 bytes of the file, so bytes sent count half towards
        // the file's progress.
        progress.BeginUpload("big.bin(第" + std::to_string(number) + "部分)", 2000, 1000,
                             "/big.bin");
        progress.SetFile(true, "a@example.com", 7, 4000, 0);
        now += 1000;
        progress.AddUploaded(sent);
      }
      // Raised only after the bytes are counted; the main thread looks at the page once both parts
      // have got this far.
      ++ready;
      done.wait();
      progress.EndUpload();
    };
    // The first part has sent 1000 of 2000, worth 500 bytes of the file; the second 1998 of 2000,
    // worth 999.
    std::thread first(part, 1, 1000), second(part, 2, 1998);
    while (ready < 2) std::this_thread::yield();
    page.Tick();
    // Must come before the joins: both threads wait for it, and joining them first would never
    // end.
    ticked.set_value();
    first.join();
    second.join();
    QTreeWidget* list = page.list();
    // Both parts name the same account, file id and path, so they must fold into one row.
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("/big.bin"));
    QCOMPARE(list->topLevelItem(0)->text(3), QString("37%"));  // (500 + 999) of 4000
  }

  void ChosenDownloadFolderIsStoredWithoutTrailingSeparator() {
    // Set before the page is built, as the page reads the current folder when it is made.
    SetDownloadFolder("/old/place");
    GeneralPage page;
    QCOMPARE(page.findChild<QLineEdit*>("downloadFolder")->text(), QString("/old/place"));
    // The trailing "/" must be gone in all three places checked below: the catalog, the folder in
    // use, and the field on the page.
    page.ApplyDownloadFolder(QString::fromStdString(home_->Path("new place/")));
    QCOMPARE(CatalogStore(0).GetDownPath(), home_->Path("new place"));
    QCOMPARE(DownloadFolder(), home_->Path("new place"));
    QCOMPARE(page.findChild<QLineEdit*>("downloadFolder")->text(),
             QString::fromStdString(home_->Path("new place")));
  }

  void TransferRowsKeepTheDownloadOnTop() {
    uint32_t now = 0;
    TransferProgress progress([&] { return now; });
    RunningTransfersPage page(progress);
    QTreeWidget* list = page.list();
    progress.BeginUpload("up.bin", 1000);
    progress.AddUploaded(500);
    // Rows change only on a Tick(), so each step of the test is followed by one before the list is
    // read.
    page.Tick();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(2), QString("正在上传"));
    QCOMPARE(list->topLevelItem(0)->text(3), QString("50%"));
    // The new download takes row 0 and pushes the upload, which was there first, down to row 1.
    progress.BeginDownload("down.bin", 2000);
    page.Tick();
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("down.bin"));
    QCOMPARE(list->topLevelItem(0)->text(2), QString("正在下载"));
    QCOMPARE(list->topLevelItem(1)->text(0), QString("up.bin"));
    // Ending a part without a RecordFinished() leaves its row in place for now.
    progress.EndUpload();
    progress.EndDownload();
    page.Tick();
    QCOMPARE(list->topLevelItem(1)->text(3), QString("50%"));  // a finished row keeps its values

    progress.RecordFinished(
        FinishedTransfer{"first.bin", 10, 1700000000, true, true, "", "/first.bin"});
    progress.RecordFinished(FinishedTransfer{"broken.bin", 20, 1700000001, false, false,
                                             "digest mismatch", "/broken.bin"});
    // What a merge did is said in the window's words, beside the item as its user named it.
    FinishedTransfer renamed{"/docs/a (冲突 2013-06-02).txt", 0, 1700000002, false, true, "", ""};
    // The note says what kind of thing happened and detail holds the new name; the page puts the
    // two together into the sentence checked below.
    renamed.note = MergeNote::kConflictRenamed;
    renamed.detail = "a (冲突 2013-06-02).txt";
    progress.RecordFinished(renamed);
    FinishedTransfersPage finished(progress);
    // The newest comes first, so the rows run against the order of recording: the renamed item,
    // the broken one, then first.bin.
    QCOMPARE(finished.list()->topLevelItemCount(), 3);
    QCOMPARE(finished.list()->topLevelItem(0)->text(0), QString::fromStdString(renamed.name));
    QCOMPARE(finished.list()->topLevelItem(0)->text(3),
             QString("与其他电脑上的同名项冲突，已改名为 a (冲突 2013-06-02).txt"));
    QVERIFY(finished.list()->topLevelItem(1)->text(0).startsWith("/broken.bin"));
    // A failed transfer is marked beside its path, and its reason stands in the last column.
    QVERIFY(finished.list()->topLevelItem(1)->text(0).contains("失败"));
    QCOMPARE(finished.list()->topLevelItem(1)->text(3), QString("digest mismatch"));
    QCOMPARE(finished.list()->topLevelItem(2)->text(0), QString("/first.bin"));
  }

  // A file's row never goes back (a part that began with less of the file counted before it)
  // and leaves once its file ended; the finished list takes in every file as it ends, also
  // once it holds as many as it keeps.
  void TransferRowsFollowTheFilesToTheirEnd() {
    uint32_t now = 0;
    TransferProgress progress([&] { return now; });
    RunningTransfersPage page(progress);
    FinishedTransfersPage finished(progress);
    QTreeWidget* list = page.list();
    progress.BeginUpload("big.bin(第2部分)", 1000, 1000, "/big.bin");
    progress.SetFile(true, "a@example.com", 7, 4000, 1000);
    // 1000 bytes counted before this part and 700 of its own make 1700 of 4000, that is 42.5,
    // shown as 42%.
    progress.AddUploaded(700);
    page.Tick();
    QCOMPARE(list->topLevelItem(0)->text(3), QString("42%"));
    // The next part starts from what the catalog counted stored: less than was shown.
    progress.BeginUpload("big.bin(第3部分)", 1000, 1000, "/big.bin");
    // 1600 of 4000 would be 40%, below the 42% already shown, so the row has to hold its value.
    progress.SetFile(true, "a@example.com", 7, 4000, 1600);
    page.Tick();
    QCOMPARE(list->topLevelItem(0)->text(3), QString("42%"));
    progress.EndUpload();
    // The record carries file id 7, the one given to SetFile(), and with it the row leaves at the
    // next Tick().
    progress.RecordFinished(
        FinishedTransfer{"big.bin", 4000, 1700000000, true, true, "", "/big.bin", 7});
    page.Tick();
    QCOMPARE(list->topLevelItemCount(), 0);
    // A row of a file that stopped without a word (cancelled elsewhere) leaves after a while.
    progress.BeginDownload("c.bin", 1000, 1000, "/c.bin");
    progress.SetFile(false, "a@example.com", 9, 1000, 0, "/home/me/c.bin");
    page.Tick();
    progress.EndDownload();
    // Starting at 1, the loop makes one tick fewer than kIdleTicks, so the row must still be
    // there; the single tick after the check is the one that removes it.
    for (int tick = 1; tick < RunningTransfersPage::kIdleTicks; ++tick) page.Tick();
    QCOMPARE(list->topLevelItemCount(), 1);
    page.Tick();
    QCOMPARE(list->topLevelItemCount(), 0);

    // Five more than the list keeps, so the oldest are dropped. The last one recorded is number
    // kMaxFinished + 4, and it must be on top.
    for (size_t n = 0; n < TransferProgress::kMaxFinished + 5; ++n)
      progress.RecordFinished(FinishedTransfer{"f" + std::to_string(n), 1, 1700000000, true, true,
                                               "", "/f" + std::to_string(n)});
    finished.Fill();
    QCOMPARE(finished.list()->topLevelItemCount(), int(TransferProgress::kMaxFinished));
    QCOMPARE(finished.list()->topLevelItem(0)->text(0),
             QString::fromStdString("/f" + std::to_string(TransferProgress::kMaxFinished + 4)));
    // A finished file is named with its folders.
    progress.RecordFinished(FinishedTransfer{"last", 1, 1700000000, true, true, "", "/docs/last"});
    // The number of entries is the same before and after this record, so Fill() must not take an
    // unchanged count for an unchanged list.
    finished.Fill();
    QCOMPARE(finished.list()->topLevelItem(0)->text(0), QString("/docs/last"));
  }

  // Closing stops every engine and returns within two seconds, even while a worker waits for
  // a server that says nothing.
  // One row per file, its parts folded in, with sizes, rate and time left; the row's cancel
  // hands its transfer over.
  void TransferRowsFoldPartsAndCancel() {
    uint32_t now = 0;
    TransferProgress progress([&] { return now; });
    // Collects what the page hands over on a cancel: the transfer, and whether it was an upload.
    // The page stops nothing itself here, so the callback gets all it needs to find the transfer.
    std::vector<std::pair<TransferInfo, bool>> cancelled;
    RunningTransfersPage page(progress, [&](const TransferInfo& transfer, bool upload) {
      cancelled.emplace_back(transfer, upload);
    });
    progress.BeginUpload("big.bin(第2部分)", 2000, 1000, "/docs/big.bin");
    progress.SetFile(true, "a@example.com", 7, 4 * 1048576, 1048576);
    // One second passes for the upload only. The download begins after this and has moved nothing,
    // which is why it shows no time left.
    now += 1000;
    progress.AddUploaded(1000);  // 1 MB before this part and half of its 1000 bytes
    progress.BeginDownload("c.bin", 3 * 1048576, 3 * 1048576, "/c.bin");
    progress.SetFile(false, "a@example.com", 9, 3 * 1048576, 0, "/home/me/c.bin");
    page.Tick();
    QTreeWidget* list = page.list();
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(1)->text(0), QString("/docs/big.bin"));
    QCOMPARE(list->topLevelItem(1)->text(1), QString("4.0 MB"));
    QCOMPARE(list->topLevelItem(1)->text(3), QString("25%"));
    QCOMPARE(list->topLevelItem(0)->text(5), QString("--"));  // no rate yet, no time left
    // The upload is in row 1 because the download stays on top. It is cancelled first, so it is
    // cancelled[0] below.
    page.CancelRow(1);
    page.CancelRow(0);
    QCOMPARE(cancelled.size(), size_t(2));
    QVERIFY(cancelled[0].second);
    QCOMPARE(cancelled[0].first.path, std::string("/docs/big.bin"));
    QCOMPARE(cancelled[0].first.account, std::string("a@example.com"));
    QVERIFY(!cancelled[1].second);
    QCOMPARE(cancelled[1].first.file_id, 9);
    QCOMPARE(cancelled[1].first.target, std::string("/home/me/c.bin"));
    // The row stays and shows that it was cancelled, without waiting for a Tick().
    QCOMPARE(list->topLevelItem(0)->text(2), QString("已取消"));
  }

  void ExitStopsEverythingWithinTwoSeconds() {
    // The server stays silent for 3 seconds, longer than the 2 seconds allowed below, so an exit
    // that waited for it would fail the test.
    ScriptedServer silent({"WAIT 3000"});
    AccountInfo account{
        0, "a@example.com", "pw", "127.0.0.1", silent.port(), 0, 1, 0, "password", "", "", ""};
    QVERIFY(CatalogStore(0).AddAccount(account));
    auto window = std::make_unique<MainWindow>();
    window->show();
    window->ChooseAccount();
    QVERIFY(window->EngineFor("a@example.com")->running());
    // Step 0 begins once the client is connected. Without this wait the exit could come before a
    // worker hangs on the server, and the test would prove nothing.
    QVERIFY(silent.Reached(0, std::chrono::seconds(10)));  // a worker is connected, unanswered
    QElapsedTimer clock;
    clock.start();
    window->ExitSequence();
    QVERIFY(!window->running());
    QVERIFY(!window->isVisible());
    QVERIFY(!window->EngineFor("a@example.com")->running());
    // Destroying the window belongs to the measured time, so a destructor that waits for a worker
    // would be noticed as well.
    window.reset();
    QVERIFY2(clock.elapsed() < 2000, std::to_string(clock.elapsed()).c_str());
  }

  // The login test runs beside the window: events keep flowing, and 取消 ends it at once.
  void LoginTestStaysResponsiveAndCancels() {
    ScriptedServer silent({"WAIT 3000"});
    AccountDialog dialog(AccountInfo{});
    dialog.findChild<QLineEdit*>("address")->setText("me@example.com");
    dialog.findChild<QLineEdit*>("password")->setText("pw");
    dialog.findChild<QLineEdit*>("host")->setText("127.0.0.1");
    dialog.findChild<QLineEdit*>("port")->setText(QString::number(silent.port()));
    dialog.show();
    // Returns while the login test is still waiting for the server's greeting, hence busy() and
    // the visible label.
    QVERIFY(dialog.Confirm());
    QVERIFY(dialog.busy());
    QVERIFY(dialog.findChild<QLabel*>("busy")->isVisible());
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer beat;
    // Each beat notes the time since the one before. While events flow the gaps stay near 10 ms; a
    // blocked event loop shows up as one long gap, and 100 ms is the limit.
    QObject::connect(&beat, &QTimer::timeout, [&] {
      longest = std::max(longest, clock.elapsed() - last);
      last = clock.elapsed();
    });
    beat.start(10);
    QTest::qWait(1000);
    QVERIFY2(longest < 100, std::to_string(longest).c_str());
    clock.restart();
    findButton(dialog, "取消")->click();
    QVERIFY(dialog.result() == QDialog::Rejected);
    // 300 ms is far less than the server's 3 seconds of silence, so the dialog must close without
    // waiting for an answer.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 300);
    std::vector<AccountInfo> accounts;
    // A cancelled login test must not leave an account behind.
    QVERIFY(CatalogStore(0).GetAccount(accounts));
    QVERIFY(accounts.empty());
  }

  void PortFollowsTheEncryptionAndSettingsClose() {
    AccountDialog dialog(AccountInfo{});
    auto* port = dialog.findChild<QLineEdit*>("port");
    auto* tls = dialog.findChild<QCheckBox*>("tls");
    tls->setChecked(true);
    QCOMPARE(port->text(), QString("993"));
    tls->setChecked(false);
    QCOMPARE(port->text(), QString("143"));
    // 1143 is neither of the two default ports, so switching the encryption must not overwrite it,
    // unlike 143 and 993 above.
    port->setText("1143");
    tls->setChecked(true);
    QCOMPARE(port->text(), QString("1143"));  // a port the user typed stays
    SettingsDialog settings;
    settings.show();
    QPushButton* close = findButton(settings, "关闭");
    QVERIFY(close != nullptr);
    close->click();
    QVERIFY(!settings.isVisible());
  }

  void MessageBoxesSpeakChinese() {
    QMessageBox* seen = nullptr;
    QString yes, no, icon;
    // Ask() does not return until the box is closed, so the check is queued beforehand and runs
    // inside the box's own event loop. It reads the labels first and clicks last, because the
    // click ends the box.
    QTimer::singleShot(0, [&] {
      seen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      yes = seen->button(QMessageBox::Yes)->text();
      no = seen->button(QMessageBox::No)->text();
      seen->button(QMessageBox::No)->click();
    });
    // No must come back as false; callers delete only on true.
    QVERIFY(!MessageBoxes::Ask(nullptr, "删除确认", "你确认要删除吗?"));
    QCOMPARE(yes, QString("是"));
    QCOMPARE(no, QString("否"));
    // Starts as NoIcon, so the comparison below holds only if the box was really seen.
    QMessageBox::Icon shown = QMessageBox::NoIcon;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      shown = box->icon();
      yes = box->button(QMessageBox::Ok)->text();
      box->button(QMessageBox::Ok)->click();
    });
    MessageBoxes::Fail(nullptr, "无法创建下载目录");
    QCOMPARE(shown, QMessageBox::Critical);
    QCOMPARE(yes, QString("确定"));
  }

  void UploadPickerOpensAtHomeInChinese() {
    SelectDialog picker;
    QCOMPARE(picker.model()->filePath(picker.view()->rootIndex()), QDir::homePath());
    QCOMPARE(picker.model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QString("名称"));
    QCOMPARE(picker.model()->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(),
             QString("修改日期"));
    picker.findChild<QPushButton*>("upButton")->click();
    // One step up is the home folder's parent, and the path field has to follow the view there.
    QCOMPARE(picker.model()->filePath(picker.view()->rootIndex()),
             QFileInfo(QDir::homePath()).absolutePath());
    QVERIFY(picker.windowTitle().startsWith("选择"));
    // A typed path goes to its folder; one that is no folder leaves the view where it was.
    auto* path = picker.findChild<QLineEdit*>("pathEdit");
    QCOMPARE(path->text(), QFileInfo(QDir::homePath()).absolutePath());
    const QString typed = QString::fromStdString(home_->Path("typed"));
    QDir().mkpath(typed + "/.hidden");
    QDir().mkpath(typed + "/shown");
    // The trailing "/" is accepted, and the view's folder comes out without it.
    path->setText(typed + "/");
    QTest::keyClick(path, Qt::Key_Return);
    QCOMPARE(picker.model()->filePath(picker.view()->rootIndex()), typed);
    // QFileSystemModel reads folders in the background, so row counts must be waited for and
    // cannot be compared straight away.
    QTRY_COMPARE(picker.model()->rowCount(picker.view()->rootIndex()), 1);  // no dot folders
    picker.findChild<QCheckBox*>("showHidden")->setChecked(true);
    QTRY_COMPARE(picker.model()->rowCount(picker.view()->rootIndex()), 2);
    path->setText(typed + "/missing");
    QTest::keyClick(path, Qt::Key_Return);
    QCOMPARE(picker.model()->filePath(picker.view()->rootIndex()), typed);
    // After a path that does not exist, the field goes back to the folder shown, so that field and
    // view do not disagree.
    QCOMPARE(path->text(), typed);
    // Kinds, sizes and dates are the window's own, whatever the system's language.
    const QString folder = QString::fromStdString(home_->Path("picked"));
    QDir().mkpath(folder + "/inner");
    WriteWholeFile(home_->Path("picked/note.txt"), "note");
    const QModelIndex top = picker.model()->index(folder);
    picker.view()->setRootIndex(top);
    // Both entries must be loaded before their columns are read.
    QTRY_COMPARE(picker.model()->rowCount(top), 2);
    const QModelIndex inner = picker.model()->index(folder + "/inner");
    const QModelIndex note = picker.model()->index(folder + "/note.txt");
    auto text = [&](const QModelIndex& item, int column) {
      return picker.model()->data(item.siblingAtColumn(column), Qt::DisplayRole).toString();
    };
    QCOMPARE(text(inner, 2), QString("文件夹"));
    QCOMPARE(text(inner, 1), QString());
    QCOMPARE(text(note, 2), QString("TXT 文件"));
    // The file has 4 bytes: sizes are rounded up to a whole KB, so a small file does not show as
    // 0. A folder's size stays blank.
    QCOMPARE(text(note, 1), QString("1 KB"));
    // The expected text is made with TimeText() from the file's own time, so the check does not
    // depend on when or in which time zone it runs.
    QCOMPARE(text(note, 3),
             QString::fromStdString(
                 TimeText(QFileInfo(folder + "/note.txt").lastModified().toSecsSinceEpoch())));
  }

  void SecondLaunchKnocksAtTheFirst() {
    InstanceBeacon beacon;
    const QString path = QString::fromStdString(home_->Path("beacon.socket"));
    int knocks = 0;
    QVERIFY(beacon.Listen(path, [&] { ++knocks; }));
    // The knock comes from another thread, which leaves this one free to run the event loop in the
    // wait below.
    std::thread second([&] { QVERIFY(InstanceBeacon::Knock(path)); });
    QTRY_COMPARE(knocks, 1);
    second.join();
    // With nobody listening at the path, Knock() must return false; that is how a launch can tell
    // that it is the first.
    QVERIFY(!InstanceBeacon::Knock(QString::fromStdString(home_->Path("nobody.socket"))));
  }
};

int main(int argc, char** argv) {
  // Gives the process a private home before Qt starts and outside the single tests. Declared
  // first, it is destroyed last, after the application object.
  TempHome process_home;
  // QApplication picks its platform when it is constructed, so this must be set before it; the
  // tests then run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  DialogsTest test;
  // The result is the number of failed tests, so the process exits with 0 only when none failed.
  return QTest::qExec(&test, argc, argv);
}

#include "DialogsTest.moc"
