#include "ui/RunningTransfersPage.h"

#include <QTreeWidget>
#include <QVBoxLayout>

#include "engine/TransferProgress.h"

namespace {

void SetRow(QTreeWidgetItem* row, const TransferInfo& info, const char* state) {
  row->setText(0, QString::fromStdString(info.name));
  row->setText(1, QString::number(info.total));
  row->setText(2, state);
  row->setText(3, QString::number(info.percent) + "%");
  row->setText(4, QString::number(info.speed) + "KB/s");
}

}  // namespace

RunningTransfersPage::RunningTransfersPage(TransferProgress& progress, QWidget* parent)
    : QWidget(parent), progress_(progress), list_(new QTreeWidget(this)) {
  setObjectName("RunningTransfersPage");
  list_->setObjectName("taskList");
  list_->setHeaderLabels({"文件名", "大小", "状态", "进度", "速度"});
  list_->setColumnWidth(0, 200);
  for (int column = 1; column < 5; ++column) list_->setColumnWidth(column, 100);
  list_->setRootIsDecorated(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  connect(&timer_, &QTimer::timeout, this, &RunningTransfersPage::Tick);
  timer_.start(1000);
}

// Rows are never removed: a finished transfer keeps its last values until the next one.
void RunningTransfersPage::Tick() {
  TransferInfo info;
  if (progress_.GetDownloadInfo(info)) {
    if (!download_row_) list_->insertTopLevelItem(0, new QTreeWidgetItem);
    SetRow(list_->topLevelItem(0), info, "正在下载");
    download_row_ = true;
  }
  if (progress_.GetUploadInfo(info)) {
    int row = download_row_ ? 1 : 0;
    if (!upload_row_) list_->insertTopLevelItem(row, new QTreeWidgetItem);
    SetRow(list_->topLevelItem(row), info, "正在上传");
    upload_row_ = true;
  }
}
