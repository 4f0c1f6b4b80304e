#include "ui/FinishedTransfersPage.h"

#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/DisplayText.h"
#include "service/TransferProgress.h"
#include "ui/RefusalWords.h"

FinishedTransfersPage::FinishedTransfersPage(TransferProgress& progress, QWidget* parent)
    : QWidget(parent), progress_(progress), list_(new QTreeWidget(this)) {
  setObjectName("FinishedTransfersPage");
  list_->setObjectName("finishedList");
  list_->setHeaderLabels({"文件名", "大小", "时间", "原因"});
  list_->setColumnWidth(0, 200);
  list_->setColumnWidth(1, 100);
  list_->setColumnWidth(2, 150);
  list_->setColumnWidth(3, 300);
  list_->setRootIsDecorated(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  connect(&timer_, &QTimer::timeout, this, &FinishedTransfersPage::Fill);
  timer_.start(1000);
  // Filled at once, so the page does not stay empty until the first timeout.
  Fill();
}

void FinishedTransfersPage::Fill() {
  const std::vector<FinishedTransfer> finished = progress_.FinishedSince(seen_, seen_);
  for (auto it = finished.begin(); it != finished.end(); ++it) {
    auto* row = new QTreeWidgetItem;
    list_->insertTopLevelItem(0, row);
    const bool notice = it->note != MergeNote::kNone;
    QString direction = it->upload ? "上传" : "下载";
    const std::string& shown = notice || it->path.empty() ? it->name : it->path;
    row->setText(
        0, QString::fromStdString(shown) + (it->ok || notice ? "" : " (" + direction + "失败)"));
    row->setText(1, notice ? QString() : QString::fromStdString(SizeText(it->size)));
    row->setText(2, QString::fromStdString(TimeText(it->time)));
    // What a merge did, or why a file failed in the words of the server or the system.
    const std::string why = notice ? RefusalWords::Of(it->note, it->detail) : it->reason;
    row->setText(3, QString::fromStdString(why));
    row->setToolTip(0, QString::fromStdString(why));
    if (!it->ok) row->setForeground(0, Qt::red);
  }
  while (list_->topLevelItemCount() > static_cast<int>(TransferProgress::kMaxFinished))
    delete list_->takeTopLevelItem(list_->topLevelItemCount() - 1);
}
