/*
 * Lets the user pick files and folders together in a tree over a file system model whose headers
 * and details are given in Chinese. The dialog's own moves between folders go through GoTo, which
 * sets the tree's root and rewrites the path field, so the two agree. SelectedPaths reads the
 * choice from the tree's selection.
 */
#include "ui/SelectDialog.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/DisplayText.h"

namespace {

// The file system in Chinese: headers, sizes, kinds and dates as the main window writes them.
class ChineseFileSystemModel : public QFileSystemModel {
 public:
  using QFileSystemModel::QFileSystemModel;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    static const char* const kHeaders[] = {"名称", "大小", "类型", "修改日期"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 4)
      return QString::fromUtf8(kHeaders[section]);
    return QFileSystemModel::headerData(section, orientation, role);
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // Names, and other roles such as icons, stay with the base class; only the displayed text of
    // the later columns is replaced.
    if (role != Qt::DisplayRole || index.column() == 0) return QFileSystemModel::data(index, role);
    const QFileInfo info = fileInfo(index);
    switch (index.column()) {
      case 1:
        return info.isDir() ? QString() : QString::fromStdString(SizeText(info.size()));
      case 2:
        if (info.isDir()) return QString("文件夹");
        // Only the part after the last dot counts: "a.tar.gz" gives "GZ 文件", and "README" plain
        // "文件".
        return info.suffix().isEmpty() ? QString("文件") : info.suffix().toUpper() + " 文件";
      case 3:
        return QString::fromStdString(TimeText(info.lastModified().toSecsSinceEpoch()));
      default:
        return QFileSystemModel::data(index, role);
    }
  }
};

}  // namespace

SelectDialog::SelectDialog(QWidget* parent)
    : QDialog(parent),
      model_(new ChineseFileSystemModel(this)),
      view_(new QTreeView(this)),
      path_(new QLineEdit(this)) {
  setWindowTitle("选择文件和文件夹（所有文件 *.*）");
  setObjectName("selectDialog");
  // The model covers the whole file system while the view is rooted at one folder in it, so 上级目录
  // can climb above the home folder.
  model_->setRootPath(QDir::rootPath());
  ShowHidden(false);
  view_->setModel(model_);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // It opens at the home folder; 上级目录 climbs from there, and a path typed into the field
  // goes straight to its folder.
  path_->setObjectName("pathEdit");
  GoTo(QDir::homePath());
  connect(path_, &QLineEdit::returnPressed, this, [this] {
    // The typed text is tidied first: " /home/me/../other/ " becomes "/home/other". If that is no
    // folder, the field goes back to the path still shown.
    if (!GoTo(QDir::cleanPath(QDir::fromNativeSeparators(path_->text().trimmed()))))
      path_->setText(model_->filePath(view_->rootIndex()));
  });
  auto* up = new QPushButton("上级目录", this);
  up->setObjectName("upButton");
  // Otherwise the button could become the dialog's default and be pressed by Enter.
  up->setAutoDefault(false);
  connect(up, &QPushButton::clicked, this, [this] {
    const QModelIndex parent_index = view_->rootIndex().parent();
    // The top of the file system has no valid parent, so a click there does nothing.
    if (parent_index.isValid()) GoTo(model_->filePath(parent_index));
  });
  auto* hidden = new QCheckBox("显示隐藏文件", this);
  hidden->setObjectName("showHidden");
  connect(hidden, &QCheckBox::toggled, this, &SelectDialog::ShowHidden);
  auto* top = new QHBoxLayout;
  top->addWidget(up);
  top->addWidget(path_, 1);
  top->addWidget(hidden);
  view_->setColumnWidth(0, 320);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("选择");
  buttons->button(QDialogButtonBox::Cancel)->setText("取消");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(view_);
  layout->addWidget(buttons);
  resize(640, 480);
}

bool SelectDialog::GoTo(const QString& folder) {
  // The check comes before any change, so a refused path leaves the view and the field as they
  // were.
  if (!QFileInfo(folder).isDir()) return false;
  view_->setRootIndex(model_->index(folder));
  path_->setText(model_->filePath(view_->rootIndex()));
  return true;
}

void SelectDialog::ShowHidden(bool shown) {
  const QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot;
  model_->setFilter(shown ? filter | QDir::Hidden : filter);
}

QStringList SelectDialog::SelectedPaths() const {
  QStringList paths;
  // selectedRows gives one index per row; taking every selected cell would repeat each path once
  // per column.
  for (const QModelIndex& index : view_->selectionModel()->selectedRows())
    paths << model_->filePath(index);
  return paths;
}
