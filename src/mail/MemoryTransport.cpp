/*
 * Joins two transports in one process through a shared Pipe: SendAll appends to the other end's
 * byte string, and Receive takes from this end's own. One lock guards both strings and both closed
 * flags, and `changed` wakes a waiting end when bytes arrive or an end closes.
 */
#include "mail/MemoryTransport.h"

#include <algorithm>

std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>>
MemoryTransport::Pair() {
  auto pipe = std::make_shared<Pipe>();
  // The constructor is private, so make_unique could not reach it. Both ends share ownership of
  // the Pipe, which lives until the later of them is gone.
  return {std::unique_ptr<MemoryTransport>(new MemoryTransport(pipe, 0)),
          std::unique_ptr<MemoryTransport>(new MemoryTransport(pipe, 1))};
}

bool MemoryTransport::SendAll(const char* data, size_t size, const WaitLimit&) {
  std::lock_guard<std::mutex> guard(pipe_->lock);
  if (pipe_->closed[side_] || pipe_->closed[1 - side_]) {
    SetError(NetError::kClosed, "the peer closed the pipe");
    return false;
  }
  pipe_->bytes[1 - side_].append(data, size);
  pipe_->changed.notify_all();
  return true;
}

long MemoryTransport::Receive(char* data, size_t capacity, const WaitLimit& limit) {
  std::unique_lock<std::mutex> guard(pipe_->lock);
  std::string& mine = pipe_->bytes[side_];
  for (;;) {
    // Looked at before the closed flags, so bytes sent ahead of a close are still delivered.
    if (!mine.empty()) {
      // With capacity 10, 25 bytes waiting and max_receive 4, this call gives 4 bytes and leaves
      // 21.
      size_t n = std::min({capacity, mine.size(), max_receive});
      mine.copy(data, n);
      mine.erase(0, n);
      return static_cast<long>(n);
    }
    if (pipe_->closed[side_] || pipe_->closed[1 - side_]) {
      SetError(NetError::kClosed, "the peer closed the pipe");
      return 0;
    }
    if (limit.Cancelled() || limit.Expired()) {
      SetError(LimitError(limit), "wait ended by its limit");
      return -1;
    }
    // Clearing the caller's running flag does not signal `changed`, so the wait goes in slices and
    // the loop looks at the limit again after each.
    pipe_->changed.wait_for(guard, std::chrono::milliseconds(limit.SliceMs()));
  }
}

// An in-memory pipe has no descriptor to poll beside `wake`: its waits end with their slice.
bool MemoryTransport::WaitReadable(int ms, int /*wake*/) {
  std::unique_lock<std::mutex> guard(pipe_->lock);
  return pipe_->changed.wait_for(guard, std::chrono::milliseconds(ms), [this] {
    return !pipe_->bytes[side_].empty() || pipe_->closed[1 - side_];
  });
}

bool MemoryTransport::StartTls(const std::string&, const WaitLimit&) {
  SetError(NetError::kTlsFailed, "an in-memory pipe speaks no TLS");
  return false;
}

void MemoryTransport::Close() {
  std::lock_guard<std::mutex> guard(pipe_->lock);
  pipe_->closed[side_] = true;
  pipe_->changed.notify_all();
}

std::string MemoryTransport::TakeReceived() {
  std::lock_guard<std::mutex> guard(pipe_->lock);
  std::string bytes;
  bytes.swap(pipe_->bytes[side_]);
  return bytes;
}
