#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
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

// Closes the next modal dialog as its 取消 would, keeping its title.
inline void RejectNextDialog(QString* title = nullptr) {
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [title, attempt] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      QTimer::singleShot(10, *attempt);
      return;
    }
    if (title != nullptr) *title = dialog->windowTitle();
    dialog->reject();
  };
  QTimer::singleShot(0, *attempt);
}

// Answers every question box shown while it lives with the button named `choice`, its check
// box set to `for_all`; counts the boxes and keeps the last one's text.
class ChoiceAnswerer {
 public:
  ChoiceAnswerer(const QString& choice, bool for_all) {
    QObject::connect(&timer_, &QTimer::timeout, [this, choice, for_all] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() != choice) continue;
        ++asked;
        text = box->text();
        if (box->checkBox() != nullptr) box->checkBox()->setChecked(for_all);
        button->click();
        return;
      }
    });
    timer_.start(10);
  }
  int asked = 0;
  QString text;

 private:
  QTimer timer_;
};
