#pragma once

#include <QDialog>
#include <QStringList>

class QFileSystemModel;
class QTreeView;

// Chooses files and folders together, which the standard file dialog cannot.
class SelectDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SelectDialog(QWidget* parent = nullptr);
  QStringList SelectedPaths() const;
  QTreeView* view() const { return view_; }
  QFileSystemModel* model() const { return model_; }

 private:
  QFileSystemModel* model_;
  QTreeView* view_;
};
