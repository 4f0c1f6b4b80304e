/*
 * Formats sizes, times and names as short texts for display. Each function works from its
 * arguments alone, apart from TimeText, which also depends on the local time zone. Negative sizes
 * and durations are shown as zero.
 */
#include "app/DisplayText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/LocalName.h"

std::string SizeText(int64_t bytes) {
  if (bytes <= 0) return "0 B";
  const int64_t kib = std::max<int64_t>(bytes >> 10, 1);
  std::string digits = std::to_string(kib);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three: for "1234567"
    // that is before the 2 and before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text + " KB";
}

std::string TimeText(int64_t seconds_since_1970) {
  time_t when = static_cast<time_t>(seconds_since_1970);
  struct tm local {};
  localtime_r(&when, &local);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string ByteText(int64_t bytes, bool binary_names) {
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  static const char* const kNames[] = {"KB", "MB", "GB", "TB", "PB"};
  static const char* const kBinaryNames[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  const char* const* units = binary_names ? kBinaryNames : kNames;
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.95 MB would print as "1024.0 MB": the next unit reads better.
  while (value >= 1023.95 && unit + 1 < 5) {
    // 1073700000 bytes are 1023.96 MB, just over the limit, so one more division gives "1.0 GB".
    // The unit stops at the last of the five names, however large the value.
    value /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string DurationText(int64_t seconds) {
  char text[48];
  if (seconds < 60) {
    snprintf(text, sizeof text, "%lld秒", static_cast<long long>(seconds < 0 ? 0 : seconds));
  } else if (seconds < 3600) {
    snprintf(text, sizeof text, "%lld分%02lld秒", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
  } else {
    // Seconds are cut off, not rounded: 7679 gives "2小时07分" although 59 seconds remain.
    snprintf(text, sizeof text, "%lld小时%02lld分", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60));
  }
  return text;
}

std::string ShownName(const std::string& disk_name) {
  std::string shown;
  // Names are turned back first, so a stored control symbol becomes the raw byte and then its
  // picture. Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole. A
  // newline, 0x0A, becomes U+240A, written E2 90 8A.
  for (const char c : LocalName::ToLocal(disk_name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    // U+2400 + byte, U+2421 for DEL, in UTF-8.
    const unsigned picture = byte == 0x7F ? 0x2421 : 0x2400 + byte;
    shown += static_cast<char>(0xE0 | (picture >> 12));
    shown += static_cast<char>(0x80 | ((picture >> 6) & 0x3F));
    shown += static_cast<char>(0x80 | (picture & 0x3F));
  }
  return shown;
}
