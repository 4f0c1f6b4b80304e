#pragma once

#include <string>

#include "message/WireRecords.h"

// Bytes that differ from offset to offset, so a part read from the wrong place shows.
std::string PatternBytes(size_t size, unsigned seed = 1);

// A part record of a file cut into 1 MB parts.
FileInfo PartRecord(const std::string& name, const std::string& local_path, int64_t total_size,
                    int part, int part_size = kBytesPerMb);

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();

 private:
  std::string old_;
  bool had_;
};
