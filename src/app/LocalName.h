#pragma once

#include <string>

// Names Linux allows that a disk name cannot hold ("|" separates the folder table's fields, "\"
// its path parts, control characters break its lines) are stored with look-alike characters
// and given back as they were where a local name is made or shown: "|" as "｜", "\" as "＼",
// U+0001 to U+001F as the symbols "␁" to "␟" and DEL as "␡" (no local name holds U+0000, so
// "␀" stays itself).
class LocalName {
 public:
  static std::string ToDisk(const std::string& local_name);
  static std::string ToLocal(const std::string& disk_name);
  // ToLocal of each name of a disk path ("\a\b"), joined with "/": the path as typed.
  static std::string PathToLocal(const std::string& disk_path);
};
