/*
 * Converts names between UTF-8 and GB18030 with iconv, one short-lived Converter per call; pure
 * ASCII, the same in both, skips it.
 */
#include "message/TextCodec.h"

#include <iconv.h>

#include <cerrno>

namespace {

class Converter {
 public:
  Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (ok()) iconv_close(handle_);
  }
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; `on_bad` is appended in place of each byte that cannot be converted
  // (an empty `on_bad` copies the byte itself).
  std::string Run(const std::string& in, const std::string& on_bad) {
    std::string out;
    // Without a usable iconv handle the text comes back unconverted.
    if (!ok()) return in;
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      size_t rc = iconv(handle_, &src, &left, &dst, &room);
      out.append(buffer, static_cast<size_t>(dst - buffer));
      // E2BIG only means the buffer is full: its bytes are already in `out`, so the loop goes on
      // with the rest.
      if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
      // iconv stops with `src` at the offending byte, also for a character cut off at the end.
      // Stepping over one byte guarantees progress: "A\xFF" from the wire gives "A" and one
      // U+FFFD.
      out += on_bad.empty() ? std::string(1, *src) : on_bad;
      ++src;
      --left;
      iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t handle_;
};

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string TextCodec::ToWire(const std::string& utf8) {
  if (IsAscii(utf8)) return utf8;
  return Converter("GB18030", "UTF-8").Run(utf8, std::string());
}

std::string TextCodec::FromWire(const std::string& wire) {
  if (IsAscii(wire)) return wire;
  return Converter("UTF-8", "GB18030").Run(wire, "\xEF\xBF\xBD");
}
