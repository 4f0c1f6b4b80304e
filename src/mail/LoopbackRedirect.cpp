#include "mail/LoopbackRedirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "mail/HttpClient.h"

namespace {

// Reads the request up to the end of its head; false when it never comes whole.
bool ReadHead(int connection, std::string& head) {
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    struct pollfd ready {
      connection, POLLIN, 0
    };
    if (poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0 || head.size() + static_cast<size_t>(n) > LoopbackRedirect::kMaxRequest)
      return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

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

int LoopbackRedirect::Serve(int connection, const std::string& state, std::string& code,
                            std::string& why) {
  std::string head;
  if (!ReadHead(connection, head)) return 0;
  // "GET /?code=...&state=... HTTP/1.1"
  const size_t first = head.find(' ');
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
  while (running == nullptr || running->load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd ready {
      listener_.get(), POLLIN, 0
    };
    const int polled = poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    FileDescriptor connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    const int served = Serve(connection.get(), state, code, why);
    if (served != 0) return served > 0;
  }
  why = running != nullptr && !running->load() ? "stopped"
                                               : "no sign-in came back from the browser in time";
  return false;
}
