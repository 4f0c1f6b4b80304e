#pragma once

// What the engine is busy with besides moving parts: a front end shows it while nothing moves.
enum class EnginePhase { kNone, kConnecting, kScanning, kFolderTable };
