#include "app/DisplayText.h"

#include <cstdio>
#include <ctime>

std::string SizeText(int64_t bytes) {
  int64_t kib = bytes >> 10;
  if (kib <= 0) kib = 1;
  std::string digits = std::to_string(kib);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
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
  snprintf(text, sizeof text, "%04d-%02d-%02d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}
