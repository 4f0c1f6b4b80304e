/*
 * Turns sizes, times, paths, foreign text and result codes into what a terminal or a JSON reader
 * gets. Json, Width and Fit walk text through DecodeUtf8 one character at a time and go on by a
 * single byte where it fails, so broken UTF-8 does not stop them; Quoted and Printable look at
 * bytes only. JsonObject and JsonArray paste their values in as given, so text has to pass through
 * Json first.
 */
#include "cli/CliFormat.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "app/DisplayText.h"
#include "app/Paths.h"

namespace {

// One UTF-8 sequence at `at`: its code point and length; false for a broken sequence.
bool DecodeUtf8(const std::string& text, size_t at, uint32_t& point, size_t& length) {
  // char may be signed, and then a byte such as 0xE2 would be negative and fail the range tests
  // below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    point = lead;
    length = 1;
    return true;
  }
  // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start an overlong
  // one, so none of them is a lead here.
  if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, point = lead & 0x07;
  } else {
    return false;
  }
  if (at + length > text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  // Indexed by length: the lowest code point that needs that many bytes. E0 80 80 decodes to 0,
  // below 0x800, and is refused as overlong; surrogates and values above 0x10FFFF are refused too.
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  return point >= smallest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
}

bool Wide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

std::string Printf(const char* format, double value, const char* unit) {
  char text[64];
  snprintf(text, sizeof text, format, value, unit);
  return text;
}

}  // namespace

std::string CliFormat::Bytes(uint64_t bytes) {
  // Held at INT64_MAX, since a larger value would turn negative in the cast to the signed type.
  return ByteText(bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes), true);
}

std::string CliFormat::Time(int64_t when) {
  const std::time_t moment = static_cast<std::time_t>(when);
  struct tm local {};
  char text[32] = "";
  if (localtime_r(&moment, &local) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return "(no time)";
  return text;
}

std::string CliFormat::Duration(double seconds) {
  if (seconds < 60) return Printf("%.1f %s", seconds < 0 ? 0 : seconds, "s");
  // Rounded to whole seconds before splitting, so the parts agree: 185.4 becomes 185 and "3m05s".
  // From an hour on the seconds are dropped: 7620 gives "2h07m".
  const long long whole = static_cast<long long>(seconds + 0.5);
  char text[48];
  if (whole < 3600) {
    snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
  } else {
    snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, whole / 60 % 60);
  }
  return text;
}

std::string CliFormat::RemotePath(const std::string& disk_path) {
  return disk_path.empty() ? "/" : DiskToLocal(disk_path);
}

std::string CliFormat::Printable(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 characters whole. A backslash passes
    // too, so the output cannot be turned back into the original with certainty.
    if (c >= 0x20 && c != 0x7F) {
      shown += static_cast<char>(c);
      continue;
    }
    char escaped[8];
    snprintf(escaped, sizeof escaped, "\\x%02x", c);
    shown += escaped;
  }
  return shown;
}

std::string CliFormat::Quoted(const std::string& text) {
  // Empty text counts as not plain and comes out as two quotes; the test also keeps front and back
  // from being called on it.
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (unsigned char c : text) plain = plain && c >= 0x20 && c != 0x7F && c != '"' && c != '\\';
  if (plain) return text;
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\x%02X", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

std::string CliFormat::Json(const std::string& text) {
  std::string json = "\"";
  for (size_t at = 0; at < text.size();) {
    uint32_t point = 0;
    size_t length = 1;
    if (!DecodeUtf8(text, at, point, length)) {
      json += "\\ufffd";
      // Only one byte is skipped, not length, which DecodeUtf8 may have raised before it failed:
      // the very next byte may start a good character.
      at += 1;
      continue;
    }
    if (point == '"' || point == '\\') {
      json += '\\';
      json += static_cast<char>(point);
    } else if (point < 0x20 || point == 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
      json += escape;
    } else {
      json.append(text, at, length);
    }
    at += length;
  }
  return json + "\"";
}

std::string CliFormat::JsonObject(const JsonMembers& members) {
  std::string json = "{";
  // More than the opening brace means a member is already there, so a comma is due.
  for (const auto& [name, value] : members)
    json += (json.size() > 1 ? ", " : "") + Json(name) + ": " + value;
  return json + "}";
}

std::string CliFormat::JsonArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) json += (i == 0 ? "\n  " : ",\n  ") + items[i];
  return json + "\n]";
}

size_t CliFormat::Width(const std::string& text) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    uint32_t point = 0;
    size_t length = 1;
    // A failed decode may leave length at 2 to 4, so it is set back to 1; the broken byte takes
    // one column, as a question mark would.
    if (!DecodeUtf8(text, at, point, length)) length = 1, point = '?';
    columns += Wide(point) ? 2 : 1;
    at += length;
  }
  return columns;
}

std::string CliFormat::Fit(const std::string& text, size_t columns) {
  size_t used = 0, at = 0;
  while (at < text.size()) {
    uint32_t point = 0;
    size_t length = 1;
    if (!DecodeUtf8(text, at, point, length)) length = 1, point = '?';
    const size_t width = Wide(point) ? 2 : 1;
    // A wide character that would cross the edge is left out whole: two of them cut to 3 columns
    // give one, 2 columns wide.
    if (used + width > columns) break;
    used += width;
    at += length;
  }
  return text.substr(0, at);
}

std::string CliFormat::Refusal(DiskRefusal refusal) {
  switch (refusal) {
    case DiskRefusal::kFileExists:
      return "a file of that name is there";
    case DiskRefusal::kFolderExists:
      return "a folder of that name is there";
    case DiskRefusal::kUploading:
      return "it is still on its way up (queued, not stored yet: velquor-cli sync stores it)";
    case DiskRefusal::kBadName:
      return "a name on the disk cannot hold \\, | or control characters, nor be longer than "
             "1024 bytes";
    case DiskRefusal::kTooDeep:
      return "folders on the disk go at most 256 levels deep";
    case DiskRefusal::kNotFound:
      return "no such file or folder on the disk";
    case DiskRefusal::kCatalog:
    case DiskRefusal::kNone:
      break;
  }
  return "";
}

std::string CliFormat::Merge(MergeNote note, const std::string& detail) {
  switch (note) {
    case MergeNote::kKeptAgainstDelete:
      return "deleted elsewhere, kept because of the change made here";
    case MergeNote::kKeptAgainstLocalDelete:
      return "deleted here, kept because of a change made elsewhere";
    case MergeNote::kFolderKept:
      return "folder deleted elsewhere, kept because it holds something new";
    case MergeNote::kConflictRenamed:
      return "another item of this name came from elsewhere; renamed to " + detail;
    case MergeNote::kFoldersJoined:
      return "joined with a folder of the same name made elsewhere";
    case MergeNote::kSameBytes:
      return "the same file was stored twice; one copy is kept";
    case MergeNote::kBothMoved:
      return "moved or renamed both here and elsewhere; the other change is kept";
    case MergeNote::kLostToTrash:
      return "deleted elsewhere and emptied from the trash; the change made here is lost";
    case MergeNote::kPartsGone:
      return "its parts are no longer in the mailbox; no longer listed";
    case MergeNote::kNone:
      break;
  }
  return "";
}

std::string CliFormat::Merged(const std::string& path, MergeNote note, const std::string& detail) {
  return note == MergeNote::kNone ? path : path + ": " + Merge(note, detail);
}
