/*
 * Shows modal message boxes and returns once the user has answered. Boxes with standard buttons
 * share one helper that puts Chinese captions on them; a question with free choices builds its own
 * box and reports the pick as a position in the caller's list.
 */
#include "ui/MessageBoxes.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <vector>

namespace {

int Show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
         QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  const std::pair<QMessageBox::StandardButton, const char*> names[] = {
      {QMessageBox::Ok, "确定"},
      {QMessageBox::Yes, "是"},
      {QMessageBox::No, "否"},
      {QMessageBox::Cancel, "取消"}};
  // button() gives null for a button the box lacks, so one table serves both 确定 alone and 是/否.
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

int MessageBoxes::Choose(QWidget* parent, const QString& question, const QStringList& choices,
                         bool& for_all) {
  QMessageBox box(QMessageBox::Question, "Velquor", question, QMessageBox::NoButton, parent);
  // Same order as choices: the buttons share one role, so only the position here tells them apart.
  std::vector<QAbstractButton*> buttons;
  for (const QString& choice : choices)
    buttons.push_back(box.addButton(choice, QMessageBox::AcceptRole));
  auto* all = new QCheckBox("以后的同名项目都这样处理", &box);
  box.setCheckBox(all);
  box.exec();
  // Written even when -1 is returned, so the caller must settle it in that case.
  for_all = all->isChecked();
  // With 替换, 跳过, 保留两者 a click on 跳过 gives 1; without 替换 it gives 0.
  const auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
  return chosen == buttons.end() ? -1 : static_cast<int>(chosen - buttons.begin());
}

bool MessageBoxes::Ask(QWidget* parent, const QString& title, const QString& question) {
  return Show(parent, QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}
