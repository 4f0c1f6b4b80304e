#pragma once

#include <utility>

#include "engine/SyncEngine.h"

// What tests and benchmarks do to an engine that no front end may: run one step of a worker
// on the calling thread, or connect every session over pipes.
class EngineDriver {
 public:
  static void UploadStep(SyncEngine& engine) { engine.upload_.Step(); }
  // What the engine's parts share, for tests of one part alone (an upload's roles).
  static EngineContext& Context(SyncEngine& engine) { return engine.context_; }
  static void DownloadStep(SyncEngine& engine) { engine.download_.Step(); }
  // Before Open or Start.
  static void UseTransport(SyncEngine& engine, TransportFactory factory) {
    engine.context_.transport_factory = std::move(factory);
  }
  // The engine dates merges, the trash, the scrub and the budget's day by `clock`, and times
  // its waits, backoffs and pauses by `steady` (before Open or Start).
  static void UseClocks(SyncEngine& engine, WallClock clock, SteadyClock steady = nullptr) {
    engine.context_.clock = std::move(clock);
    engine.context_.steady = std::move(steady);
  }
};
