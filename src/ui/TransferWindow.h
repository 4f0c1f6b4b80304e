#pragma once

#include "ui/RunningTransfersPage.h"
#include "ui/TabbedDialog.h"

// "传输管理": the running transfers and the files finished since start.
class TransferWindow : public TabbedDialog {
  Q_OBJECT
 public:
  TransferWindow(TransferProgress& progress, RunningTransfersPage::Cancel cancel,
                 QWidget* parent = nullptr);
};
