#pragma once

#include <QWidget>

class QTreeWidget;

// "账户管理": the table of accounts with add, modify and delete.
class AccountsPage : public QWidget {
  Q_OBJECT
 public:
  explicit AccountsPage(QWidget* parent = nullptr);
  void Fill();

 public slots:
  void Add();
  void Modify();
  void Delete();

 private:
  QTreeWidget* table_;
};
