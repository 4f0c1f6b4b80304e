/*
 * Fills the tabbed base dialog with two settings pages and puts a close button beneath the tabs.
 */
#include "ui/SettingsDialog.h"

#include <QDialogButtonBox>
#include <QLayout>
#include <QPushButton>

#include "ui/AccountsPage.h"
#include "ui/GeneralPage.h"

SettingsDialog::SettingsDialog(QWidget* parent) : TabbedDialog("系统设置", parent) {
  setObjectName("SettingsDialog");
  AddPage(new GeneralPage, "常规设置");
  AddPage(new AccountsPage, "账户管理");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->setObjectName("closeButtons");
  buttons->button(QDialogButtonBox::Close)->setText("关闭");
  // The Close button reports rejected; here it ends the dialog as accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::accept);
  layout()->addWidget(buttons);
}
