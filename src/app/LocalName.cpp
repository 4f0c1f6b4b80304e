/*
 * Translates file names between their local form and the form stored on disk, replacing characters
 * the disk form reserves with three-byte look-alikes. Utf8Length is the base of the encoding side:
 * ToDisk uses it to tell whole characters, which are copied or replaced, from stray bytes, which
 * are wrapped one at a time. ToLocal recognises the same byte patterns and reverses them, so the
 * constants and ranges of the two must change together.
 */
#include "app/LocalName.h"

namespace {

constexpr const char* kBar = "\xEF\xBD\x9C";        // ｜
constexpr const char* kBackslash = "\xEF\xBC\xBC";  // ＼
constexpr unsigned char kControlLead = 0xE2;        // ␀ .. ␟ and ␡ are E2 90 80 .. E2 90 A1
constexpr unsigned char kControlMiddle = 0x90;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kDeleteSymbol = 0xA1;
// A stray byte b is U+F700 + b: EF 9E 80 .. EF 9F BF.
constexpr unsigned int kByteBase = 0xF700;
constexpr unsigned char kByteLead = 0xEF;

// Byte 0xE9 becomes U+F7E9, written EF 9F A9. ToDisk passes only bytes that start no valid
// character, so they are 0x80 or higher and the second byte comes out as 9E or 9F, the two values
// ToLocal looks for.
void AppendByteSymbol(std::string& out, unsigned char byte) {
  const unsigned int code = kByteBase + byte;
  out += static_cast<char>(kByteLead);
  out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (code & 0x3F));
}

}  // namespace

// `at` must be inside the text, since the lead byte is read before the size is checked. A
// character cut off by the end of the text gives 0.
size_t LocalName::Utf8Length(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0x80                    ? 1
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. EF BD 9C thus builds up as 0xF, 0x3FD, 0xFF5C.
  unsigned int code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static constexpr unsigned int kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

bool LocalName::IsUtf8(std::string_view text) {
  for (size_t at = 0, length = 0; at < text.size(); at += length)
    if ((length = Utf8Length(text, at)) == 0) return false;
  return true;
}

std::string LocalName::ToDisk(const std::string& local_name) {
  std::string disk;
  for (size_t at = 0; at < local_name.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(local_name[at]);
    const size_t length = Utf8Length(local_name, at);
    if (length == 0) {
      AppendByteSymbol(disk, c);
    } else if (length > 1) {
      disk.append(local_name, at, length);
      // The loop's own step adds the last byte of the character.
      at += length - 1;
    } else if (c == '|') {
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
    if (rest.size() >= 3 && at(0) == kByteLead && (at(1) == 0x9E || at(1) == 0x9F) &&
        at(2) >= 0x80 && at(2) <= 0xBF) {
      // Rebuilds the code point and takes the base off again: EF 9F A9 gives 0xF7E9, less 0xF700
      // leaves 0xE9.
      local += static_cast<char>((0xF000 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)) - kByteBase);
      i += 2;
      continue;
    }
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
    // The path is split before its names are turned back, because ToLocal can produce a real
    // backslash, which would otherwise be taken for a separator. A leading separator leaves an
    // empty first part, so "\a\b" gives "/a/b".
    end = disk_path.find('\\', start);
    if (end == std::string::npos) end = disk_path.size();
    if (start > 0) local += '/';
    local += ToLocal(disk_path.substr(start, end - start));
  }
  return local;
}
