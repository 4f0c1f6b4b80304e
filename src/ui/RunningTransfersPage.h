#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>

#include "engine/TransferProgress.h"

class QTreeWidget;

// "正在传输的任务": one row per file being downloaded (row 0) or uploaded, its parts' progress
// folded into the file's, with size, rate and time left; brought up to date every second.
// A row's context menu cancels its transfer.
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
    bool shown = false;
    TransferInfo info;
  };
  void ShowRow(Row& row, int index, const TransferInfo& info, const char* state);

  TransferProgress& progress_;
  Cancel cancel_;
  QTreeWidget* list_;
  QTimer timer_;
  Row download_;
  Row upload_;
};
