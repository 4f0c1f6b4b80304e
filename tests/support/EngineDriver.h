#pragma once

#include <utility>

#include "engine/SyncEngine.h"

// What tests and benchmarks do to an engine that no front end may: run one step of a worker
// on the calling thread, or connect every session over pipes.
class EngineDriver {
 public:
  static void UploadStep(SyncEngine& engine) { engine.upload_.Step(); }
  static void DownloadStep(SyncEngine& engine) { engine.download_.Step(); }
  // Before Open or Start.
  static void UseTransport(SyncEngine& engine, TransportFactory factory) {
    engine.context_.transport_factory = std::move(factory);
  }
};
