#include "mail/MailConnection.h"

#include <cstring>

#include "app/Logger.h"
#include "mail/NetTransport.h"

bool MailConnection::Connect(const std::string& host, int port, bool use_tls) {
  Close();
  host_ = host;
  error_ = NetError::kNone;
  // The transport stays local until it is connected and any handshake is done, so `transport_`
  // never holds a half-made connection.
  std::unique_ptr<Transport> transport;
  if (factory) {
    transport = factory(host, port);
    if (!transport) {
      Fail(NetError::kRefused, "no pipe to " + host);
      return false;
    }
  } else {
    auto net = std::make_unique<NetTransport>();
    if (!net->Connect(host, port, WaitLimit::After(connect_timeout_ms, running))) {
      Fail(net->error(), net->detail());
      return false;
    }
    transport = std::move(net);
  }
  // The handshake gets a fresh limit of its own: at the default 30000 ms, connecting and TLS
  // together may take about 60 seconds.
  if (use_tls && !transport->StartTls(host, WaitLimit::After(connect_timeout_ms, running))) {
    Fail(transport->error(), transport->detail());
    return false;
  }
  transport_ = std::move(transport);
  connected_ = true;
  Arm(io_timeout_ms);
  return true;
}

void MailConnection::Attach(std::unique_ptr<Transport> transport, const std::string& host) {
  Close();
  host_ = host;
  error_ = NetError::kNone;
  transport_ = std::move(transport);
  connected_ = transport_ != nullptr;
  Arm(io_timeout_ms);
}

bool MailConnection::StartTls() {
  // Bytes already buffered would have come before the handshake, outside the protection.
  if (!connected_ || IsTls() || read_pos_ != buffer_.size()) return false;
  if (transport_->StartTls(host_, WaitLimit::After(connect_timeout_ms, running))) return true;
  // A failed upgrade closes the connection, so the caller cannot carry on in plain text.
  Fail(transport_->error(), transport_->detail());
  return false;
}

// The detail is copied and logged before Close destroys the transport it may have come from. Close
// leaves both error fields alone, so they can be read afterwards.
void MailConnection::Fail(NetError error, const std::string& detail) {
  error_ = error;
  last_error_ = detail;
  if (error != NetError::kCancelled)
    VLOG(LOG_ERROR, "connection to %s failed: %s", host_.c_str(), detail.c_str());
  Close();
}

bool MailConnection::Send(const char* data, size_t size) {
  if (!connected_) return false;
  if (transport_->SendAll(data, size, limit_)) return true;
  Fail(transport_->error(), "send: " + transport_->detail());
  return false;
}

// One more block from the transport into the buffer.
bool MailConnection::Fill() {
  if (!connected_) return false;
  long n = transport_->Receive(scratch_.data(), scratch_.size(), limit_);
  if (n <= 0) {
    Fail(transport_->error(), "receive: " + transport_->detail());
    return false;
  }
  bytes_received_ += static_cast<unsigned long long>(n);
  buffer_.append(scratch_.data(), static_cast<size_t>(n));
  return true;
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
  // Each search starts where the last one ended, so a line arriving in many blocks is not scanned
  // again from its start.
  size_t searched = read_pos_;
  for (;;) {
    const char* start = buffer_.data() + searched;
    const void* lf = memchr(start, '\n', buffer_.size() - searched);
    if (lf != nullptr) {
      // `end` lies just past the LF: with `read_pos_` 10 and the LF at index 14, it is 15 and the
      // view has 5 bytes.
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
      line = std::string_view(buffer_.data() + read_pos_, end - read_pos_);
      read_pos_ = end;
      return static_cast<long>(line.size());
    }
    // Only a line still lacking its LF is measured here, before more is read for it.
    if (buffer_.size() - read_pos_ > kMaxLine) {
      Fail(NetError::kProtocol, "a line longer than " + std::to_string(kMaxLine) + " bytes");
      return -1;
    }
    // Consumed bytes are cut off just before a refill. This moves the buffer's contents, so
    // `searched` must be set after it, not before.
    if (buffer_.size() > kCompactAbove) {
      buffer_.erase(0, read_pos_);
      read_pos_ = 0;
    }
    searched = buffer_.size();
    if (!Fill()) return -1;  // Fail() has dropped the buffer
  }
}

bool MailConnection::ReadExact(unsigned long long count, const Sink& sink) {
  while (count > 0) {
    if (read_pos_ == buffer_.size()) {
      buffer_.clear();
      read_pos_ = 0;
      if (!Fill()) return false;
    }
    size_t take = buffer_.size() - read_pos_;
    // Bytes beyond the literal stay buffered for the next read: with 500 buffered and a count of
    // 300, the sink gets 300 and 200 remain.
    if (take > count) take = static_cast<size_t>(count);
    std::string_view piece(buffer_.data() + read_pos_, take);
    // Position and count advance before the sink runs. A sink that refuses the last piece
    // therefore finds `count` at 0, and the connection stays open at the right place in the
    // stream.
    read_pos_ += take;
    count -= take;
    if (!sink(piece)) {
      if (count > 0) Close();  // the rest of the literal is still coming
      return false;
    }
  }
  return true;
}

bool MailConnection::WaitReadable(int ms) {
  if (!connected_) return false;
  return read_pos_ < buffer_.size() || transport_->WaitReadable(ms, wake_.get());
}

void MailConnection::Interrupt() {
  const uint64_t one = 1;
  if (wake_.get() >= 0 && write(wake_.get(), &one, sizeof one) < 0) return;  // signalled already
}

void MailConnection::Close() {
  buffer_.clear();
  read_pos_ = 0;
  if (transport_) transport_->Close();
  transport_.reset();
  connected_ = false;
}
