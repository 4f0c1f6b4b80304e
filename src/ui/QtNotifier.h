#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>

#include "app/UserNotifier.h"

// Shows the engine's and the catalog's messages as modal boxes on the GUI thread; a call from
// another thread waits until the box is closed.
class QtNotifier : public QObject, public UserNotifier {
  Q_OBJECT
 public:
  explicit QtNotifier(QWidget* parent_window) : window_(parent_window) {}
  void ShowMessage(const std::string& text) override;
  // Set while the window closes: messages are dropped so that no thread waits on a box.
  std::atomic<bool> quiet{false};

 public slots:
  void ShowOnGuiThread(const QString& text);

 private:
  QWidget* window_;
};
