#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/Disk.h"
#include "service/DiskEngine.h"
#include "service/LocalUpload.h"
#include "service/TransferProgress.h"
#include "ui/FolderMount.h"
#include "ui/QtNotifier.h"
#include "ui/RunningTransfersPage.h"
#include "ui/TreeWatch.h"
#include "ui/UiCommand.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSystemTrayIcon;
class QTreeWidget;
class QTreeWidgetItem;

// The main window: a file browser over the disk of one mail account at a time, with the
// commands that change the disk or move files, and one engine per account shown (Disk),
// replaced when the account changes.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Tests may leave the command threads unstarted and serve the queues themselves.
  explicit MainWindow(QWidget* parent = nullptr, bool start_threads = true);
  ~MainWindow() override;

  static constexpr const char* kRootLabel = "Velquor";
  static constexpr const char* kNoAccount = "请先选择邮箱账户";
  static constexpr const char* kNewFolder = "新建文件夹";

  // The remote folder shown, with its trailing "\".
  std::string RemoteFolder() const;
  const std::string& current_account() const { return current_account_; }
  // The engine of an account shown; callers hold the handle for as long as they use it.
  Disk::Handle EngineFor(const std::string& user);
  size_t EngineCount();
  // Engines whose account went or changed (password, server, part size) stop; the list shows
  // the account anew with a fresh engine. Called after the settings window and every ten
  // seconds, so changes made by the command line arrive too. An engine in use (a command
  // running an upload) goes once its user lets go.
  void FollowAccounts();
  // Queues an upload of a local path into the current folder; false when refused.
  bool QueueUpload(const std::string& local_path);
  // Downloads a remote folder into the download folder, as the download command does.
  void DownloadFolder(const std::string& remote);
  CommandQueue<UiCommand>& commands() { return commands_; }
  // The transfers of the window's engines, as the transfer window shows them.
  TransferProgress& progress() { return progress_; }
  CommandQueue<FolderDownloadItem>& folder_downloads() { return folder_downloads_; }
  // Serves one queued command or download item now (the command threads do this too).
  void ServeCommand(const UiCommand& command);
  void ServeFolderDownload(const FolderDownloadItem& item);
  // Cancels a running transfer the transfer window shows; false when it cannot be.
  bool CancelTransfer(const TransferInfo& transfer, bool upload);
  // Stops the command threads and every engine; returns at once.
  void StopAll();
  bool running() const { return running_.load(); }

 public slots:
  void FillAccounts();
  void ChooseAccount();
  // Brings the list in line with the disk without clearing it: items come and go in place,
  // so the selection and an open rename editor stay.
  void Refill();
  // Refills when the current engine's tree changed since the list was filled.
  void RefillIfStale();
  void GoUp();
  void Upload();
  void Paste();
  void NewFolder();
  void Rename();
  // The path box's text for a path of the window ("Velquor\\a" shows as "Velquor/a").
  static std::string ShownPath(const std::string& path);
  void GoToTyped();
  LocalUpload::Clash AskClash(const std::string& disk_path, bool kinds_differ, bool& for_all);
  void OnGuiThread(const std::function<void()>& work);
  std::vector<WaitingFile> WaitingFiles();
  static std::string WaitReason(const DiskEngine& engine);
  void Delete();
  void Download();
  void OpenDownloadFolder();
  // Shows the current account's disk as the folder ~/Velquor (mounted first) in the file
  // manager.
  void OpenAsFolder();
  static std::string MountFolder();
  void Tick();
  void OpenSettings();
  void OpenTransfers();
  void OpenTrash();
  void ShowWindow();
  // Stops everything and ends the program; transfers go on at the next start.
  void ExitSequence();
  // A home without an account opens the account dialog (providers' settings, the browser
  // sign-in) rather than an empty window.
  void OfferFirstAccount();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildControls();
  void BuildTray();
  bool HidesToTray() const;
  void ShowContextMenu(const QPoint& position);
  void ItemActivated(QTreeWidgetItem* item);
  void EditFinished(QTreeWidgetItem* item);
  QTreeWidgetItem* MakeItem(const std::string& name, const FileEntry& entry);
  void UpdateItem(QTreeWidgetItem* item, const FileEntry& entry);
  void SetPath(const std::string& path);
  bool NeedAccount();
  Disk::Handle CurrentEngine();
  void UploadPath(DiskEngine& engine, const std::string& folder, const std::string& local);
  void CommandLoop();
  void DownloadLoop();

  QtNotifier notifier_;
  QComboBox* accounts_ = nullptr;
  QLineEdit* path_ = nullptr;
  QPointer<QDialog> transfer_window_;
  QTreeWidget* list_ = nullptr;
  QLabel* status_ = nullptr;
  // Why the catalog could not be read (empty while it can).
  QString catalog_problem_;
  // Said for a while after an account's change handed what moved to its next engine.
  QString resumed_note_;
  int64_t resumed_until_ms_ = 0;
  static constexpr int64_t kResumedNoteMs = 10000;
  QPushButton* transfers_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QTimer second_timer_;
  QTimer ten_second_timer_;

  std::string current_account_;
  std::string current_path_ = kRootLabel;
  uint64_t shown_generation_ = 0;  // the tree generation the list shows
  bool filling_ = false;

  // The transfers of every engine of the window, and what hears their trees change; declared
  // before the engines, which use them to the end.
  TransferProgress progress_;
  TreeWatch tree_watch_{[this] {
    QMetaObject::invokeMethod(
        this, [this] { RefillIfStale(); }, Qt::QueuedConnection);
  }};
  Disk disk_;
  FolderMount folder_mount_;  // goes before the engines it serves
  CommandQueue<UiCommand> commands_;
  CommandQueue<FolderDownloadItem> folder_downloads_;
  std::atomic<bool> running_{true};
  std::thread command_thread_;
  std::thread download_thread_;
  std::atomic<int> threads_running_{0};
};
