#pragma once

#include <QDialog>
#include <memory>

#include "service/Disk.h"
#include "service/DiskEngine.h"
#include "service/DiskService.h"

class QLabel;
class QTreeWidget;

// 回收站: the files deleted or replaced on any computer, with where they were, their size and
// when they went; 还原 puts the selected ones back (under a conflict name when the name is
// taken), 清空回收站 lets every one go after a question.
class TrashDialog : public QDialog {
  Q_OBJECT

 public:
  // The dialog holds the engine while it is open, even when its account changes meanwhile.
  TrashDialog(Disk::Handle engine, QWidget* parent = nullptr);

 public slots:
  void Reload();
  void RestoreSelected();
  void EmptyTrash();

  static QString FreedText(const DiskService::Freed& freed);

 private:
  Disk::Handle engine_;
  QTreeWidget* list_ = nullptr;
  QLabel* freed_ = nullptr;
};
