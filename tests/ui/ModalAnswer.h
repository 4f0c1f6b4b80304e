#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

// Answers the next modal message box with `button` as soon as it appears, keeping its text.
inline void AnswerNextBox(QMessageBox::StandardButton button, QString* text = nullptr) {
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [button, text, attempt] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, *attempt);
      return;
    }
    if (text != nullptr) *text = box->text();
    box->button(button)->click();
  };
  QTimer::singleShot(0, *attempt);
}
