/*
 * Shows warnings on the notifier's own thread; a caller on another thread waits until the box is
 * closed.
 */
#include "ui/QtNotifier.h"

#include <QThread>

#include "ui/MessageBoxes.h"

void QtNotifier::ShowMessage(const std::string& text) {
  if (quiet) return;
  QString message = QString::fromStdString(text);
  if (QThread::currentThread() == thread()) {
    ShowOnGuiThread(message);
  } else {
    QMetaObject::invokeMethod(this, "ShowOnGuiThread", Qt::BlockingQueuedConnection,
                              Q_ARG(QString, message));
  }
}

void QtNotifier::ShowOnGuiThread(const QString& text) {
  // Checked again, as quiet may be set while the call is still queued.
  if (quiet) return;
  MessageBoxes::Warn(window_, text);
}
