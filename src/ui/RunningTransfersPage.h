#pragma once

#include <QTimer>
#include <QWidget>

class QTreeWidget;
class TransferProgress;

// "正在传输的任务": the running download (row 0) and upload, brought up to date every second.
class RunningTransfersPage : public QWidget {
  Q_OBJECT
 public:
  explicit RunningTransfersPage(TransferProgress& progress, QWidget* parent = nullptr);
  QTreeWidget* list() const { return list_; }

 public slots:
  void Tick();

 private:
  TransferProgress& progress_;
  QTreeWidget* list_;
  QTimer timer_;
  bool download_row_ = false;
  bool upload_row_ = false;
};
