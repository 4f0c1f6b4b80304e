#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/DisplayText.h"
#include "app/LocalName.h"
#include "app/Paths.h"
#include "app/SteadyClock.h"
#include "service/AccountService.h"
#include "service/TransferProgress.h"
#include "ui/FileIcons.h"
#include "ui/MessageBoxes.h"

namespace {

constexpr const char* kAccountBusy = "另一个程序正在同步此账户：它结束后，本窗口接着传输文件";
constexpr const char* kFollowing = "另一个程序正在传输此账户的文件，它结束后由本窗口接着传输";
constexpr const char* kAccountUnreadable = "未能读取此账户的目录";
constexpr const char* kPasswordRefused = "邮箱服务器拒绝了密码，传输已暂停：请在账户设置中修改密码";
// Data kept on column 0 of each row: the kind, 2 for a folder and 1 for anything else, and the
// name as the disk knows it, which can differ from the text shown.
constexpr int kKindRole = Qt::UserRole;
constexpr int kNameRole = Qt::UserRole + 1;

QPushButton* Button(QWidget* parent, const char* object_name, const QString& text,
                    QStyle::StandardPixmap icon, const QString& tip = QString()) {
  auto* button = new QPushButton(parent->style()->standardIcon(icon), text, parent);
  button->setObjectName(object_name);
  button->setAutoDefault(false);
  if (!tip.isEmpty()) button->setToolTip(tip);
  return button;
}

// The provider caps what an account moves a day; the engine waits under the budget instead.
QString BudgetSpentText(bool uploads, bool downloads) {
  // QString::arg() replaces each occurrence of %1, so the same word fills both places in the
  // sentence.
  const QString which = uploads && downloads ? "上传和下载" : (uploads ? "上传" : "下载");
  return QString("今日%1流量已达每日限额，%1将在明天继续").arg(which);
}

QString TableRefusedText(long long size, long long limit) {
  QString text =
      QString("目录表（%1）超过了服务器允许的邮件大小").arg(QString::fromStdString(ByteText(size)));
  // The limit is added only when it is known; zero or less leaves it out of the text.
  if (limit > 0) text += QString("（%1）").arg(QString::fromStdString(ByteText(limit)));
  return text + "，本机的改动无法发布";
}

}  // namespace

// The order matters: the controls must exist before FillAccounts() fills the selector, and an
// account must be selected before ChooseAccount() reads it. With start_threads false the timers
// still run, but neither worker thread is started.
MainWindow::MainWindow(QWidget* parent, bool start_threads)
    : QMainWindow(parent),
      notifier_(this),
      disk_(&notifier_, ProgramHome::Current(), &progress_, &tree_watch_) {
  setWindowTitle(QStringLiteral("Velquor " VELQUOR_VERSION));
  setObjectName("MainWindow");
  setAcceptDrops(true);
  const std::string staging = StagingPath("");
  if (!IsDirectory(staging)) CreatePrivateDirectoryTree(staging);
  BuildControls();
  // Installed on the application, so eventFilter() sees key presses for every widget, including
  // those of other windows, and has to sort out its own.
  qApp->installEventFilter(this);
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  BuildTray();
  FillAccounts();
  if (accounts_->count() > 0) {
    accounts_->setCurrentIndex(0);
    ChooseAccount();
  }
  connect(&second_timer_, &QTimer::timeout, this, &MainWindow::Tick);
  connect(&ten_second_timer_, &QTimer::timeout, this, &MainWindow::FollowAccounts);
  second_timer_.start(1000);
  ten_second_timer_.start(10000);
  if (!start_threads) return;
  // Set before either thread starts, because the destructor waits for this count to come down to
  // zero.
  threads_running_ = 2;
  command_thread_ = std::thread(&MainWindow::CommandLoop, this);
  download_thread_ = std::thread(&MainWindow::DownloadLoop, this);
}

