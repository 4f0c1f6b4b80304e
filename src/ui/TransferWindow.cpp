/*
 * Assembles a non-modal window from a running page and a finished page, both fed by the same
 * progress object.
 */
#include "ui/TransferWindow.h"

#include "ui/FinishedTransfersPage.h"
#include "ui/RunningTransfersPage.h"

TransferWindow::TransferWindow(TransferProgress& progress, RunningTransfersPage::Cancel cancel,
                               RunningTransfersPage::Waiting waiting, QWidget* parent)
    : TabbedDialog("传输管理", parent) {
  setObjectName("TransferWindow");
  setModal(false);
  auto* running = new RunningTransfersPage(progress, std::move(cancel), std::move(waiting));
  AddPage(running, "正在传输的任务");
  // Fills the list now, as the page's timer first fires after a second.
  running->Tick();
  AddPage(new FinishedTransfersPage(progress), "已完成的任务");
}
