#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

// The running window listens on a local socket in the program home; a second launch knocks
// there, so the first one shows its window, and ends.
class InstanceBeacon : public QObject {
  Q_OBJECT
 public:
  explicit InstanceBeacon(QObject* parent = nullptr) : QObject(parent) {}
  // Listens at `path`, calling `knocked` on the GUI thread for every knock; false when the
  // socket cannot be made.
  bool Listen(const QString& path, std::function<void()> knocked);
  // Knocks at `path`; false when nobody listens there (within a second).
  static bool Knock(const QString& path);

 private:
  QLocalServer* server_ = nullptr;
  std::function<void()> knocked_;
};
