#pragma once

#include <atomic>

#include "service/EnginePhase.h"

// Marks `phase` for as long as it lives. Threads overlap: the last one to begin is shown, and
// the first to end clears the mark until the next begins, which is good enough to show.
class PhaseScope {
 public:
  PhaseScope(std::atomic<EnginePhase>& at, EnginePhase phase) : at_(at) { at_ = phase; }
  ~PhaseScope() { at_ = EnginePhase::kNone; }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  std::atomic<EnginePhase>& at_;
};
