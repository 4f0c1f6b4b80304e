#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

// Hands the next modal window of type `Modal` to `answer` as soon as it appears (looked for
// every 10 ms after `delay_ms`).
template <class Modal>
void OnNextModal(std::function<void(Modal*)> answer, int delay_ms = 0) {
  QTimer::singleShot(delay_ms, [answer = std::move(answer)]() mutable {
    auto* modal = qobject_cast<Modal*>(QApplication::activeModalWidget());
    if (modal == nullptr) {
      OnNextModal<Modal>(std::move(answer), 10);
      return;
    }
    answer(modal);
  });
}

// Answers the next modal message box with `button` as soon as it appears, keeping its text.
inline void AnswerNextBox(QMessageBox::StandardButton button, QString* text = nullptr) {
  OnNextModal<QMessageBox>([button, text](QMessageBox* box) {
    if (text != nullptr) *text = box->text();
    box->button(button)->click();
  });
}

// Closes the next modal dialog as its 取消 would, keeping its title.
inline void RejectNextDialog(QString* title = nullptr) {
  OnNextModal<QDialog>([title](QDialog* dialog) {
    if (title != nullptr) *title = dialog->windowTitle();
    dialog->reject();
  });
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
