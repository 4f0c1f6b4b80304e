/*
 * Lets a second launch wake the running window through a local socket. Listen() keeps the callback
 * and serves knocks from the event loop; Knock() blocks, for up to a second to connect and another
 * to send.
 */
#include "ui/InstanceBeacon.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr char kKnock[] = "show\n";

}  // namespace

bool InstanceBeacon::Listen(const QString& path, std::function<void()> knocked) {
  knocked_ = std::move(knocked);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock of the single instance is held: a socket left there is a crashed copy's.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // Several connections can be waiting behind one signal, so the queue is emptied; each socket
    // deletes itself after it disconnects.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->readAll().startsWith("show") && knocked_) knocked_();
        socket->disconnectFromServer();
      });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

bool InstanceBeacon::Knock(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kKnock);
  return socket.waitForBytesWritten(1000);
}
