/*
 * Plays a fixed transcript to a client over loopback TCP and notes where the client departs from
 * it. The constructor listens and learns its port before it starts the thread, so a client can
 * connect at once; Play hands the lines to Step one by one. Unread bytes wait in pending_ for the
 * playing thread, while received_, errors_ and begun_ are shared with the test under lock_. Finish
 * joins the thread before it closes the sockets.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // Other backslashes stay as they are, also one at the end of the text, where `next` is NUL.
    if (text[i] == '\\' && (next == 'r' || next == 'n' || next == '\\')) {
      out += next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes. A failure drops the rest without an entry in errors_.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<std::string> transcript)
    : transcript_(std::move(transcript)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listen_fd_, 4);
  // The address was bound with port 0, which lets the system choose a free one; this reads it
  // back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Play(); });
}

ScriptedServer::~ScriptedServer() { Finish(); }

std::string ScriptedServer::Finish() {
  // Waits for the transcript to end, and that includes a client connecting. A second call, as from
  // the destructor, finds nothing to join or close and returns the same errors.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  fd_ = listen_fd_ = -1;
  std::lock_guard<std::mutex> guard(lock_);
  return errors_;
}

std::string ScriptedServer::received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

void ScriptedServer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> guard(lock_);
  errors_ += what + "\n";
}

// One receive into the pending bytes, also kept in what the client sent.
bool ScriptedServer::ReceiveMore() {
  char buffer[65536];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  std::lock_guard<std::mutex> guard(lock_);
  received_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ScriptedServer::ReadBytes(size_t count) {
  while (pending_.size() < count) {
    if (!ReceiveMore()) return false;
  }
  // Bytes past `count` stay for the next step: of 10 pending, a count of 4 leaves 6.
  pending_.erase(0, count);
  return true;
}

bool ScriptedServer::ReadLine(std::string& line) {
  size_t lf;
  while ((lf = pending_.find('\n')) == std::string::npos) {
    if (!ReceiveMore()) return false;
  }
  line = pending_.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pending_.erase(0, lf + 1);
  return true;
}

void ScriptedServer::Drain(int ms) {
  struct timeval tv {
    // Seconds and microseconds: 1500 ms becomes 1 and 500000. The limit is on each silence, not on
    // the whole drain, and it stays set for later reads on this connection; 0 means no limit.
    ms / 1000, (ms % 1000) * 1000
  };
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
    std::lock_guard<std::mutex> guard(lock_);
    received_.append(buffer, static_cast<size_t>(n));
  }
}

// Plays one transcript line; false ends the transcript.
bool ScriptedServer::Step(const std::string& verb, const std::string& text) {
  if (verb == "S:") {
    SendAll(fd_, text + "\r\n");
  } else if (verb == "S+") {
    SendAll(fd_, text);
  } else if (verb == "SPLIT") {
    for (char c : text + "\r\n") {
      SendAll(fd_, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else if (verb == "C:") {
    std::string line;
    if (!ReadLine(line)) {
      Fail("client closed before: " + text);
      return false;
    }
    // A wrong line is noted and the transcript goes on; only a lost connection ends it here.
    if (line != text) Fail("expected [" + text + "] got [" + line + "]");
  } else if (verb == "CMAX") {
    std::string line;
    if (!ReadLine(line)) {
      Fail("client closed before a command");
      return false;
    }
    if (line.size() > std::strtoul(text.c_str(), nullptr, 10))
      Fail("a command of " + std::to_string(line.size()) + " bytes: " + line.substr(0, 40));
  } else if (verb == "C*") {
    if (!ReadBytes(std::strtoul(text.c_str(), nullptr, 10))) {
      Fail("client closed before " + text + " bytes");
      return false;
    }
  } else if (verb == "WAIT") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text.c_str())));
  } else if (verb == "TRICKLE") {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Ends when a send fails, as after the client has closed, or after two minutes.
    while (send(fd_, "x", 1, MSG_NOSIGNAL) == 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(text.c_str())));
  } else if (verb == "DRAIN") {
    Drain(std::atoi(text.c_str()));
  } else if (verb == "CLOSE" || verb == "ACCEPT") {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // Leftover bytes of the old connection must not be read as the next client's. CLOSE leaves fd_
    // at -1 and so ends the transcript; ACCEPT goes on with the next client.
    pending_.clear();
    fd_ = verb == "ACCEPT" ? accept(listen_fd_, nullptr, nullptr) : -1;
    return fd_ >= 0;
  } else {
    Fail("unknown step: " + verb);
    return false;
  }
  return true;
}

bool ScriptedServer::Reached(size_t step, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // Steps count from 0 and need only have begun: Reached(0) holds once begun_ is 1.
  return stepped_.wait_for(guard, limit, [&] { return begun_ > step; });
}

void ScriptedServer::Play() {
  fd_ = accept(listen_fd_, nullptr, nullptr);
  if (fd_ < 0) return Fail("no client connected");
  for (const std::string& step : transcript_) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++begun_;
    }
    stepped_.notify_all();
    // "C* 12" splits into "C*" and "12"; "CLOSE" has no blank, so it is all verb and the text is
    // empty.
    std::string verb = step.substr(0, step.find(' '));
    std::string text = step.size() > verb.size() + 1 ? Unescape(step.substr(verb.size() + 1)) : "";
    if (!Step(verb, text)) return;
  }
}
