#include "ui/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

int Show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
         QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  const std::pair<QMessageBox::StandardButton, const char*> names[] = {
      {QMessageBox::Ok, "确定"},
      {QMessageBox::Yes, "是"},
      {QMessageBox::No, "否"},
      {QMessageBox::Cancel, "取消"}};
  for (const auto& [button, name] : names) {
    if (box.button(button) != nullptr) box.button(button)->setText(QString::fromUtf8(name));
  }
  return box.exec();
}

}  // namespace

void MessageBoxes::Inform(QWidget* parent, const QString& text) {
  Show(parent, QMessageBox::Information, "Velquor", text, QMessageBox::Ok);
}

void MessageBoxes::Warn(QWidget* parent, const QString& text) {
  Show(parent, QMessageBox::Warning, "Velquor", text, QMessageBox::Ok);
}

void MessageBoxes::Fail(QWidget* parent, const QString& text) {
  Show(parent, QMessageBox::Critical, "Velquor", text, QMessageBox::Ok);
}

bool MessageBoxes::Ask(QWidget* parent, const QString& title, const QString& question) {
  return Show(parent, QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}
