/*
 * Lists the stored accounts in a table and hands adding and editing to AccountDialog, while
 * deletion goes straight to AccountService. The table is the page's only state: each row carries
 * its account's id as hidden data in column 0, and Modify and Delete work from the selected row.
 * After a change that went through, Fill rebuilds the whole table from the service, so no row is
 * patched in place.
 */
#include "ui/AccountsPage.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "service/AccountService.h"
#include "ui/AccountDialog.h"
#include "ui/MessageBoxes.h"

AccountsPage::AccountsPage(QWidget* parent) : QWidget(parent), table_(new QTreeWidget(this)) {
  setObjectName("AccountsPage");
  table_->setObjectName("accountTable");
  table_->setHeaderLabels({"邮箱", "服务器地址", "端口号", "加密传输", "文件分割大小"});
  for (int column = 1; column < 5; ++column) table_->setColumnWidth(column, 100);
  table_->setRootIsDecorated(false);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  auto* buttons = new QHBoxLayout;
  const std::pair<const char*, void (AccountsPage::*)()> actions[] = {
      {"增加", &AccountsPage::Add},
      {"修改", &AccountsPage::Modify},
      {"删除", &AccountsPage::Delete}};
  // The label and the member function pointer travel together, so a new button needs only one more
  // pair in the array.
  for (const auto& [text, slot] : actions) {
    auto* button = new QPushButton(text, this);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, slot);
    buttons->addWidget(button);
  }
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_);
  layout->addLayout(buttons);
  // Modify takes no item and reads the selection, which the double click has already set to that
  // row.
  connect(table_, &QTreeWidget::itemDoubleClicked, this, &AccountsPage::Modify);
  Fill();
}

void AccountsPage::Fill() {
  // Clearing comes before the read, so a failed read leaves an empty table beside the warning, not
  // old rows.
  table_->clear();
  std::vector<AccountInfo> accounts;
  AccountService service;
  const ServiceResult read = service.List(accounts);
  if (!read.ok()) {
    MessageBoxes::Warn(this, "无法读取账户列表: " + QString::fromStdString(read.detail));
    return;
  }
  for (const AccountInfo& a : accounts) {
    auto* row = new QTreeWidgetItem(table_);
    row->setText(0, QString::fromStdString(a.user));
    row->setText(1, QString::fromStdString(a.host));
    row->setText(2, QString::number(a.port));
    // An account with ssl_flag 0 that must still be encrypted shows as STARTTLS; ssl_flag 1 shows
    // as TLS whatever this says.
    const bool starttls = service.RequiresTls(a.id);
    row->setText(3, a.ssl_flag == 1 ? "TLS" : starttls ? "STARTTLS" : "无");
    row->setText(4, QString::number(a.part_size) + " MB");
    row->setData(0, Qt::UserRole, a.id);
  }
  // Addresses are shown whole.
  table_->resizeColumnToContents(0);
}

void AccountsPage::Add() {
  AccountDialog dialog(AccountInfo{}, this);
  // A cancelled dialog leaves the table and its selection as they were.
  if (dialog.exec() == QDialog::Accepted) Fill();
}

void AccountsPage::Modify() {
  QList<QTreeWidgetItem*> selected = table_->selectedItems();
  if (selected.isEmpty()) {
    MessageBoxes::Warn(this, "请先选中条目再执行修改操作!");
    return;
  }
  QTreeWidgetItem* row = selected.front();
  AccountInfo account;
  account.user = row->text(0).toStdString();
  account.host = row->text(1).toStdString();
  account.port = row->text(2).toInt();
  // Only "TLS" maps back to 1; "STARTTLS" and "无" both give 0, matching how Fill chose the text.
  account.ssl_flag = row->text(3) == "TLS" ? 1 : 0;
  account.part_size = row->text(4).toInt();
  account.id = row->data(0, Qt::UserRole).toInt();
  AccountDialog dialog(account, this);
  if (dialog.exec() == QDialog::Accepted) Fill();
}

void AccountsPage::Delete() {
  QList<QTreeWidgetItem*> selected = table_->selectedItems();
  if (selected.isEmpty()) {
    MessageBoxes::Warn(this, "请先选中条目再执行删除操作!");
    return;
  }
  int id = selected.front()->data(0, Qt::UserRole).toInt();
  // A row without a stored id reads as 0, which no saved account uses here.
  if (id <= 0) return;
  if (AccountService().Remove(id).ok()) Fill();
}
