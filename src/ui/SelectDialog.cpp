#include "ui/SelectDialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

SelectDialog::SelectDialog(QWidget* parent)
    : QDialog(parent), model_(new QFileSystemModel(this)), view_(new QTreeView(this)) {
  setWindowTitle("All files and folders(*.*)");
  setObjectName("selectDialog");
  model_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  model_->setRootPath(QDir::rootPath());
  view_->setModel(model_);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->setCurrentIndex(model_->index(QDir::homePath()));
  view_->setColumnWidth(0, 320);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("选择");
  buttons->button(QDialogButtonBox::Cancel)->setText("取消");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_);
  layout->addWidget(buttons);
  resize(640, 480);
}

QStringList SelectDialog::SelectedPaths() const {
  QStringList paths;
  for (const QModelIndex& index : view_->selectionModel()->selectedRows())
    paths << model_->filePath(index);
  return paths;
}