MainWindow::~MainWindow() {
  // Removed first, since the destructor goes on serving events below and they should no longer
  // pass through this window's filter.
  qApp->removeEventFilter(this);
  StopAll();
  // A command thread may be waiting for this thread to show a message: keep serving events
  // until both threads have left their loops.
  while (threads_running_ > 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loops have been left by now, so joining takes hardly any time. Threads that were never
  // started are not joinable and are skipped.
  if (command_thread_.joinable()) command_thread_.join();
  if (download_thread_.joinable()) download_thread_.join();
}

void MainWindow::BuildControls() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  accounts_ = new QComboBox(this);
  accounts_->setObjectName("accountSelector");
  accounts_->setMinimumWidth(220);
  auto* settings = Button(this, "settingsButton", "设置", QStyle::SP_FileDialogDetailedView);
  auto* upload = Button(this, "uploadButton", "上传文件", QStyle::SP_ArrowUp);
  auto* new_folder = Button(this, "newFolderButton", "创建文件夹", QStyle::SP_FileDialogNewFolder);
  auto* up = Button(this, "upButton", "", QStyle::SP_FileDialogToParent, "返回上级目录");
  path_ = new QLineEdit(QString::fromUtf8(kRootLabel), this);
  path_->setObjectName("pathBox");
  auto* icons = Button(this, "iconViewButton", "", QStyle::SP_FileDialogContentsView, "图标模式");
  auto* details = Button(this, "detailsViewButton", "", QStyle::SP_FileDialogListView, "列表模式");
  list_ = new QTreeWidget(this);
  list_->setObjectName("fileList");
  list_->setHeaderLabels({"名称", "修改日期", "大小"});
  list_->setColumnWidth(0, 400);
  list_->setColumnWidth(1, 150);
  list_->setColumnWidth(2, 120);
  list_->headerItem()->setTextAlignment(2, Qt::AlignRight);
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setIconSize(QSize(32, 32));
  auto* open_downloads = Button(this, "openDownloadButton", "打开下载目录", QStyle::SP_DirOpenIcon);
  auto* mount = Button(this, "mountButton", "作为文件夹打开", QStyle::SP_DriveNetIcon);
  status_ = new QLabel(this);
  status_->setObjectName("statusLine");
  transfers_ = Button(this, "transferButton", "传输管理", QStyle::SP_BrowserReload);
  auto* trash = Button(this, "trashButton", "回收站", QStyle::SP_TrashIcon);

  auto* top = new QHBoxLayout;
  top->addWidget(accounts_);
  top->addStretch();
  for (QWidget* w : {static_cast<QWidget*>(upload), static_cast<QWidget*>(new_folder),
                     static_cast<QWidget*>(settings)})
    top->addWidget(w);
  auto* path_row = new QHBoxLayout;
  for (QWidget* w : {static_cast<QWidget*>(up), static_cast<QWidget*>(path_),
                     static_cast<QWidget*>(icons), static_cast<QWidget*>(details)})
    path_row->addWidget(w);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(open_downloads);
  bottom->addWidget(mount);
  bottom->addWidget(status_, 1);
  bottom->addWidget(trash);
  bottom->addWidget(transfers_);
  auto* layout = new QVBoxLayout(central);
  layout->addLayout(top);
  layout->addLayout(path_row);
  layout->addWidget(list_, 1);
  layout->addLayout(bottom);
  resize(900, 600);

  connect(accounts_, &QComboBox::activated, this, &MainWindow::ChooseAccount);
  connect(settings, &QPushButton::clicked, this, &MainWindow::OpenSettings);
  connect(transfers_, &QPushButton::clicked, this, &MainWindow::OpenTransfers);
  connect(trash, &QPushButton::clicked, this, &MainWindow::OpenTrash);
  connect(upload, &QPushButton::clicked, this, &MainWindow::Upload);
  connect(new_folder, &QPushButton::clicked, this, &MainWindow::NewFolder);
  connect(up, &QPushButton::clicked, this, &MainWindow::GoUp);
  connect(path_, &QLineEdit::returnPressed, this, &MainWindow::GoToTyped);
  connect(icons, &QPushButton::clicked, this, [this] {
    list_->setIconSize(QSize(32, 32));
    list_->header()->hide();
  });
  connect(details, &QPushButton::clicked, this, [this] {
    list_->setIconSize(QSize(16, 16));
    list_->header()->show();
  });
  connect(open_downloads, &QPushButton::clicked, this, &MainWindow::OpenDownloadFolder);
  connect(mount, &QPushButton::clicked, this, &MainWindow::OpenAsFolder);
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { ItemActivated(item); });
  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (column == 0) EditFinished(item);
  });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &MainWindow::ShowContextMenu);
  auto* refresh = new QAction(this);
  refresh->setShortcut(QKeySequence::Refresh);
  connect(refresh, &QAction::triggered, this, [this] {
    if (Disk::Handle engine = CurrentEngine()) engine->RefreshTree();
    Refill();
  });
  addAction(refresh);
}

