#include "ui/QtNotifier.h"

#include <QMessageBox>
#include <QThread>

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
  if (quiet) return;
  QMessageBox::information(window_, QStringLiteral("Velquor"), text);
}
