#pragma once

#include <QTimer>
#include <QWidget>

class QTreeWidget;
class TransferProgress;

// "已完成的任务": the files whose transfer ended while the program runs, newest first, taken in
// as they end; failed ones are marked.
class FinishedTransfersPage : public QWidget {
  Q_OBJECT
 public:
  explicit FinishedTransfersPage(TransferProgress& progress, QWidget* parent = nullptr);
  QTreeWidget* list() const { return list_; }

 public slots:
  void Fill();

 private:
  TransferProgress& progress_;
  QTreeWidget* list_;
  QTimer timer_;
  uint64_t seen_ = 0;  // the number of the last finished transfer shown
};
