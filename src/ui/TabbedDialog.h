#pragma once

#include <QDialog>

class QTabWidget;

// A modal window that shows pages as tabs under a caption, without OK, Cancel or Apply.
class TabbedDialog : public QDialog {
  Q_OBJECT
 public:
  TabbedDialog(const QString& caption, QWidget* parent = nullptr);
  void AddPage(QWidget* page, const QString& title);
  QTabWidget* tabs() const { return tabs_; }

 private:
  QTabWidget* tabs_;
};
