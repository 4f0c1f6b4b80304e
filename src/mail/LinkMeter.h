#pragma once

#include <atomic>
#include <cstdint>

// The bytes the process's links to mail servers carried, for the rates the front ends show:
// received bytes as they are read, sent bytes once the peer's TCP took them (what still waits
// in a socket's queue has not crossed the link). Sessions report into it; readers sample it.
class LinkMeter {
 public:
  static void Sent(uint64_t bytes) { sent_ += bytes; }
  static void Received(uint64_t bytes) { received_ += bytes; }
  static uint64_t sent() { return sent_.load(); }
  static uint64_t received() { return received_.load(); }
  static uint64_t total() { return sent() + received(); }

 private:
  static inline std::atomic<uint64_t> sent_{0};
  static inline std::atomic<uint64_t> received_{0};
};
