#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 in front of a server port that counts what crosses it: bytes each
// way, and the command lines the clients send (lines that begin with an IMAP tag "A<digits> ").
class ByteProxy {
 public:
  explicit ByteProxy(int target_port);
  ~ByteProxy();
  ByteProxy(const ByteProxy&) = delete;
  ByteProxy& operator=(const ByteProxy&) = delete;

  int port() const { return port_; }
  unsigned long long up() const { return up_; }
  unsigned long long down() const { return down_; }
  unsigned long long commands() const { return commands_; }
  unsigned long long connections() const { return connections_; }
  void Reset();

 private:
  void Accept();
  void Relay(int client, int server);
  void CountCommands(const char* data, size_t size, std::string& line);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<unsigned long long> up_{0}, down_{0}, commands_{0}, connections_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;
};
