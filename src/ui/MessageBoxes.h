#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The program's message boxes: Chinese buttons (确定, 是/否) and the icon that fits the news — a
// warning for something the user can mend, critical for a failure, information otherwise.
class MessageBoxes {
 public:
  static void Inform(QWidget* parent, const QString& text);
  static void Warn(QWidget* parent, const QString& text);
  static void Fail(QWidget* parent, const QString& text);
  // True for 是.
  static bool Ask(QWidget* parent, const QString& title, const QString& question);
  // One of `choices` (index into it) for a question; `for_all` is the state of the box's
  // check box "以后的同名项目都这样处理".
  static int Choose(QWidget* parent, const QString& question, const QStringList& choices,
                    bool& for_all);
};
