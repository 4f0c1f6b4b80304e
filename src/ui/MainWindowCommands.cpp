// The main window's commands and its two command threads.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QThread>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/DisplayText.h"
#include "app/LocalName.h"
#include "app/Paths.h"
#include "service/FolderDownload.h"
#include "service/LocalUpload.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/RefusalWords.h"
#include "ui/SelectDialog.h"

namespace {

constexpr int kKindRole = Qt::UserRole;
constexpr int kNameRole = Qt::UserRole + 1;
const std::string kNotQueued = "未能加入下载队列：";
const std::string kNotDeleted = "未能删除：";

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

std::string LastName(const std::string& local_path) {
  std::string path = local_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

// Local paths from a copied or dragged file list: text/uri-list, or the GNOME-style list.
QStringList LocalPaths(const QMimeData* data) {
  QStringList paths;
  if (data == nullptr) return paths;
  QList<QUrl> urls = data->urls();
  if (urls.isEmpty() && data->hasFormat("x-special/gnome-copied-files")) {
    QStringList lines = QString::fromUtf8(data->data("x-special/gnome-copied-files")).split('\n');
    for (int i = 1; i < lines.size(); ++i) urls << QUrl(lines[i].trimmed());
  }
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

// A name the disk has already is asked about when the command runs (replace, skip, keep both).
bool MainWindow::QueueUpload(const std::string& local_path) {
  QFileInfo info(Utf8(local_path));
  if (!info.exists() || !info.isReadable()) {
    MessageBoxes::Warn(this, "无法读取 " + Utf8(local_path));
    return false;
  }
  UiCommand command;
  command.kind = info.isDir() ? UiCommandKind::CmdUploadFolder : UiCommandKind::CmdUploadFile;
  command.account = current_account_;
  command.item_path = local_path;
  command.folder_path = RemoteFolder();
  commands_.Push(command);
  return true;
}

void MainWindow::Upload() {
  if (!NeedAccount()) return;
  SelectDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  for (const QString& path : dialog.SelectedPaths()) QueueUpload(path.toStdString());
  Refill();
}

void MainWindow::Paste() {
  for (const QString& path : LocalPaths(QApplication::clipboard()->mimeData()))
    QueueUpload(path.toStdString());
  Refill();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!LocalPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  for (const QString& path : LocalPaths(event->mimeData())) QueueUpload(path.toStdString());
  event->acceptProposedAction();
  Refill();
}

void MainWindow::NewFolder() {
  if (!NeedAccount()) return;
  const Disk::Handle engine = CurrentEngine();
  if (engine == nullptr) return;
  if (!engine->AddFolder(RemoteFolder() + kNewFolder)) {
    notifier_.ShowMessage(RefusalWords::Of(DiskEngine::refusal()));
    return;
  }
  Refill();
  QList<QTreeWidgetItem*> found = list_->findItems(kNewFolder, Qt::MatchExactly);
  if (found.isEmpty()) return;
  list_->setFocus();
  list_->setCurrentItem(found.front());
  list_->editItem(found.front(), 0);
}

void MainWindow::Rename() {
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) return;
  list_->editItem(selected.front(), 0);
}

// The edit ended: the engine renames (the typed name stored with the disk's look-alikes); on
// failure the old name comes back.
void MainWindow::EditFinished(QTreeWidgetItem* item) {
  if (filling_) return;
  const std::string old_name = item->data(0, kNameRole).toString().toStdString();
  const QString typed = item->text(0);
  const QString old_shown = Utf8(ShownName(old_name));
  if (typed.isEmpty() || typed == old_shown) {
    filling_ = true;
    item->setText(0, old_shown);
    filling_ = false;
    return;
  }
  const std::string new_name = LocalName::ToDisk(typed.toStdString());
  const Disk::Handle engine = EngineFor(current_account_);
  const std::string folder = RemoteFolder();
  bool moved = engine != nullptr && engine->Move(folder + old_name, folder + new_name) == 0;
  filling_ = true;
  item->setText(0, moved ? Utf8(ShownName(new_name)) : old_shown);
  if (moved) item->setData(0, kNameRole, Utf8(new_name));
  filling_ = false;
  if (engine != nullptr && !moved) notifier_.ShowMessage(RefusalWords::Of(DiskEngine::refusal()));
}

void MainWindow::Delete() {
  if (EngineFor(current_account_) == nullptr) return;
  std::map<std::string, int> items;  // by disk name
  for (QTreeWidgetItem* item : list_->selectedItems())
    items[item->data(0, kNameRole).toString().toStdString()] = item->data(0, kKindRole).toInt();
  if (items.empty()) return;
  QString question =
      items.size() == 1
          ? QString("你确认要删除 \"%1\" 吗?").arg(Utf8(ShownName(items.begin()->first)))
          : QString("你确认要删除这 %1 项吗?").arg(items.size());
  if (!MessageBoxes::Ask(this, "删除确认", question)) return;
  for (const auto& [name, kind] : items) {
    UiCommand command;
    command.kind = kind == 1 ? UiCommandKind::CmdDeleteFile : UiCommandKind::CmdDeleteFolder;
    command.account = current_account_;
    command.item_path = RemoteFolder() + name;
    command.folder_path = RemoteFolder();
    commands_.Push(command);
  }
  Refill();
}

void MainWindow::Download() {
  const std::string target = ::DownloadFolder();
  CreateDirectoryTree(target);
  if (!IsDirectory(target)) {
    MessageBoxes::Fail(this, "无法创建下载目录 " + Utf8(target));
    return;
  }
  const Disk::Handle engine = EngineFor(current_account_);
  if (engine == nullptr) return;
  for (QTreeWidgetItem* item : list_->selectedItems()) {
    const std::string name = item->data(0, kNameRole).toString().toStdString();
    const std::string remote = RemoteFolder() + name;
    if (item->data(0, kKindRole).toInt() == 2) {
      DownloadFolder(remote);
    } else {
      // A file already there when asked is replaced, as before; one that appears meanwhile stays.
      std::error_code error;
      const std::string path = target + "/" + LocalName::ToLocal(name);
      if (engine->DownloadFile(remote, target, std::filesystem::exists(path, error)) != 0)
        notifier_.ShowMessage(kNotQueued + remote);
    }
  }
}

// The folder is rebuilt under the download folder with its whole remote path; an older copy
// there is moved aside to the first free "<name>_old" first, and nothing is downloaded over it
// when it cannot move.
void MainWindow::DownloadFolder(const std::string& remote) {
  const Disk::Handle engine = CurrentEngine();
  if (engine == nullptr) return;
  const std::string local = ::DownloadFolder() + DiskToLocal(remote);
  std::string aside, reason;
  if (IsDirectory(local) && !MoveAside(local, aside, reason)) {
    MessageBoxes::Fail(this, "无法移开已有的文件夹 " + Utf8(local) + "：" + Utf8(reason));
    return;
  }
  const FolderDownload plan = FolderDownload::Plan(*engine, remote, local);
  for (const std::string& folder : plan.folders) CreateDirectoryTree(folder);
  for (const auto& [path, folder] : plan.files)
    folder_downloads_.Push(FolderDownloadItem{current_account_, folder, path});
}

void MainWindow::OpenDownloadFolder() {
  CreateDirectoryTree(::DownloadFolder());
  QDesktopServices::openUrl(QUrl::fromLocalFile(Utf8(::DownloadFolder())));
}

std::string MainWindow::MountFolder() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/Velquor";
}

void MainWindow::OpenAsFolder() {
  if (!NeedAccount()) return;
  const Disk::Handle engine = CurrentEngine();
  if (engine == nullptr) return;
  if (folder_mount_.user() != current_account_) {
    std::string error;
    if (!folder_mount_.Mount(engine, MountFolder(), error)) {
      MessageBoxes::Inform(this, QString("无法把磁盘作为文件夹打开：%1").arg(Utf8(error)));
      return;
    }
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(Utf8(folder_mount_.folder())));
}

void MainWindow::StopAll() {
  // What was written through the folder is handed to the disk while its engine still runs.
  folder_mount_.Unmount();
  running_ = false;
  notifier_.quiet = true;
  commands_.Wake();
  folder_downloads_.Wake();
  disk_.StopAll();
}

// Stages and adds a file, or a folder with everything in it; a failure is said, and what it
// concerns is neither staged nor queued.
void MainWindow::UploadPath(DiskEngine& engine, const std::string& folder,
                            const std::string& local) {
  LocalUpload upload(engine);
  std::optional<LocalUpload::Clash> for_all;
  upload.on_clash = [&](const std::string& path, bool kinds_differ) {
    if (for_all && (!kinds_differ || *for_all != LocalUpload::Clash::kReplace)) return *for_all;
    LocalUpload::Clash answer = LocalUpload::Clash::kSkip;
    bool all = false;
    OnGuiThread([&] { answer = AskClash(path, kinds_differ, all); });
    if (all) for_all = answer;
    return answer;
  };
  const std::string remote = folder + LocalName::ToDisk(LastName(local));
  const bool ok =
      IsDirectory(local) ? upload.AddFolder(local, remote) : upload.AddFile(local, remote);
  if (!ok) notifier_.ShowMessage("上传失败：" + RefusalWords::Of(upload.problem()));
  if (!upload.unchanged.empty())
    notifier_.ShowMessage(std::to_string(upload.unchanged.size()) +
                          " 个文件与网盘中的内容相同，未重新上传");
}

// An upload onto a name the disk has: replace, skip or keep both (only the last two where a
// file meets a folder); closing the box skips.
LocalUpload::Clash MainWindow::AskClash(const std::string& disk_path, bool kinds_differ,
                                        bool& for_all) {
  const QString name = QString::fromStdString(LocalName::PathToLocal(disk_path));
  QStringList choices = {"跳过", "保留两者"};
  if (!kinds_differ) choices.prepend("替换");
  const QString question = kinds_differ
                               ? QString("“%1”已经存在，且一个是文件、一个是文件夹。").arg(name)
                               : QString("“%1”已经存在。替换后，原来的文件移入回收站。").arg(name);
  const int chosen = MessageBoxes::Choose(this, question, choices, for_all);
  if (chosen < 0) {
    for_all = false;
    return LocalUpload::Clash::kSkip;
  }
  const QString& choice = choices[chosen];
  return choice == "替换"   ? LocalUpload::Clash::kReplace
         : choice == "跳过" ? LocalUpload::Clash::kSkip
                            : LocalUpload::Clash::kKeepBoth;
}

// Runs `work` on the window's thread and waits for it (the command thread asks questions so).
void MainWindow::OnGuiThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void MainWindow::ServeCommand(const UiCommand& command) {
  // The handle keeps the engine for the whole command, even when its account changes
  // meanwhile: what the command queues then goes on with the account's next engine.
  const Disk::Handle engine = EngineFor(command.account);
  if (engine == nullptr) return;
  switch (command.kind) {
    case UiCommandKind::CmdUploadFile:
    case UiCommandKind::CmdUploadFolder:
      UploadPath(*engine, command.folder_path, command.item_path);
      break;
    case UiCommandKind::CmdDeleteFile:
      if (!engine->DeleteFile(command.item_path))
        notifier_.ShowMessage(kNotDeleted + command.item_path);
      break;
    case UiCommandKind::CmdDeleteFolder:
      if (!engine->DeleteFolder(command.item_path))
        notifier_.ShowMessage(kNotDeleted + command.item_path);
      break;
  }
}

void MainWindow::ServeFolderDownload(const FolderDownloadItem& item) {
  CreateDirectoryTree(item.local_folder);
  const Disk::Handle engine = EngineFor(item.account);
  if (engine != nullptr && engine->DownloadFile(item.remote_path, item.local_folder) != 0)
    notifier_.ShowMessage(kNotQueued + item.remote_path);
}

void MainWindow::CommandLoop() {
  while (running_) {
    std::optional<UiCommand> command = commands_.Take(1000);
    if (!command || !running_) continue;
    ServeCommand(*command);
    QMetaObject::invokeMethod(this, "Refill", Qt::QueuedConnection);
  }
  --threads_running_;
}

void MainWindow::DownloadLoop() {
  while (running_) {
    std::optional<FolderDownloadItem> item = folder_downloads_.Take(1000);
    if (item && running_) ServeFolderDownload(*item);
  }
  --threads_running_;
}
