/*
 * Accepts loopback connections, parses one request from each and sends back what the handler
 * returns. Listen has to come before Serve, as it opens the socket and raises `running_`, which
 * Serve loops on; Start does both. ServeOne merges query and body fields into one map, where a
 * body field replaces a query field of the same name. The destructor lowers the flag and waits for
 * the threads.
 */
#include "support/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mail/HttpClient.h"

namespace {

// The head and the body the head's Content-Length announces; false when they never come.
bool ReadRequest(int connection, std::string& head, std::string& body) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end);
      size_t length = 0;
      const size_t field = head.find("Content-Length:");
      if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 15, nullptr, 10);
      // The 4 is the length of the two CRLFs that end the head: a head of 50 bytes announcing 10
      // is complete at 64 bytes. Without the field the body is empty.
      if (data.size() >= end + 4 + length) {
        body = data.substr(end + 4, length);
        return true;
      }
    }
    struct pollfd ready {
      connection, POLLIN, 0
    };
    // The 5 seconds start anew with each piece that arrives; a client silent for that long is
    // dropped.
    if (poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {}

HttpTestServer::~HttpTestServer() {
  running_ = false;
  // Serve notices the flag within its 100 ms poll and joins the connection threads before it
  // returns, so the listener is closed after its last use.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

bool HttpTestServer::Listen() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left 0, so bind picks a free one and getsockname reads back which.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  port_ = ntohs(address.sin_port);
  running_ = true;
  return true;
}

bool HttpTestServer::Start() {
  if (!Listen()) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void HttpTestServer::Serve() {
  while (running_) {
    struct pollfd ready {
      listener_, POLLIN, 0
    };
    if (poll(&ready, 1, 100) <= 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    connections_.emplace_back([this, connection] {
      ServeOne(connection);
      close(connection);
    });
  }
  for (std::thread& thread : connections_) thread.join();
}

void HttpTestServer::ServeOne(int connection) {
  std::string head, body;
  if (!ReadRequest(connection, head, body)) return;
  Request request;
  const size_t first = head.find(' ');
  // For "GET /token?a=1 HTTP/1.1" the blanks are at 3 and 14, which gives the 10 characters
  // "/token?a=1"; the path is then cut to "/token".
  const size_t second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  request.method = head.substr(0, first);
  request.path = head.substr(first + 1, second - first - 1);
  const size_t mark = request.path.find('?');
  if (mark != std::string::npos) {
    request.form = HttpClient::ParseForm(request.path.substr(mark + 1));
    request.path.erase(mark);
  }
  for (const auto& [name, value] : HttpClient::ParseForm(body)) request.form[name] = value;
  Answer answer;
  {
    // The lock is held while the handler runs, so a handler must not call requests(): it would
    // wait for its own lock.
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
    answer = handler_(request);
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                            " X\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                            answer.body;
  size_t sent = 0;
  while (sent < reply.size()) {
    // send may take only part of the reply, and MSG_NOSIGNAL turns a client that has gone into an
    // error instead of a SIGPIPE.
    const ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string HttpTestServer::BrowserGet(const std::string& uri, const std::string& query) {
  // The last colon is the one before the port; stoi stops at the slash behind it.
  const int port = std::stoi(uri.substr(uri.rfind(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      // Reads until the listener closes the connection; one that kept it open would block the
      // caller here.
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}