// Rebuilds the selector in sorted order and leaves current_account_ alone, so the caller decides
// what is chosen next. When the read fails, the reason is kept in catalog_problem_, which Tick()
// shows above any other status and which stops NeedAccount() from offering to create a first
// account.
void MainWindow::FillAccounts() {
  accounts_->clear();
  std::vector<AccountInfo> accounts;
  // A catalog that cannot be read is not one without accounts.
  catalog_problem_.clear();
  const ServiceResult read = AccountService(&notifier_).List(accounts);
  if (!read.ok())
    catalog_problem_ = QString("无法读取数据库 %1：%2")
                           .arg(QString::fromStdString(ProgramHome::Current().CatalogPath()),
                                QString::fromStdString(read.detail));
  QStringList users;
  for (const AccountInfo& account : accounts) users << QString::fromStdString(account.user);
  users.sort();
  accounts_->addItems(users);
}

void MainWindow::ChooseAccount() {
  if (accounts_->currentIndex() < 0) return;
  current_account_ = accounts_->currentText().toStdString();
  SetPath(kRootLabel);
}

Disk::Handle MainWindow::EngineFor(const std::string& user) { return disk_.Find(user); }

// Gives null both when no account is chosen and when the chosen one has no engine yet, so callers
// have to test the handle.
Disk::Handle MainWindow::CurrentEngine() {
  return current_account_.empty() ? nullptr : EngineFor(current_account_);
}

size_t MainWindow::EngineCount() { return disk_.size(); }

void MainWindow::FollowAccounts() {
  std::vector<AccountInfo> accounts;
  AccountService service(&notifier_);
  if (!service.List(accounts).ok()) return;
  const int transfers = service.Transfers();
  // A refusal the user answered with a new password (UpdateAccount clears it) restarts too.
  size_t resumed = 0;
  const bool left = disk_.Follow(
      accounts, transfers,
      [&service](const DiskEngine& engine) {
        return !service.PasswordRefused(engine.account().id);
      },
      &resumed);
  if (!left) return;
  if (resumed > 0) {
    resumed_note_ =
        QString("账户设置已更改：%1 个等待或正在传输的文件按新的设置继续传输").arg(resumed);
    resumed_until_ms_ = SteadyNowMs() + kResumedNoteMs;
  }
  const bool gone = std::none_of(accounts.begin(), accounts.end(), [this](const AccountInfo& a) {
    return a.user == current_account_;
  });
  if (gone) {
    FillAccounts();
    current_account_.clear();
    if (accounts_->count() > 0) {
      accounts_->setCurrentIndex(0);
      ChooseAccount();
      return;
    }
  }
  Refill();
}

// Turns the current path into the form ListFolder() is given, with a closing backslash: the root
// label alone gives "\", and the label followed by \a\b gives "\a\b\".
std::string MainWindow::RemoteFolder() const {
  if (current_path_ == kRootLabel) return "\\";
  return current_path_.substr(std::string(kRootLabel).size()) + "\\";
}

void MainWindow::SetPath(const std::string& path) {
  // Stored before Refill(), which works out the folder to list from current_path_.
  current_path_ = path;
  path_->setText(QString::fromStdString(ShownPath(path)));
  Refill();
}

std::string MainWindow::ShownPath(const std::string& path) { return LocalName::PathToLocal(path); }

// A path typed into the path box: "Velquor/a/b", "/a/b" or "a/b" (backslashes too), each name
// as the list shows it or as typed.
void MainWindow::GoToTyped() {
  std::string typed = path_->text().trimmed().toStdString();
  std::replace(typed.begin(), typed.end(), '\\', '/');
  const std::string root = kRootLabel;
  // The label is removed only when it is the whole first name, that is, at the end of the text or
  // before a slash. A folder whose name merely begins with the label is left intact.
  if (typed.compare(0, root.size(), root) == 0 &&
      (typed.size() == root.size() || typed[root.size()] == '/'))
    typed.erase(0, root.size());
  std::string disk;
  // Cuts the text at slashes and skips empty names and ".": "a//b/" becomes "\a\b". Each name is
  // converted back to the disk's form. The <= allows an empty last piece, after which start passes
  // the end and the loop stops.
  for (size_t start = 0; start <= typed.size();) {
    size_t end = typed.find('/', start);
    if (end == std::string::npos) end = typed.size();
    const std::string name = typed.substr(start, end - start);
    if (!name.empty() && name != ".") disk += "\\" + LocalName::ToDisk(name);
    start = end + 1;
  }
  const Disk::Handle engine = CurrentEngine();
  // An empty result means the root, which is accepted even without an engine; any other folder
  // must be known to the engine.
  if (disk.empty() || (engine != nullptr && engine->FolderExists(disk))) {
    SetPath(root + disk);
    list_->setFocus();
    return;
  }
  MessageBoxes::Warn(this, QString("找不到文件夹“%1”").arg(path_->text()));
  // After a failed lookup the box goes back to the folder that is still shown.
  path_->setText(QString::fromStdString(ShownPath(current_path_)));
}

