#pragma once

#include "ui/TabbedDialog.h"

// "系统设置": the general page and the accounts page, closed with 关闭.
class SettingsDialog : public TabbedDialog {
  Q_OBJECT
 public:
  explicit SettingsDialog(QWidget* parent = nullptr);
};
