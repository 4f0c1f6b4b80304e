#include "service/TransferRate.h"

#include <algorithm>

void TransferRate::Begin(int64_t now_ms) {
  if (started_ && !Idle(now_ms)) return;
  started_ = true;
  start_ms_ = now_ms;
  base_ms_ = now_ms;
  acks_.clear();
}

bool TransferRate::Idle(int64_t now_ms) const {
  const int64_t last = acks_.empty() ? start_ms_ : acks_.back().ms;
  return now_ms - last >= kIdleMs;
}

void TransferRate::Add(int64_t now_ms, uint64_t bytes) {
  if (!started_ || Idle(now_ms)) Begin(now_ms);
  acks_.push_back(Ack{now_ms, bytes});
  // Kept: what the window needs, and the acknowledgements that reach back to the last few.
  while (acks_.size() > kSteadyAcks + 1 && now_ms - acks_[1].ms > kWindowMs) {
    base_ms_ = acks_.front().ms;
    acks_.pop_front();
  }
}

size_t TransferRate::FirstCounted(int64_t now_ms) const {
  size_t first = acks_.size();
  while (first > 0 &&
         (now_ms - acks_[first - 1].ms <= kWindowMs || acks_.size() - first < kSteadyAcks))
    --first;
  return first;
}

// Bytes of the acknowledgements [first, end), over the time from `from_ms` to `to_ms`.
double TransferRate::RateBetween(size_t first, size_t end, int64_t from_ms, int64_t to_ms) const {
  if (to_ms <= from_ms) return 0;
  uint64_t bytes = 0;
  for (size_t i = first; i < end; ++i) bytes += acks_[i].bytes;
  return static_cast<double>(bytes) * 1000.0 / static_cast<double>(to_ms - from_ms);
}

// Between two acknowledgements the rate holds: the span ends at the last one until a usual
// interval has passed without another; from then on the wait counts against the rate.
int64_t TransferRate::SpanEnd(size_t first, int64_t now_ms) const {
  const int64_t last = acks_.back().ms;
  const int64_t interval = (last - SpanStart(first)) / static_cast<int64_t>(acks_.size() - first);
  return std::max(last, now_ms - interval);
}

double TransferRate::Rate(int64_t now_ms) const {
  if (!started_ || acks_.empty() || now_ms - start_ms_ < kMinSpanMs) return 0;
  // The span starts where the first counted part began to move: at the acknowledgement before
  // it, or the run's start.
  const size_t first = FirstCounted(now_ms);
  return RateBetween(first, acks_.size(), SpanStart(first), SpanEnd(first, now_ms));
}

bool TransferRate::Steady(int64_t now_ms) const {
  if (!started_ || now_ms - start_ms_ < kMinSpanMs) return false;
  const size_t first = FirstCounted(now_ms);
  const size_t count = acks_.size() - first;
  if (count < kSteadyAcks) return false;
  // The counted parts in two halves, each over its own time; a stall since the last part
  // counts against the later half.
  const size_t middle = first + count / 2;
  const int64_t split = acks_[middle - 1].ms;
  const double early = RateBetween(first, middle, SpanStart(first), split);
  const double late = RateBetween(middle, acks_.size(), split, SpanEnd(first, now_ms));
  return early > 0 && late > 0 && early <= 2 * late && late <= 2 * early;
}

double TransferRate::SecondsLeft(int64_t now_ms, uint64_t left) const {
  const double rate = Rate(now_ms);
  if (!Steady(now_ms) || rate <= 0) return -1;
  return static_cast<double>(left) / rate;
}
