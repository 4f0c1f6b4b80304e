/*
 * Builds repeatable input for the message tests: pattern bytes, a filled part record, and a time
 * zone that is put back when its object goes.
 */
#include "unit/message/MessageTestUtil.h"

#include <cstdlib>
#include <ctime>

std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so the byte comes from bit 23 upwards.
    bytes[i] = static_cast<char>(state >> 23);
  }
  return bytes;
}

FileInfo PartRecord(const std::string& name, const std::string& local_path, int64_t total_size,
                    int part, int part_size) {
  FileInfo info;
  info.name = name;
  info.file_id = 7;
  info.total_size = total_size;
  info.total_part =
      static_cast<int>(total_size / part_size + (total_size % part_size != 0 ? 1 : 0));
  info.part = part;
  // Only a remainder shortens the last part: 2500000 bytes give part 3 a size of 402848, while an
  // exact multiple keeps it full.
  bool last = part == info.total_part && total_size % part_size != 0;
  info.size = last ? total_size % part_size : part_size;
  info.from = info.to = "alice@example.com";
  info.md5 = "90150983cd24fb0d6963f7d28e17f72";
  info.local_path = local_path;
  info.kind = 1;
  return info;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  const char* old = std::getenv("TZ");
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv("TZ", zone, 1);
  // Makes the C library pick up the changed variable.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
