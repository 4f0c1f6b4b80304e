/*
 * Runs a one-shot HTTP listener on the loopback address and takes the authorisation code out of
 * the request that a browser is redirected with. Listen has to succeed before Wait, which polls
 * the listener and its accepted connections together on the calling thread. ReadMore collects each
 * connection's bytes until the blank line that ends a head; Serve then judges that head and
 * replies through Answer. A result of 0 drops the one connection and the loop goes on, while 1 or
 * -1 ends the wait.
 */
#include "mail/LoopbackRedirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <vector>

#include "mail/HttpClient.h"

namespace {

// A browser connection whose request head is still coming: browsers open connections ahead of
// use, so one that stays silent must not hold up the one that carries the redirect.
struct Pending {
  explicit Pending(int fd) : connection(fd) {}
  FileDescriptor connection;
  std::string head;
};

// Reads what `pending` has sent; false when it closed or sent more than a request head holds.
bool ReadMore(Pending& pending) {
  char buffer[2048];
  const ssize_t n = recv(pending.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  // Having nothing to read is no failure: the connection stays in the list and a later poll
  // reports it again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // Zero means the peer closed. The size is checked before the append, so `head` never passes
  // kMaxRequest: with 15000 bytes held and 2048 read, 17048 is above 16384 and the connection is
  // given up.
  if (n <= 0 || pending.head.size() + static_cast<size_t>(n) > LoopbackRedirect::kMaxRequest)
    return false;
  pending.head.append(buffer, static_cast<size_t>(n));
  return true;
}

// `words` goes into the HTML as it stands. Callers here pass fixed sentences; text from the
// request goes to `why` instead.
void Answer(int connection, const char* status, const std::string& words) {
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velquor"
      "</title></head><body><p>" +
      words + "</p></body></html>";
  const std::string reply = std::string("HTTP/1.1 ") + status +
                            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page.size()) +
                            "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page;
  size_t sent = 0;
  // send may take only part of the reply, so the loop resumes at `sent`. MSG_NOSIGNAL makes a
  // browser that has gone an error return rather than a SIGPIPE, and the outcome of the sign-in
  // does not depend on the page arriving.
  while (sent < reply.size()) {
    const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

bool LoopbackRedirect::Listen(std::string& why) {
  FileDescriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in address {};
  // The port stays 0, which lets the kernel pick a free one; getsockname below writes the chosen
  // port back into `address`.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    why = std::string("cannot listen on 127.0.0.1: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  listener_.Reset(fd.Release());
  return true;
}

int LoopbackRedirect::Serve(int connection, const std::string& head, const std::string& state,
                            std::string& code, std::string& why) {
  // "GET /?code=...&state=... HTTP/1.1"
  const size_t first = head.find(' ');
  // Without any space `first` is npos and `first + 1` wraps to 0; this search then finds nothing
  // either, and the request gets the 400.
  const size_t second = head.find(' ', first + 1);
  if (head.rfind("GET ", 0) != 0 || second == std::string::npos) {
    Answer(connection, "400 Bad Request", "Not a sign-in.");
    return 0;
  }
  const std::string target = head.substr(first + 1, second - first - 1);
  const size_t mark = target.find('?');
  auto values = HttpClient::ParseForm(mark == std::string::npos ? "" : target.substr(mark + 1));
  if (values.count("code") == 0 && values.count("error") == 0) {
    Answer(connection, "404 Not Found", "Not a sign-in.");
    return 0;
  }
  // The state is compared before either outcome is read, so a refusal has to carry it just as a
  // code does.
  if (values["state"] != state) {
    // Another page's request, or a forged one: it must not end this sign-in.
    Answer(connection, "400 Bad Request", "This sign-in was not started here.");
    return 0;
  }
  if (values.count("error") != 0) {
    why = "the provider refused the sign-in: " + values["error"].substr(0, 100);
    Answer(connection, "200 OK", "The sign-in was refused. You can close this page.");
    return -1;
  }
  code = values["code"];
  Answer(connection, "200 OK", "Velquor is signed in. You can close this page.");
  return 1;
}

bool LoopbackRedirect::Wait(const std::string& state, int timeout_seconds, std::string& code,
                            std::string& why, const std::atomic<bool>* running) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // A list lets an entry be erased during the walk without moving the others.
  std::list<Pending> pending;
  while (running == nullptr || running->load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> ready = {{listener_.get(), POLLIN, 0}};
    for (const Pending& one : pending) ready.push_back({one.connection.get(), POLLIN, 0});
    // The 250 ms cap bounds how long a cleared `running` goes unnoticed; with 90 ms left, the wait
    // is 90.
    const int polled =
        poll(ready.data(), ready.size(), static_cast<int>(std::min<long long>(left.count(), 250)));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    // Slot 0 is the listener and the rest follow the order of `pending`. The loop header advances
    // `slot` on every path, erasing included, so it stays in step with `one`.
    auto slot = ready.begin() + 1;
    for (auto one = pending.begin(); one != pending.end(); ++slot) {
      if (slot->revents == 0) {
        ++one;
        continue;
      }
      const bool open = ReadMore(*one);
      if (open && one->head.find("\r\n\r\n") == std::string::npos) {
        ++one;
        continue;
      }
      const int served = open ? Serve(one->connection.get(), one->head, state, code, why) : 0;
      if (served != 0) return served > 0;
      one = pending.erase(one);
    }
    // Accepting comes after the walk because a new connection has no slot in `ready` yet. A ninth
    // one pushes out the oldest.
    if (ready[0].revents != 0) {
      const int connection = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) pending.emplace_back(connection);
      if (pending.size() > kMaxPending) pending.pop_front();
    }
  }
  why = running != nullptr && !running->load() ? "stopped"
                                               : "no sign-in came back from the browser in time";
  return false;
}
