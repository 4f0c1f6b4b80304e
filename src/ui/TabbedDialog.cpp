/*
 * Gives derived dialogs a caption and a tab widget filling the window, which becomes the parent of
 * each added page.
 */
#include "ui/TabbedDialog.h"

#include <QTabWidget>
#include <QVBoxLayout>

TabbedDialog::TabbedDialog(const QString& caption, QWidget* parent)
    : QDialog(parent), tabs_(new QTabWidget(this)) {
  setWindowTitle(caption);
  setObjectName("TabbedDialog");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  resize(620, 420);
}

void TabbedDialog::AddPage(QWidget* page, const QString& title) {
  page->setParent(tabs_);
  tabs_->addTab(page, title);
}