void MainWindow::Refill() {
  if (current_account_.empty()) {
    list_->clear();
    return;
  }
  Disk::Handle engine = CurrentEngine();
  if (engine == nullptr) {
    AccountInfo account;
    if (!AccountService(&notifier_).Find(current_account_, account).ok()) return;
    bool busy = false;
    engine = disk_.Engine(account, &busy);
    if (engine == nullptr) {
      notifier_.ShowMessage(kAccountUnreadable);
      return;
    }
    if (busy) notifier_.ShowMessage(kAccountBusy);
  }
  shown_generation_ = engine->tree_generation();
  FolderItems children;
  engine->ListFolder(RemoteFolder(), children);
  filling_ = true;
  // Each item stays as long as its name is listed, so its selection and an open editor stay;
  // only an item whose place in the order changed (a rename) is moved.
  QHash<QString, QTreeWidgetItem*> shown;
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    shown.insert(list_->topLevelItem(i)->data(0, kNameRole).toString(), list_->topLevelItem(i));
  int row = 0;
  for (const auto& [name, entry] : children) {
    const QString key = QString::fromStdString(name);
    QTreeWidgetItem* item = shown.take(key);
    if (item != nullptr && item->data(0, kKindRole).toInt() != (entry.kind == 2 ? 2 : 1)) {
      delete item;
      item = nullptr;
    }
    if (item == nullptr) {
      list_->insertTopLevelItem(row, MakeItem(name, entry));
    } else {
      const int at = list_->indexOfTopLevelItem(item);
      if (at != row) list_->insertTopLevelItem(row, list_->takeTopLevelItem(at));
      UpdateItem(item, entry);
    }
    ++row;
  }
  for (QTreeWidgetItem* gone : shown) delete gone;
  filling_ = false;
}

// The item shows the name as its user wrote it and keeps the disk's name for the commands.
QTreeWidgetItem* MainWindow::MakeItem(const std::string& name, const FileEntry& entry) {
  auto* item = new QTreeWidgetItem;
  const QString text = QString::fromStdString(ShownName(name));
  const int kind = entry.kind == 2 ? 2 : 1;
  item->setText(0, text);
  item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  item->setData(0, kKindRole, kind);
  item->setData(0, kNameRole, QString::fromStdString(name));
  item->setIcon(0, kind == 2 ? FileIcons::ForFolder() : FileIcons::ForFile(text));
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  // The item is not in the list yet, so setting its texts here emits no itemChanged.
  UpdateItem(item, entry);
  return item;
}

void MainWindow::UpdateItem(QTreeWidgetItem* item, const FileEntry& entry) {
  const QString time = QString::fromStdString(TimeText(entry.time));
  const QString size = entry.kind == 2 ? QString() : QString::fromStdString(SizeText(entry.size));
  // Texts are written only when they differ, so an unchanged row causes no signal or repaint on a
  // refill.
  if (item->text(1) != time) item->setText(1, time);
  if (item->text(2) != size) item->setText(2, size);
}

void MainWindow::GoUp() {
  if (current_path_ == kRootLabel) return;
  // Cuts the last name: the label followed by \a\b becomes the label followed by \a, and one level
  // deep leaves the bare label, which is the root.
  SetPath(current_path_.substr(0, current_path_.rfind('\\')));
}

void MainWindow::ItemActivated(QTreeWidgetItem* item) {
  // Acts only when exactly one row is selected. The null test covers Enter pressed while the list
  // has no current item.
  if (list_->selectedItems().size() != 1 || item == nullptr) return;
  if (item->data(0, kKindRole).toInt() == 2) {
    SetPath(current_path_ + "\\" + item->data(0, kNameRole).toString().toStdString());
  } else {
    Download();
  }
}

void MainWindow::RefillIfStale() {
  const Disk::Handle engine = CurrentEngine();
  // Comparing generation numbers avoids listing the folder each second when nothing has changed.
  if (engine != nullptr && engine->tree_generation() != shown_generation_) Refill();
}

