#include "app/LocalName.h"

namespace {

constexpr const char* kBar = "\xEF\xBD\x9C";        // ｜
constexpr const char* kBackslash = "\xEF\xBC\xBC";  // ＼
constexpr unsigned char kControlLead = 0xE2;        // ␀ .. ␟ and ␡ are E2 90 80 .. E2 90 A1
constexpr unsigned char kControlMiddle = 0x90;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kDeleteSymbol = 0xA1;

}  // namespace

std::string LocalName::ToDisk(const std::string& local_name) {
  std::string disk;
  for (unsigned char c : local_name) {
    if (c == '|') {
      disk += kBar;
    } else if (c == '\\') {
      disk += kBackslash;
    } else if (c < 0x20 || c == kDelete) {
      disk += static_cast<char>(kControlLead);
      disk += static_cast<char>(kControlMiddle);
      disk += static_cast<char>(c == kDelete ? kDeleteSymbol : 0x80 + c);
    } else {
      disk += static_cast<char>(c);
    }
  }
  return disk;
}

std::string LocalName::ToLocal(const std::string& disk_name) {
  std::string local;
  for (size_t i = 0; i < disk_name.size(); ++i) {
    const std::string_view rest(disk_name.data() + i, disk_name.size() - i);
    if (rest.substr(0, 3) == kBar || rest.substr(0, 3) == kBackslash) {
      local += rest.substr(0, 3) == kBar ? '|' : '\\';
      i += 2;
      continue;
    }
    const auto at = [&](size_t k) { return static_cast<unsigned char>(rest[k]); };
    if (rest.size() >= 3 && at(0) == kControlLead && at(1) == kControlMiddle &&
        ((at(2) > 0x80 && at(2) <= 0x9F) || at(2) == kDeleteSymbol)) {
      local += static_cast<char>(at(2) == kDeleteSymbol ? kDelete : at(2) - 0x80);
      i += 2;
      continue;
    }
    local += disk_name[i];
  }
  return local;
}

std::string LocalName::PathToLocal(const std::string& disk_path) {
  std::string local;
  size_t start = 0;
  for (size_t end; start <= disk_path.size(); start = end + 1) {
    end = disk_path.find('\\', start);
    if (end == std::string::npos) end = disk_path.size();
    if (start > 0) local += '/';
    local += ToLocal(disk_path.substr(start, end - start));
  }
  return local;
}
