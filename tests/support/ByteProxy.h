#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 in front of a server port that counts what crosses it: bytes each
// way, and the command lines the clients send (lines that begin with an IMAP tag "A<digits> ").
// It can also play a slow link: each connection limited to `rate` bytes a second each way, and
// every chunk held back by `delay_ms`, as a provider's throttling and a long route do.
class ByteProxy {
 public:
  explicit ByteProxy(int target_port, unsigned long long rate = 0, int delay_ms = 0);
  ~ByteProxy();
  ByteProxy(const ByteProxy&) = delete;
  ByteProxy& operator=(const ByteProxy&) = delete;

  int port() const { return port_; }
  unsigned long long up() const { return up_; }
  unsigned long long down() const { return down_; }
  unsigned long long commands() const { return commands_; }
  unsigned long long connections() const { return connections_; }
  // The most connections open at one time.
  unsigned long long max_open() const { return max_open_; }
  // The connection accepted as number `index` (from 1) is closed once `after` bytes of the
  // client's have crossed it, as a link that drops does; cut() says it happened.
  void CutConnection(unsigned long long index, unsigned long long after) {
    cut_index_ = index;
    cut_after_ = after;
  }
  bool cut() const { return cut_; }
  // Every connection open now is closed at once, both ways, as a link that goes away does.
  void DropAll();
  void Reset();

 private:
  void Accept();
  void Relay(int client, int server, unsigned long long index);
  // Moves bytes one way until either side closes; `up` for the client's direction.
  void Pump(int from, int to, bool up, unsigned long long index);
  void CountCommands(const char* data, size_t size, std::string& line);

  int target_port_;
  unsigned long long rate_;
  int delay_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<unsigned long long> up_{0}, down_{0}, commands_{0}, connections_{0};
  std::atomic<unsigned long long> open_{0}, max_open_{0}, cut_index_{0}, cut_after_{0};
  std::atomic<bool> cut_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::mutex fds_lock_;
  std::set<int> open_fds_;  // both ends of every relayed connection
};
