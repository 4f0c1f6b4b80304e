#pragma once

#include <string>

// Names are UTF-8 inside the program and GB18030 bytes on the wire (labelled gb2312 there).
// GB18030 gives the same bytes as code page 936 for every character that code page has and
// can carry every other character.
class TextCodec {
 public:
  // UTF-8 to wire bytes; a byte that is not valid UTF-8 passes through unchanged.
  static std::string ToWire(const std::string& utf8);
  // Wire bytes to UTF-8; a byte that starts no valid character becomes U+FFFD.
  static std::string FromWire(const std::string& wire);
};
