#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

// The rate of a transfer from the bytes the server has acknowledged (a stored part, a fetched
// one), never from bytes handed to the socket: those leave at the speed of the local buffers.
// Acknowledgements come in lumps of a part, so the rate spans the last ten seconds and, when
// parts are large, reaches back further to cover the last few of them; between two of them it
// holds, unless the wait grows longer than usual.
class TransferRate {
 public:
  // Marks the start of a run: the first part's bytes are spread over the time since then.
  // A call while a run is going on changes nothing.
  void Begin(int64_t now_ms);
  // `bytes` acknowledged at `now_ms` (a steady clock in milliseconds).
  void Add(int64_t now_ms, uint64_t bytes);
  // Bytes a second; 0 until the run has gone on for kMinSpanMs and something was acknowledged.
  double Rate(int64_t now_ms) const;
  // The rate rests on kSteadyAcks acknowledgements or more and on kMinSpanMs or more of time,
  // and its two halves agree within a factor of two: only then is a time left worth showing.
  bool Steady(int64_t now_ms) const;
  // Seconds left for `left` bytes at a steady rate; -1 when the rate is not steady.
  double SecondsLeft(int64_t now_ms, uint64_t left) const;
  // Nothing acknowledged for kIdleMs: the next Begin starts a new run.
  bool Idle(int64_t now_ms) const;

  static constexpr int64_t kWindowMs = 10000;
  static constexpr int64_t kMinSpanMs = 2000;
  static constexpr int64_t kIdleMs = 120000;
  static constexpr size_t kSteadyAcks = 3;

 private:
  struct Ack {
    int64_t ms = 0;
    uint64_t bytes = 0;
  };
  // Where the rate's span begins: the time before the first counted acknowledgement.
  size_t FirstCounted(int64_t now_ms) const;
  double RateBetween(size_t first, size_t end, int64_t from_ms, int64_t to_ms) const;
  // Where the span ends (acknowledgements kept, `first` counted).
  int64_t SpanEnd(size_t first, int64_t now_ms) const;

  // Where the span reaches back to when it counts from the oldest kept acknowledgement.
  int64_t SpanStart(size_t first) const { return first == 0 ? base_ms_ : acks_[first - 1].ms; }

  bool started_ = false;
  int64_t start_ms_ = 0;
  int64_t base_ms_ = 0;  // the run's start, or the last acknowledgement let go
  std::deque<Ack> acks_;
};
