#pragma once

#include "ui/RunningTransfersPage.h"
#include "ui/TabbedDialog.h"

// "传输管理": the running and waiting transfers and the files finished since start. It stays
// open beside the main window.
class TransferWindow : public TabbedDialog {
  Q_OBJECT
 public:
  TransferWindow(TransferProgress& progress, RunningTransfersPage::Cancel cancel,
                 RunningTransfersPage::Waiting waiting = nullptr, QWidget* parent = nullptr);
};
