/*
 * Provides a titled dialog around one tab widget, which becomes the parent of the pages added and
 * deletes them with itself.
 */
#include "ui/CMySheet.h"

#include <QTabWidget>
#include <QVBoxLayout>

CMySheet::CMySheet(const QString& caption, QWidget* parent)
    : QDialog(parent), tabs_(new QTabWidget(this)) {
  setWindowTitle(caption);
  setObjectName("CMySheet");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  resize(620, 420);
}

void CMySheet::AddPage(QWidget* page, const QString& title) {
  page->setParent(tabs_);
  tabs_->addTab(page, title);
}