void MainWindow::Tick() {
  QString text = RunningTransfersPage::StatusLine(progress_);
  if (SteadyNowMs() < resumed_until_ms_) text = resumed_note_;
  disk_.Tend();
  RefillIfStale();
  const Disk::Handle engine = CurrentEngine();
  if (engine != nullptr && engine->auth_failed()) {
    // The refused password was changed (the account dialog, or the command line): the engine
    // starts anew with the new one.
    if (!AccountService().PasswordRefused(engine->account().id)) return FollowAccounts();
    text = engine->connection_error() == NetError::kSignInAgain
               ? QString("传输已暂停：") + NetErrorChinese(NetError::kSignInAgain)
               : QString(kPasswordRefused);
  } else if (engine != nullptr && engine->connection_error() == NetError::kThrottled) {
    text = NetErrorChinese(NetError::kThrottled);
  } else if (engine != nullptr && engine->connection_error() != NetError::kNone) {
    text =
        QString("无法连接邮箱：") + NetErrorChinese(engine->connection_error()) + "，稍后自动重试";
  } else if (long long table = 0, limit = 0;
             engine != nullptr && engine->table_refused(table, limit)) {
    text = TableRefusedText(table, limit);
  } else if (engine != nullptr && (engine->budget_spent(true) || engine->budget_spent(false))) {
    text = BudgetSpentText(engine->budget_spent(true), engine->budget_spent(false));
  } else if (engine != nullptr && !engine->has_workers() && text.isEmpty()) {
    text = kFollowing;
  }
  if (!catalog_problem_.isEmpty()) text = catalog_problem_;
  status_->setText(text);
}

// Answers whether a command may go on. With an empty but readable catalog it offers to set up the
// first account and returns true only if that led to one being chosen; otherwise it explains and
// returns false.
bool MainWindow::NeedAccount() {
  if (!current_account_.empty()) return true;
  if (accounts_->count() == 0 && catalog_problem_.isEmpty()) {
    OfferFirstAccount();
    return !current_account_.empty();
  }
  MessageBoxes::Inform(
      this, catalog_problem_.isEmpty() ? QString::fromUtf8(kNoAccount) : catalog_problem_);
  return false;
}

void MainWindow::ShowContextMenu(const QPoint& position) {
  if (current_account_.empty()) {
    NeedAccount();
    return;
  }
  QMenu menu(this);
  if (list_->selectedItems().isEmpty()) {
    menu.addAction("上传", this, &MainWindow::Upload);
    menu.addAction("新建文件夹", this, &MainWindow::NewFolder);
    menu.addAction("粘贴", this, &MainWindow::Paste);
    menu.addSeparator();
    menu.addAction("刷新", this, &MainWindow::Refill);
  } else {
    menu.addAction("下载", this, &MainWindow::Download);
    menu.addSeparator();
    menu.addAction("删除", this, &MainWindow::Delete);
    menu.addAction("重命名", this, &MainWindow::Rename);
  }
  // The position arrives in the coordinates of the list's viewport, so it is the viewport that
  // maps it to the screen.
  menu.exec(list_->viewport()->mapToGlobal(position));
}

// Enter and Escape never reach a control of this window: neither closes it nor ends an edit.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    int key = static_cast<QKeyEvent*>(event)->key();
    // isAncestorOf() does not look past a window's border, so dialogs opened from here count as
    // outside and keep their own Enter and Escape. An object that is no widget gives null and
    // counts as outside too.
    bool inside = widget != nullptr && (widget == this || isAncestorOf(widget));
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // The path box and a name being edited in the list take Enter and Escape themselves; the
    // list, when it has the focus (a key the editor left unused comes up to it too), opens the
    // current item with Enter and renames it with F2.
    if (widget == path_ || (widget != list_ && list_->isAncestorOf(widget))) return false;
    // The focus test tells a key pressed on the list from one that an open editor passed up to it;
    // the second must not open the item or start another rename.
    const bool list_focused = widget == list_ && QApplication::focusWidget() == list_;
    if (list_focused && key == Qt::Key_F2) {
      Rename();
      return true;
    }
    if (list_focused && enter) {
      ItemActivated(list_->currentItem());
      return true;
    }
    // Reached after the path box, the editor and the focused list have had their turn, so what is
    // swallowed here are Enter and Escape for the remaining controls, such as buttons.
    if (inside && (enter || key == Qt::Key_Escape)) return true;
    // An in-place editor is a child of the list: its Delete key edits the text.
    if (key == Qt::Key_Delete && widget == list_) {
      Delete();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter)
    return;
  QMainWindow::keyPressEvent(event);
}
