// Feeds arbitrary bytes to the message reader as a fetched message text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/EmlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EmlReader reader;
  reader.ParseText(std::string_view(reinterpret_cast<const char*>(data), size));
  FileInfo meta;
  reader.GetMeta(meta);
  size_t total = 0;
  for (const auto& entry : reader.Attachments()) total += entry.second.size();
  // Decoded bytes can never outnumber the input that carried them.
  if (total > size) __builtin_trap();
  return 0;
}
