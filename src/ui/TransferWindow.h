#pragma once

#include "ui/TabbedDialog.h"

class TransferProgress;

// "传输管理": the running transfers and the files finished since start.
class TransferWindow : public TabbedDialog {
  Q_OBJECT
 public:
  explicit TransferWindow(TransferProgress& progress, QWidget* parent = nullptr);
};
