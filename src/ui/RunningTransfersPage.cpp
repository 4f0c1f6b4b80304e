#include "ui/RunningTransfersPage.h"

#include <QMenu>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/DisplayText.h"

RunningTransfersPage::RunningTransfersPage(TransferProgress& progress, Cancel cancel,
                                           QWidget* parent)
    : QWidget(parent),
      progress_(progress),
      cancel_(std::move(cancel)),
      list_(new QTreeWidget(this)) {
  setObjectName("RunningTransfersPage");
  list_->setObjectName("taskList");
  list_->setHeaderLabels({"文件名", "大小", "状态", "进度", "速度", "剩余时间"});
  list_->setColumnWidth(0, 170);
  for (int column = 1; column < 6; ++column) list_->setColumnWidth(column, 72);
  list_->setRootIsDecorated(false);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  connect(&timer_, &QTimer::timeout, this, &RunningTransfersPage::Tick);
  connect(list_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = list_->itemAt(at);
    if (item == nullptr || !cancel_) return;
    QMenu menu(this);
    const int row = list_->indexOfTopLevelItem(item);
    menu.addAction("取消", this, [this, row] { CancelRow(row); });
    menu.exec(list_->viewport()->mapToGlobal(at));
  });
  timer_.start(1000);
}

void RunningTransfersPage::ShowRow(Row& row, int index, const TransferInfo& info,
                                   const char* state) {
  if (!row.shown) list_->insertTopLevelItem(index, new QTreeWidgetItem);
  row.shown = true;
  row.info = info;
  QTreeWidgetItem* item = list_->topLevelItem(index);
  const bool whole = info.file_size > 0;
  const int64_t size = whole ? info.file_size : info.total;
  const int64_t done =
      whole ? info.file_done : static_cast<int64_t>(info.total) * info.percent / 100;
  const int64_t rate = static_cast<int64_t>(info.speed) * 1000;  // bytes per second
  item->setText(0, QString::fromStdString(info.path.empty() ? info.name : info.path));
  item->setText(1, QString::fromStdString(ByteText(size)));
  item->setText(2, state);
  item->setText(3, QString::number(size > 0 ? done * 100 / size : 0) + "%");
  item->setText(4, QString::fromStdString(ByteText(rate)) + "/s");
  item->setText(5, rate > 0 ? QString::fromStdString(DurationText((size - done) / rate)) : "--");
}

// Rows are never removed: a finished transfer keeps its last values until the next one.
void RunningTransfersPage::Tick() {
  TransferInfo info;
  if (progress_.GetDownloadInfo(info)) ShowRow(download_, 0, info, "正在下载");
  if (progress_.GetUploadInfo(info)) ShowRow(upload_, download_.shown ? 1 : 0, info, "正在上传");
}

void RunningTransfersPage::CancelRow(int row) {
  if (!cancel_ || row < 0) return;
  const bool upload = !(download_.shown && row == 0);
  const Row& chosen = upload ? upload_ : download_;
  if (!chosen.shown) return;
  cancel_(chosen.info, upload);
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (item != nullptr) item->setText(2, "已取消");
}
