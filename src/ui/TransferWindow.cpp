#include "ui/TransferWindow.h"

#include "ui/FinishedTransfersPage.h"
#include "ui/RunningTransfersPage.h"

TransferWindow::TransferWindow(TransferProgress& progress, RunningTransfersPage::Cancel cancel,
                               QWidget* parent)
    : TabbedDialog("传输管理", parent) {
  setObjectName("TransferWindow");
  AddPage(new RunningTransfersPage(progress, std::move(cancel)), "正在传输的任务");
  AddPage(new FinishedTransfersPage(progress), "已完成的任务");
}
