#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/DiskRefusal.h"
#include "service/MergeNote.h"

// How velquor-cli writes sizes, times, paths and JSON strings.
class CliFormat {
 public:
  // Binary units with one decimal: "0 B", "1023 B", "1.0 KiB", "95.4 MiB".
  static std::string Bytes(uint64_t bytes);
  // Local time as "YYYY-MM-DD HH:MM:SS".
  static std::string Time(int64_t when);
  // "7.6 s", "3m05s", "2h07m".
  static std::string Duration(double seconds);
  // A disk path ("\a\b") as the user writes it ("/a/b").
  static std::string RemotePath(const std::string& disk_path);
  // The disk's refusal in words; "" for one the catalog's log tells (kCatalog, kNone).
  static std::string Refusal(DiskRefusal refusal);
  // What a merge of folder tables did to an item (`detail`: the new name of a conflict rename).
  static std::string Merge(MergeNote note, const std::string& detail = "");
  // "PATH: what the merge did"; `note` kNone when an earlier version stored its words in `path`.
  static std::string Merged(const std::string& path, MergeNote note,
                            const std::string& detail = "");
  // The text in double quotes with C escapes when it starts or ends with a space, holds a
  // control character, a backslash or a double quote; as it is otherwise.
  static std::string Quoted(const std::string& text);
  // A JSON string literal; bytes that are not UTF-8 come out as U+FFFD.
  static std::string Json(const std::string& text);
  // A JSON object on one line of members whose values are JSON already (Json() for text,
  // numbers, true, false and null as they are).
  using JsonMembers = std::vector<std::pair<const char*, std::string>>;
  static std::string JsonObject(const JsonMembers& members);
  // A JSON array of JSON values, one a line.
  static std::string JsonArray(const std::vector<std::string>& items);
  static std::string JsonBool(bool value) { return value ? "true" : "false"; }
  static std::string JsonNumber(long long value) { return std::to_string(value); }
  // A disk path as the user reads it, quoted as ls quotes names: a name another user gave can
  // never drive the terminal.
  static std::string Shown(const std::string& disk_path) { return Quoted(RemotePath(disk_path)); }
  // Text from elsewhere (a server's words, a notice naming a path) with its control characters
  // written out as \xNN.
  static std::string Printable(const std::string& text);
  // Columns the text takes on a terminal (East Asian wide characters take two).
  static size_t Width(const std::string& text);
  // The text cut to at most `columns` terminal columns, on a character boundary.
  static std::string Fit(const std::string& text, size_t columns);
};
