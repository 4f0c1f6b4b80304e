#pragma once

#include <string>
#include <string_view>

// Names Linux allows that a disk name cannot hold ("|" separates the folder table's fields, "\"
// its path parts, control characters break its lines) are stored with look-alike characters
// and given back as they were where a local name is made or shown: "|" as "｜", "\" as "＼",
// U+0001 to U+001F as the symbols "␁" to "␟" and DEL as "␡" (no local name holds U+0000, so
// "␀" stays itself). A byte that is not part of valid UTF-8 (old archives name files in other
// encodings) is stored as the private-use character U+F700 + byte, and given back as that byte.
class LocalName {
 public:
  // The length of the valid UTF-8 character at `at` (1 to 4), or 0 when none starts there.
  static size_t Utf8Length(std::string_view text, size_t at);
  static bool IsUtf8(std::string_view text);
  static std::string ToDisk(const std::string& local_name);
  static std::string ToLocal(const std::string& disk_name);
  // ToLocal of each name of a disk path ("\a\b"), joined with "/": the path as typed.
  static std::string PathToLocal(const std::string& disk_path);
};
