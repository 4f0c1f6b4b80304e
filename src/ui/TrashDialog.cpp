/*
 * Lists one engine's trash and lets the user restore the selected files or empty it. Reload is the
 * single place that fills the list and the line on freed room; the constructor calls it, and so do
 * both actions once they have asked the engine for a change. Each list item carries the engine's
 * own path beside the converted text, and restoring goes by that path.
 */
#include "ui/TrashDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/DisplayText.h"
#include "app/LocalName.h"
#include "ui/MessageBoxes.h"

namespace {

constexpr const char* kEmptyQuestion =
    "清空回收站后，其中的文件将从所有电脑上永久删除，无法还原。确定清空吗？";

QString Text(const std::string& text) { return QString::fromUtf8(text.c_str()); }

}  // namespace

TrashDialog::TrashDialog(Disk::Handle engine, QWidget* parent)
    : QDialog(parent), engine_(std::move(engine)) {
  setWindowTitle("回收站");
  list_ = new QTreeWidget(this);
  list_->setObjectName("trashList");
  list_->setHeaderLabels({"名称", "原位置", "大小", "删除时间"});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setColumnWidth(0, 240);
  list_->setColumnWidth(1, 240);
  list_->headerItem()->setTextAlignment(2, Qt::AlignRight);
  auto* restore = new QPushButton("还原", this);
  restore->setObjectName("restoreButton");
  auto* empty = new QPushButton("清空回收站", this);
  empty->setObjectName("emptyTrashButton");
  auto* close = new QPushButton("关闭", this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(restore);
  buttons->addWidget(empty);
  buttons->addStretch();
  buttons->addWidget(close);
  freed_ = new QLabel(this);
  freed_->setObjectName("freedLabel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_, 1);
  layout->addWidget(freed_);
  layout->addLayout(buttons);
  resize(760, 420);
  connect(restore, &QPushButton::clicked, this, &TrashDialog::RestoreSelected);
  connect(empty, &QPushButton::clicked, this, &TrashDialog::EmptyTrash);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // Comes last, since Reload writes to both list_ and freed_.
  Reload();
}

// Files that leave the trash free the mailbox's room only once their parts leave the server;
// the last such deletion is shown with the room in use before and after it.
QString TrashDialog::FreedText(const DiskService::Freed& freed) {
  // No time means no deletion to tell of, and the label stays empty.
  if (freed.at <= 0) return QString();
  // The figures come in KiB while SizeText is given bytes: 3 becomes 3072.
  const auto kib = [](long long value) {
    return Text(SizeText(static_cast<int64_t>(value) * 1024));
  };
  return QString("邮箱空间：%1 删除前已用 %2，删除后已用 %3")
      .arg(Text(TimeText(freed.at)), kib(freed.before_kib), kib(freed.after_kib));
}

void TrashDialog::Reload() {
  freed_->setText(FreedText(DiskService(*engine_, nullptr).LastFreed()));
  // Cleared before the read, so a failed one leaves an empty list and no outdated entries.
  list_->clear();
  std::vector<TrashEntry> entries;
  if (!engine_->ListTrash(entries)) {
    MessageBoxes::Fail(this, "无法读取回收站");
    return;
  }
  for (const TrashEntry& entry : entries) {
    // Where it was, as the user wrote it: "/" for the top folder, "/photos/2013" below.
    const size_t slash = entry.path.rfind('\\');
    // For "\photos\2013\x.jpg" the last backslash is at 12, so the folder is "\photos\2013" before
    // conversion and the name "x.jpg"; for "\x.jpg" it is at 0 and the folder would be empty.
    const std::string folder =
        slash == 0 ? "/" : LocalName::PathToLocal(entry.path.substr(0, slash));
    auto* item =
        new QTreeWidgetItem(list_, {Text(ShownName(entry.path.substr(slash + 1))), Text(folder),
                                    Text(SizeText(entry.size)), Text(TimeText(entry.deleted_at))});
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    // The shown name and folder have been converted, so the path is kept unchanged for
    // RestoreSelected.
    item->setData(0, Qt::UserRole, Text(entry.path));
  }
}

void TrashDialog::RestoreSelected() {
  QStringList failures;
  // One failure does not stop the rest; the failures are gathered for a single box.
  for (QTreeWidgetItem* item : list_->selectedItems()) {
    const std::string path = item->data(0, Qt::UserRole).toString().toStdString();
    std::string restored, error;
    if (!engine_->RestoreFromTrash(path, restored, error))
      failures << Text(path) + "：" + Text(error);
  }
  // Must wait until the loop is over, because clearing the list deletes the items it walks
  // through. Coming before the box, it has the list up to date behind it.
  Reload();
  if (!failures.isEmpty()) MessageBoxes::Warn(this, "无法还原：\n" + failures.join("\n"));
}

void TrashDialog::EmptyTrash() {
  // With nothing listed there is no question and no call to the engine.
  if (list_->topLevelItemCount() == 0) return;
  if (!MessageBoxes::Ask(this, "回收站", kEmptyQuestion)) return;
  if (!engine_->EmptyTrash()) MessageBoxes::Fail(this, "无法清空回收站");
  // Runs after a failure as well, so the list shows what the trash holds now.
  Reload();
}
