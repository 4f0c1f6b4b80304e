#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mail/Transport.h"

// One end of a pair of connected in-memory pipes, so that a session's rules can be checked byte
// for byte from a transcript without a network. What one end sends the other receives; closing
// one end is seen by the other as the peer closing.
class MemoryTransport : public Transport {
 public:
  static std::pair<std::unique_ptr<MemoryTransport>, std::unique_ptr<MemoryTransport>> Pair();
  ~MemoryTransport() override { Close(); }

  bool SendAll(const char* data, size_t size, const WaitLimit& limit) override;
  long Receive(char* data, size_t capacity, const WaitLimit& limit) override;
  bool WaitReadable(int ms, int wake) override;
  bool StartTls(const std::string& host, const WaitLimit& limit) override;
  bool IsTls() const override { return false; }
  void Close() override;

  // Hands at most this many bytes to one Receive, so a reader meets split answers.
  size_t max_receive = static_cast<size_t>(-1);

  // Everything this end has received and not read yet (for the server side of a test).
  std::string TakeReceived();

 private:
  struct Pipe {
    std::mutex lock;
    std::condition_variable changed;
    std::string bytes[2];  // bytes[i]: what end i has to read
    bool closed[2] = {false, false};
  };
  MemoryTransport(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}

  std::shared_ptr<Pipe> pipe_;
  int side_;
};
