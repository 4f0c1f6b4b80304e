/*
 * Converts bytes to base64 text and back. The encoders size their output string first and let
 * EncodeInto write straight into it, so nothing grows during the loop. Decoding looks characters
 * up in a table built at compile time: DecodeAppend takes whole groups of alphabet characters
 * quickly and, from the first group that is anything else, hands all remaining text to DecodeSlow.
 * DecodeStrict checks every character before it uses the same lenient path.
 */
#include "app/Base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both marks have their top two bits set while alphabet values stay below 64, so one test with
// 0xC0 tells them apart.
constexpr unsigned char kSkip = 0xFF;
constexpr unsigned char kPad = 0xFE;

constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  for (auto& value : table) value = kSkip;
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}

constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

inline void EncodeGroup(const unsigned char* in, char* out) {
  out[0] = kAlphabet[in[0] >> 2];
  out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
  out[2] = kAlphabet[((in[1] & 0x0F) << 2) | (in[2] >> 6)];
  out[3] = kAlphabet[in[2] & 0x3F];
}

// Encodes `size` bytes into `out`, which has room for 4 * ceil(size / 3) characters.
char* EncodeInto(const unsigned char* in, size_t size, char* out) {
  size_t whole = size / 3 * 3;
  for (size_t i = 0; i < whole; i += 3, out += 4) EncodeGroup(in + i, out);
  size_t rest = size - whole;
  if (rest == 0) return out;
  // A left-over byte 0x4D is filled up with zeros to a whole group: the values 19 and 16 give
  // "TQ", and the last two characters are overwritten to make "TQ==".
  unsigned char tail[3] = {in[whole], rest == 2 ? in[whole + 1] : static_cast<unsigned char>(0), 0};
  EncodeGroup(tail, out);
  if (rest == 1) out[2] = '=';
  out[3] = '=';
  return out + 4;
}

}  // namespace

std::string Base64::Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EncodeInto(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

void Base64::EncodeLines(const unsigned char* data, size_t size, std::string& out) {
  size_t lines = (size + kLineBytes - 1) / kLineBytes;
  size_t start = out.size();
  // Sized as if each line were full, then cut at the end: 50 bytes make 2 lines, so 132 characters
  // are added, 72 are written (64 + 2 + 4 + 2) and the rest goes.
  out.resize(start + lines * (kLineChars + 2));
  char* cursor = out.data() + start;
  for (size_t offset = 0; offset < size; offset += kLineBytes) {
    size_t chunk = size - offset < kLineBytes ? size - offset : kLineBytes;
    cursor = EncodeInto(data + offset, chunk, cursor);
    *cursor++ = '\r';
    *cursor++ = '\n';
  }
  out.resize(static_cast<size_t>(cursor - out.data()));
}

void Base64::DecodeAppend(std::string_view text, std::string& out) {
  // Whole groups of four alphabet characters, as body lines are made of, go the fast way,
  // through a small buffer so the output is never filled twice.
  char buffer[768];
  size_t held = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    unsigned char a = kDecode[static_cast<unsigned char>(text[i])];
    unsigned char b = kDecode[static_cast<unsigned char>(text[i + 1])];
    unsigned char c = kDecode[static_cast<unsigned char>(text[i + 2])];
    unsigned char d = kDecode[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) & 0xC0) break;  // not four alphabet characters
    buffer[held++] = static_cast<char>((a << 2) | (b >> 4));
    buffer[held++] = static_cast<char>((b << 4) | (c >> 2));
    buffer[held++] = static_cast<char>((c << 6) | d);
    // The buffer size must stay a multiple of 3, or `held` would step past this exact comparison
    // and write beyond the end.
    if (held == sizeof buffer) {
      out.append(buffer, held);
      held = 0;
    }
  }
  out.append(buffer, held);
  // The fast loop stops only between groups, so DecodeSlow can start with an empty one. No partial
  // group is kept between calls: text decoded in pieces must be cut at group borders.
  DecodeSlow(text.substr(i), out);
}

void Base64::DecodeSlow(std::string_view text, std::string& out) {
  unsigned char group[4];
  size_t held = 0;
  for (unsigned char c : text) {
    unsigned char value = kDecode[c];
    if (value == kSkip) continue;
    if (value == kPad) {
      if (held >= 2) break;
      continue;
    }
    group[held++] = value;
    if (held == 4) {
      out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<char>((group[1] << 4) | (group[2] >> 2)));
      out.push_back(static_cast<char>((group[2] << 6) | group[3]));
      held = 0;
    }
  }
  // A single left-over character carries only 6 bits, too few for a byte, and is dropped.
  if (held >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
  if (held == 3) out.push_back(static_cast<char>((group[1] << 4) | (group[2] >> 2)));
}

bool Base64::DecodeStrict(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const size_t padding = text.substr(text.size() - 2).find('=');
  // Index of the first padding character: 2 for "TQ==", 3 for "TWE=", the full size without
  // padding. An "=" before the last two places counts as data and fails the check below.
  const size_t data = padding == std::string_view::npos ? text.size() : text.size() - 2 + padding;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char value = kDecode[static_cast<unsigned char>(text[i])];
    if (i < data ? value >= 64 : value != kPad) return false;
  }
  if (text.size() - data > 2) return false;
  out = Decode(text);
  return true;
}

std::string Base64::EncodeUrl(std::string_view bytes) {
  std::string out = Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string Base64::Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  DecodeAppend(text, out);
  return out;
}
