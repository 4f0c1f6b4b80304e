#include "mail/MailConnection.h"

#include <cstring>

#include "app/Logger.h"

bool MailConnection::Connect(const std::string& host, int port, bool use_tls) {
  host_ = host;
  port_ = port;
  use_tls_ = use_tls;
  connected_ = false;
  switch (socket_.Connect(host, port, connect_timeout_ms, io_timeout_ms)) {
    case Socket::Result::kOk:
      break;
    case Socket::Result::kNotResolved:
      last_error_ = "gethostbyname failed";
      return false;
    case Socket::Result::kNoSocket:
      last_error_ = "create connect error while connect";
      return false;
    case Socket::Result::kNotConnected:
      last_error_ = "connect failed, server:" + host;
      return false;
  }
  if (use_tls && !tls_.Handshake(socket_.fd(), host)) {
    VLOG(LOG_ERROR, "tls handshake with %s failed: %s", host.c_str(), tls_.error().c_str());
    socket_.Close();
    return false;
  }
  connected_ = true;
  return true;
}

bool MailConnection::StartTls() {
  // Bytes already buffered would have come before the handshake, outside the protection.
  if (!connected_ || tls_.IsOpen() || read_pos_ != buffer_.size()) return false;
  if (tls_.Handshake(socket_.fd(), host_)) return true;
  VLOG(LOG_ERROR, "starttls with %s failed: %s", host_.c_str(), tls_.error().c_str());
  Close();
  return false;
}

bool MailConnection::Send(const char* data, size_t size) {
  while (size > 0) {
    long n = tls_.IsOpen() ? tls_.Send(data, size) : socket_.Send(data, size);
    if (n <= 0) {
      if (!tls_.IsOpen()) last_error_ = "::send failed, server:" + host_;
      VLOG(LOG_ERROR, "send data failed");
      Close();
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long MailConnection::Receive(char* data, size_t capacity) {
  if (!connected_) return -1;
  long n = tls_.IsOpen() ? tls_.Receive(data, capacity) : socket_.Receive(data, capacity);
  if (n > 0) bytes_received_ += static_cast<unsigned long long>(n);
  if (n <= 0) {
    if (!tls_.IsOpen()) last_error_ = "::recv failed, server:" + host_;
    VLOG(LOG_ERROR, "receive data failed");
    Close();
  }
  return n;
}

long MailConnection::ReadLine(std::string& line) {
  std::string_view view;
  long length = ReadLineView(view);
  if (view.empty()) {
    line.clear();  // an empty view may carry no pointer at all
  } else {
    line.assign(view);
  }
  return length;
}

long MailConnection::ReadLineView(std::string_view& line) {
  line = std::string_view();
  size_t searched = read_pos_;
  for (;;) {
    const char* start = buffer_.data() + searched;
    const void* lf = memchr(start, '\n', buffer_.size() - searched);
    if (lf != nullptr) {
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
      line = std::string_view(buffer_.data() + read_pos_, end - read_pos_);
      read_pos_ = end;
      return static_cast<long>(line.size());
    }
    if (buffer_.size() - read_pos_ > kMaxLine) {
      VLOG(LOG_ERROR, "line from %s longer than %zu bytes", host_.c_str(), kMaxLine);
      Close();
      return -1;
    }
    if (buffer_.size() > kCompactAbove) {
      buffer_.erase(0, read_pos_);
      read_pos_ = 0;
    }
    searched = buffer_.size();
    long n = Receive(scratch_.data(), scratch_.size());
    if (n <= 0) return -1;  // Close() has dropped the buffer
    buffer_.append(scratch_.data(), static_cast<size_t>(n));
  }
}

void MailConnection::Close() {
  buffer_.clear();
  read_pos_ = 0;
  tls_.Close();
  socket_.Close();
  connected_ = false;
}
