/*
 * Relays TCP connections between a loopback port and a target port, counting the traffic and, when
 * asked, slowing or cutting it. One thread accepts clients and connects onward. Each connected
 * pair gets a relay thread that runs one pump per direction, and a pump is a reader and a writer
 * joined by a bounded queue. The counters are atomics, while lock_ guards relays_ and fds_lock_
 * guards the open descriptors. Teardown clears running_, then joins the acceptor before the
 * relays.
 */
#include "support/ByteProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace {

int Listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
    return -1;
  // The address was bound with port 0, so the kernel picked a free port; it has to be read back
  // here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
    // the whole test process. A send may also take part of the data, hence the loop.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ByteProxy::ByteProxy(int target_port, unsigned long long rate, int delay_ms)
    : target_port_(target_port), rate_(rate), delay_ms_(delay_ms) {
  listen_fd_ = Listen(port_);
  acceptor_ = std::thread([this] { Accept(); });
}

ByteProxy::~ByteProxy() {
  running_ = false;
  // Wakes the acceptor out of accept4. The descriptor is closed after the join, so its number
  // cannot be reused while that thread still holds it.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  // With the acceptor gone no relay can be added. Relays take fds_lock_ but not lock_, so joining
  // them under this lock cannot deadlock.
  std::lock_guard<std::mutex> guard(lock_);
  for (std::thread& relay : relays_) relay.join();
}

// Connection numbers start again at 1, so an index given to CutConnection counts from the last
// reset. open_ is left alone because live relays still decrement it.
void ByteProxy::Reset() { up_ = down_ = commands_ = connections_ = max_open_ = 0; }

void ByteProxy::Accept() {
  while (running_) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ConnectTo(target_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    const unsigned long long index = ++connections_;
    const unsigned long long open = ++open_;
    // Raises the maximum without a lock: a failed exchange reloads `most`, and the loop ends once
    // the stored value is at least `open`.
    for (unsigned long long most = max_open_;
         open > most && !max_open_.compare_exchange_weak(most, open);) {
    }
    {
      // Registered before the relay thread starts, so its erase cannot run ahead of this insert.
      std::lock_guard<std::mutex> fds(fds_lock_);
      open_fds_.insert({client, server});
    }
    std::lock_guard<std::mutex> guard(lock_);
    relays_.emplace_back([this, client, server, index] { Relay(client, server, index); });
  }
}

// Client lines are gathered only to count the tagged ones; literals pass as data lines.
void ByteProxy::CountCommands(const char* data, size_t size, std::string& line) {
  // `line` outlives the call, so a command split over two chunks is still counted once, at its
  // newline. For "A12 NOOP" the digit scan stops at 3, where the blank is, and the line counts;
  // "A12" alone does not. The first 16 characters are enough to decide.
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      if (line.size() < 16) line.push_back(data[i]);
      continue;
    }
    size_t digits = 1;
    while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (line.size() > 2 && line[0] == 'A' && digits > 1 && digits < line.size() &&
        line[digits] == ' ')
      ++commands_;
    line.clear();
  }
}

void ByteProxy::Relay(int client, int server, unsigned long long index) {
  std::thread down([this, client, server, index] { Pump(server, client, false, index); });
  Pump(client, server, true, index);
  down.join();
  {
    // Both descriptors leave the set before they are closed; otherwise DropAll could shut down an
    // unrelated socket that had been given the same number.
    std::lock_guard<std::mutex> guard(fds_lock_);
    open_fds_.erase(client);
    open_fds_.erase(server);
  }
  close(client);
  close(server);
  --open_;
}

void ByteProxy::DropAll() {
  std::lock_guard<std::mutex> guard(fds_lock_);
  for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

// A reader takes the bytes as they come and stamps them; the writer hands each chunk on once
// the delay since its arrival has passed, no faster than the rate. The delay so adds latency
// without cutting the throughput, as a long route does.
void ByteProxy::Pump(int from, int to, bool up, unsigned long long index) {
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point arrived;
    std::string bytes;
  };
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Chunk> queue;
  size_t queued = 0;  // bytes held: beyond kHeld the reader waits, as a full link pushes back
  constexpr size_t kHeld = 256 * 1024;
  bool ended = false;
  std::thread writer([&] {
    const Clock::time_point start = Clock::now();
    unsigned long long moved = 0;
    for (;;) {
      std::unique_lock<std::mutex> guard(lock);
      ready.wait(guard, [&] { return ended || !queue.empty(); });
      // Tested after the wait, so chunks still queued when the reader ends are sent before the
      // writer stops.
      if (queue.empty()) break;
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      queued -= chunk.bytes.size();
      // Sleeping and sending happen without the lock, so the reader can go on stamping arrivals
      // meanwhile.
      guard.unlock();
      ready.notify_all();
      std::this_thread::sleep_until(chunk.arrived + std::chrono::milliseconds(delay_ms_));
      if (!SendAll(to, chunk.bytes.data(), chunk.bytes.size())) break;
      moved += chunk.bytes.size();
      // At a rate of 100000, 50000 bytes moved hold the next chunk until 500 ms after start.
      // Counting from start keeps small oversleeps from adding up.
      if (rate_ > 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds(moved * 1000000 / rate_));
    }
    shutdown(to, SHUT_WR);  // the peer reads the end of the stream
  });
  // Small chunks keep a limited rate smooth.
  const size_t size =
      rate_ == 0 ? 65536 : std::max<size_t>(1024, std::min<size_t>(65536, rate_ / 50));
  // A rate of 100000 gives reads of up to 2000 bytes, about 20 ms each; 10000 would give 200, so
  // the floor of 1024 applies.
  std::vector<char> buffer(size);
  std::string line;
  struct pollfd fds = {from, POLLIN, 0};
  unsigned long long carried = 0;
  while (running_) {
    // The 200 ms timeout lets an idle pump notice that running_ was cleared.
    if (poll(&fds, 1, 200) <= 0) continue;
    ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    carried += static_cast<unsigned long long>(n);
    // The chunk that reaches the limit is neither counted nor forwarded: with a limit of 1000, 900
    // bytes carried and 200 more read, those 200 are dropped. Numbers start at 1, so a cut_index_
    // of 0 matches no connection.
    if (up && index == cut_index_ && carried >= cut_after_) {
      cut_ = true;
      shutdown(from, SHUT_RDWR);  // both sides see the link go
      shutdown(to, SHUT_RDWR);
      break;
    }
    if (up) {
      up_ += static_cast<unsigned long long>(n);
      CountCommands(buffer.data(), static_cast<size_t>(n), line);
    } else {
      down_ += static_cast<unsigned long long>(n);
    }
    std::unique_lock<std::mutex> guard(lock);
    queue.push_back(Chunk{Clock::now(), std::string(buffer.data(), static_cast<size_t>(n))});
    queued += static_cast<size_t>(n);
    ready.notify_all();
    // The check follows the push, so the queue can pass kHeld by up to one chunk.
    ready.wait(guard, [&] { return queued < kHeld || !running_; });
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
  }
  ready.notify_all();
  writer.join();
  shutdown(from, SHUT_RD);
}
