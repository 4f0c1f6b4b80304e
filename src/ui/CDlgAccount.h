#pragma once

#include <QWidget>

class QTreeWidget;

// "帐户管理": the table of accounts with add, modify and delete.
class CDlgAccount : public QWidget {
  Q_OBJECT
 public:
  explicit CDlgAccount(QWidget* parent = nullptr);
  void Fill();

 public slots:
  void Add();
  void Modify();
  void Delete();

 private:
  QTreeWidget* table_;
};
