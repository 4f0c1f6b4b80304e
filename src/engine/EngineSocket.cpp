/*
 * Carries the events of a running engine to other processes over a Unix stream socket, as lines of
 * tab-separated fields. Listen makes the socket and starts a thread that accepts peers, checks
 * them and keeps their descriptors in a list guarded by a lock. The relay turns an observer call
 * into one line and sends it to the listed peers on the calling thread. Decode turns such a line
 * back into a call on an observer.
 */
#include "engine/EngineSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "app/Logger.h"

namespace {

// Tabs and line ends would split a field: names cannot hold them, a server's words can.
std::string Field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  // getline gives no field after a final tab, so a line whose last field is empty comes back one
  // field shorter; Decode's size checks allow for that.
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// Text without leading digits gives 0, and a number too large is clamped to the range of long
// long.
long long Number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

bool EngineSocket::Listen(const std::string& path, Wake wake) {
  sockaddr_un address{};
  // The terminating zero must fit too, hence >= rather than >.
  if (path.size() >= sizeof address.sun_path) {
    VLOG(LOG_WARNING, "%s: the path is too long for a socket; no other process can follow",
         path.c_str());
    return false;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The caller holds the account's worker lock: a socket file there is a crashed process's.
  unlink(path.c_str());
  // Owner-only; it sits in the home's private conf folder, and peers' users are checked too.
  const bool bound = listen_fd_ >= 0 &&
                     bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     chmod(path.c_str(), 0600) == 0;
  if (!bound || listen(listen_fd_, 8) != 0) {
    VLOG(LOG_WARNING, "%s: cannot listen: %s", path.c_str(), strerror(errno));
    if (listen_fd_ >= 0) close(listen_fd_);
    unlink(path.c_str());
    listen_fd_ = -1;
    return false;
  }
  // The path, the callback and the flag are set before the thread starts, because Accept reads
  // them: with open_ still false its loop would end at once.
  path_ = path;
  wake_ = std::move(wake);
  open_ = true;
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void EngineSocket::Close() {
  // The exchange lets one caller through, so a second Close, or one after a failed Listen, does
  // nothing.
  if (!open_.exchange(false)) return;
  shutdown(listen_fd_, SHUT_RDWR);  // ends the acceptor's wait at once
  // The join comes before the close, so the acceptor never polls a descriptor number that has been
  // closed and perhaps reused.
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(path_.c_str());
  std::lock_guard<std::mutex> guard(lock_);
  for (int fd : peers_) close(fd);
  peers_.clear();
}

void EngineSocket::Accept() {
  while (open_) {
    pollfd ready{listen_fd_, POLLIN, 0};
    // The wait ends after 200 ms at the latest, so the loop looks at open_ again even when no peer
    // comes.
    if (poll(&ready, 1, 200) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!Admit(fd)) {
      close(fd);
      continue;
    }
    {
      // The peer is listed before the engine is woken, so it also gets the events that the wake
      // sets off.
      std::lock_guard<std::mutex> guard(lock_);
      peers_.push_back(fd);
    }
    if (wake_) wake_();
  }
}

bool EngineSocket::Admit(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    VLOG(LOG_WARNING, "%s: a peer of another user was turned away", path_.c_str());
    return false;
  }
  pollfd ready{fd, POLLIN, 0};
  char request[16] = {};
  // A peer has two seconds to send its request; a silent one is refused, so it cannot hold up the
  // acceptor for good.
  if (poll(&ready, 1, 2000) <= 0) return false;
  const ssize_t n = recv(fd, request, sizeof request - 1, 0);
  return n > 0 && std::string(request, static_cast<size_t>(n)) == "watch\n";
}

void EngineSocket::Send(const std::string& line) {
  const std::string bytes = line + "\n";
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    // Never blocks the engine: a peer whose buffer is full is too far behind to follow.
    const ssize_t sent = send(*it, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A line sent in part counts as a failure as well: the next line would run into its torn end
    // and the peer would misread both.
    if (sent == static_cast<ssize_t>(bytes.size())) {
      ++it;
      continue;
    }
    close(*it);
    it = peers_.erase(it);
  }
}

std::string EngineSocket::Encode(const char* kind, const FinishedTransfer& transfer) {
  // The order of the fields is the contract with Decode, which reads them by position: an upload
  // that succeeded with 2048 bytes starts "file", 1, 1, 2048.
  return std::string(kind) + "\t" + (transfer.upload ? "1" : "0") + "\t" +
         (transfer.ok ? "1" : "0") + "\t" + std::to_string(transfer.size) + "\t" +
         std::to_string(transfer.time) + "\t" + std::to_string(transfer.file_id) + "\t" +
         Field(transfer.path) + "\t" + Field(transfer.name) + "\t" + Field(transfer.reason) + "\t" +
         std::to_string(static_cast<int>(transfer.note)) + "\t" + Field(transfer.detail);
}

bool EngineSocket::Decode(const std::string& line, DiskObserver& observer) {
  const std::vector<std::string> fields = Split(line);
  if (fields.empty()) return false;
  const std::string& kind = fields[0];
  // The first eight fields are required and the rest optional: with no note and an empty detail,
  // Encode's eleven fields arrive as ten.
  if ((kind == "part" || kind == "file") && fields.size() >= 8) {
    FinishedTransfer transfer;
    transfer.upload = fields[1] == "1";
    transfer.ok = fields[2] == "1";
    transfer.size = Number(fields[3]);
    transfer.time = Number(fields[4]);
    transfer.file_id = static_cast<int>(Number(fields[5]));
    transfer.path = fields[6];
    transfer.name = fields[7];
    transfer.reason = fields.size() > 8 ? fields[8] : "";
    transfer.note = MergeNoteOf(fields.size() > 9 ? Number(fields[9]) : 0);
    if (transfer.note != MergeNote::kNone) transfer.detail = fields.size() > 10 ? fields[10] : "";
    if (kind == "part")
      observer.PartMoved(transfer);
    else
      observer.FileEnded(transfer);
    return true;
  }
  if (kind == "queued" && fields.size() == 3) {
    observer.FileQueued(fields[2], fields[1] == "1");
    return true;
  }
  if (kind == "connection" && fields.size() == 2) {
    const long long code = Number(fields[1]);
    // The range is checked before the cast, so a number outside the enum's known span is refused
    // rather than passed on.
    if (code < 0 || code > static_cast<long long>(NetError::kProtocol)) return false;
    observer.ConnectionChanged(static_cast<NetError>(code));
    return true;
  }
  if (kind == "tree") {
    observer.TreeChanged();
    return true;
  }
  if (kind == "idle") {
    observer.Idle();
    return true;
  }
  return false;
}

void EngineSocket::Relay::FileQueued(const std::string& disk_path, bool upload) {
  socket_.Send(std::string("queued\t") + (upload ? "1" : "0") + "\t" + Field(disk_path));
}
void EngineSocket::Relay::PartMoved(const FinishedTransfer& part) {
  socket_.Send(Encode("part", part));
}
void EngineSocket::Relay::FileEnded(const FinishedTransfer& file) {
  socket_.Send(Encode("file", file));
}
void EngineSocket::Relay::TreeChanged() { socket_.Send("tree"); }
void EngineSocket::Relay::ConnectionChanged(NetError error) {
  socket_.Send("connection\t" + std::to_string(static_cast<int>(error)));
}
void EngineSocket::Relay::Idle() { socket_.Send("idle"); }
