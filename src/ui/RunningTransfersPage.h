#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "engine/TransferProgress.h"

class QTreeWidget;

// "正在传输的任务": one row per file being downloaded (downloads first) or uploaded, the
// progress of its parts moving in parallel folded into the file's, with size, rate and time
// left; brought up to date every second. A row's progress never goes back; it leaves once its
// file ended, or when nothing of it moved for kIdleTicks (between two parts it stays). A row's
// context menu cancels its transfer.
class RunningTransfersPage : public QWidget {
  Q_OBJECT
 public:
  using Cancel = std::function<void(const TransferInfo& transfer, bool upload)>;
  explicit RunningTransfersPage(TransferProgress& progress, Cancel cancel = nullptr,
                                QWidget* parent = nullptr);
  QTreeWidget* list() const { return list_; }
  // Cancels the transfer shown in the row.
  void CancelRow(int row);

 public slots:
  void Tick();

 private:
  struct Row {
    bool upload = false;
    bool running = false;
    bool cancelled = false;
    int idle_ticks = 0;  // ticks since a part of it last moved
    TransferInfo info;   // the file's parts folded into one
  };
  // The running parts of a direction folded into one entry per file.
  static std::vector<Row> Fold(const std::vector<TransferInfo>& parts, bool upload);
  static bool SameFile(const Row& a, const Row& b);
  // Takes this tick's files of a direction into rows_.
  void Merge(std::vector<Row> files, bool upload);
  // Drops the rows of files that ended, and of those that stayed idle too long.
  void DropEnded();
  void ShowRow(int index, const Row& row);

  TransferProgress& progress_;
  Cancel cancel_;
  QTreeWidget* list_;
  QTimer timer_;
  std::vector<Row> rows_;  // downloads, then uploads
  uint64_t finished_seen_ = 0;

 public:
  static constexpr int kIdleTicks = 3;
};
