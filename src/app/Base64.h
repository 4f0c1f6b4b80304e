#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet, "=" padding) as the storage messages and sign-in
// exchanges use it, and its URL form.
class Base64 {
 public:
  static constexpr size_t kLineChars = 64;
  static constexpr size_t kLineBytes = 48;  // input bytes of one full line

  // One line, no breaks.
  static std::string Encode(std::string_view bytes);
  // Appends lines of 64 characters, each ended by CRLF, the last (shorter) one included.
  // Only the last call for a body may pass a size that is not a multiple of 48.
  static void EncodeLines(const unsigned char* data, size_t size, std::string& out);
  // Lenient decoding: characters outside the alphabet are skipped; "=" in the third or fourth
  // place of a group ends the text; a trailing group of 2 or 3 characters gives 1 or 2 bytes.
  static void DecodeAppend(std::string_view text, std::string& out);
  static std::string Decode(std::string_view text);
  // Strict decoding, for text a peer must send exactly right: whole groups of the alphabet,
  // "=" only as the padding of the last one; false otherwise.
  static bool DecodeStrict(std::string_view text, std::string& out);
  // The URL alphabet ("-", "_") without padding (RFC 4648 section 5).
  static std::string EncodeUrl(std::string_view bytes);

 private:
  static void DecodeSlow(std::string_view text, std::string& out);
};
