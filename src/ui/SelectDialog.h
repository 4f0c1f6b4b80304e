#pragma once

#include <QDialog>
#include <QStringList>

class QFileSystemModel;
class QLineEdit;
class QTreeView;

// Chooses files and folders together, which the standard file dialog cannot.
class SelectDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SelectDialog(QWidget* parent = nullptr);
  QStringList SelectedPaths() const;
  QTreeView* view() const { return view_; }
  QFileSystemModel* model() const { return model_; }
  // Shows `folder` and writes its path in the path field; false when it is no folder.
  bool GoTo(const QString& folder);
  // Hidden files and folders (names beginning with a dot) are listed too.
  void ShowHidden(bool shown);

 private:
  QFileSystemModel* model_;
  QTreeView* view_;
  QLineEdit* path_;
};
