#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "service/LinkRate.h"
#include "service/TransferProgress.h"

class QLabel;
class QTreeWidget;

// A queued file no part of which moves now, and why it waits ("" when it simply waits its
// turn).
struct WaitingFile {
  bool upload = false;
  std::string account;
  int file_id = 0;
  std::string path;  // the disk path as shown ("/a/b.txt")
  int64_t size = 0;
  int64_t done = 0;  // bytes of it stored or fetched already
  std::string reason;
};

// "正在传输的任务": one row per file being downloaded (downloads first) or uploaded, the
// progress of its parts moving in parallel folded into the file's, with size, rate and time
// left, then the queued files that wait (with why, when the server cannot be reached); above
// them the whole of each direction, files and bytes. Brought up to date every second. A row's
// progress never goes back; it leaves once its file ended, or when nothing of it moved for
// kIdleTicks (while queued it then shows as waiting). A row's context menu cancels its transfer.
class RunningTransfersPage : public QWidget {
  Q_OBJECT
 public:
  using Cancel = std::function<void(const TransferInfo& transfer, bool upload)>;
  using Waiting = std::function<std::vector<WaitingFile>()>;
  explicit RunningTransfersPage(TransferProgress& progress, Cancel cancel = nullptr,
                                Waiting waiting = nullptr, QWidget* parent = nullptr);
  QTreeWidget* list() const { return list_; }
  QLabel* overall() const { return overall_; }
  // Cancels the transfer shown in the row.
  void CancelRow(int row);
  // A part as the status line shows it: "a.txt(第2部分)", or the name of a one-part file.
  static QString PartName(const TransferInfo& info);
  // The main window's status line: "正在下载 b.bin, 0% 0k/s", one line per running part,
  // downloads first.
  static QString StatusLine(TransferProgress& progress);

 public slots:
  void Tick();

 private:
  struct Row {
    bool upload = false;
    bool running = false;
    bool waiting = false;  // queued, nothing of it moving now
    std::string reason;    // why it waits
    bool cancelled = false;
    int idle_ticks = 0;  // ticks since a part of it last moved
    TransferInfo info;   // the file's parts folded into one
    // The file's rate from its bytes on their way, over the last seconds (kept with the row).
    std::shared_ptr<LinkRate> rate = std::make_shared<LinkRate>();
  };
  // The running parts of a direction folded into one entry per file.
  static std::vector<Row> Fold(const std::vector<TransferInfo>& parts, bool upload);
  static bool SameFile(const Row& a, const Row& b);
  // Takes this tick's files of a direction into rows_.
  void Merge(std::vector<Row> files, bool upload);
  // Drops the rows of files that ended, and of those that stayed idle too long.
  void DropEnded();
  // The queued files without a running row, as waiting rows after the others.
  void AddWaiting(const std::vector<WaitingFile>& waiting);
  void ShowRow(int index, const Row& row);
  void ShowOverall();

  TransferProgress& progress_;
  Cancel cancel_;
  Waiting waiting_;
  QLabel* overall_;
  QTreeWidget* list_;
  struct Ended {
    uint64_t files = 0;
    uint64_t failed = 0;
    int64_t bytes = 0;
  };
  Ended ended_[2];  // downloads, uploads: the files that ended since the page opened
  QTimer timer_;
  std::vector<Row> rows_;  // downloads, then uploads
  uint64_t finished_seen_ = 0;

 public:
  static constexpr int kIdleTicks = 3;
};
