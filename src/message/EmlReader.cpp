#include "message/EmlReader.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/FileHandle.h"
#include "message/Base64.h"
#include "message/TextCodec.h"

// Gives the message line by line without its line end (LF, or CR LF).
class EmlReader::LineSource {
 public:
  virtual ~LineSource() = default;
  virtual bool Next(std::string& line) = 0;

 protected:
  static void DropCr(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
};

namespace {

class TextLines : public EmlReader::LineSource {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  // The text after the last LF is a last line even when empty.
  bool Next(std::string& line) override {
    if (done_) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      line.assign(text_.substr(pos_));
      done_ = true;
    } else {
      line.assign(text_.substr(pos_, end - pos_));
      pos_ = end + 1;
    }
    DropCr(line);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};

class FileLines : public EmlReader::LineSource {
 public:
  explicit FileLines(FILE* file) : file_(file), buffer_(1 << 18) {}
  // The text after the last LF is a last line only when it is not empty.
  bool Next(std::string& line) override {
    line.clear();
    for (;;) {
      if (pos_ == end_ && !Fill()) {
        if (line.empty()) return false;
        DropCr(line);
        return true;
      }
      const char* start = buffer_.data() + pos_;
      const void* lf = memchr(start, '\n', end_ - pos_);
      if (lf != nullptr) {
        size_t length = static_cast<size_t>(static_cast<const char*>(lf) - start);
        line.append(start, length);
        pos_ += length + 1;
        DropCr(line);
        return true;
      }
      line.append(start, end_ - pos_);
      pos_ = end_;
    }
  }

 private:
  bool Fill() {
    end_ = fread(buffer_.data(), 1, buffer_.size(), file_);
    pos_ = 0;
    return end_ > 0;
  }

  FILE* file_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The value of member `key` of the metadata text: after "key":" up to the next double quote.
std::string Member(const std::string& text, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  size_t start = text.find(marker);
  if (start == std::string::npos) return std::string();
  start += marker.size();
  size_t end = text.find('"', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The quoted parameter after `word` (e.g. boundary="x"), found after the value's first character.
std::string Parameter(const std::string& value, const char* word) {
  size_t pos = value.find(word, 1);
  if (pos == std::string::npos) return std::string();
  size_t start = pos + strlen(word) + 2;
  if (start >= value.size()) return std::string();
  size_t end = value.find('"', start);
  return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

bool EmlReader::CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

int EmlReader::ParseFile(const std::string& path) {
  FileHandle file(path, "rbe");
  if (!file) return -1;
  if (fseeko(file.get(), 0, SEEK_END) == 0) file_length_ = ftello(file.get());
  rewind(file.get());
  FileLines lines(file.get());
  Parse(lines);
  return 0;
}

int EmlReader::ParseText(std::string_view text) {
  file_length_ = 0;
  TextLines lines(text);
  Parse(lines);
  return 0;
}

void EmlReader::Parse(LineSource& lines) {
  ReadHeaderBlock(lines, headers_, true);
  ReadMeta();
  ReadParts(lines);
}

// Collects fields up to an empty line; false when the lines ran out first.
bool EmlReader::ReadHeaderBlock(LineSource& lines, HeaderMap& fields, bool trim_continuation) {
  std::string name, value, line;
  bool ended = false;
  while (lines.Next(line)) {
    if (line.empty()) {
      ended = true;
      break;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      size_t start = trim_continuation ? line.find_first_not_of(" \t") : 0;
      if (start != std::string::npos) value.append(line, start);
      continue;
    }
    if (!name.empty()) fields[name] = value;
    size_t colon = line.find(':');
    name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  }
  if (!name.empty()) fields[name] = value;
  return ended;
}

void EmlReader::ReadMeta() {
  std::string encoded = Header("X-vlq-info");
  if (encoded.empty()) return;
  std::string text = Base64::Decode(encoded);
  name_ = TextCodec::FromWire(DecodeEncodedWord(Member(text, "file")));
  size_ = ParseNumber(Member(text, "size"));
  md5_ = Member(text, "md5");
  file_id_ = ParseNumber(Member(text, "id"));
  if (!name_.empty()) {
    total_size_ = ParseNumber(Member(text, "total_size"));
    part_ = ParseNumber(Member(text, "part"));
    total_part_ = ParseNumber(Member(text, "total_part"));
    time_ = ParseNumber(Member(text, "time"));
    kind_ = 1;
    return;
  }
  name_ = TextCodec::FromWire(DecodeEncodedWord(Member(text, "folder")));
  // Older writers named the folder table's time c_time; ours write time.
  std::string time = Member(text, "c_time");
  time_ = ParseNumber(time.empty() ? Member(text, "time") : time);
  kind_ = 2;
}

void EmlReader::ReadParts(LineSource& lines) {
  const std::string delimiter = "--" + Parameter(Header("Content-Type"), "boundary");
  std::string line;
  bool found = false;
  while (!found && lines.Next(line)) found = line == delimiter;
  if (!found) return;
  for (;;) {
    HeaderMap part;
    if (!ReadHeaderBlock(lines, part, false)) return;
    auto disposition = part.find("Content-Disposition");
    std::string file_name;
    if (disposition != part.end() &&
        disposition->second.find("attachment") != std::string::npos)
      file_name = TextCodec::FromWire(DecodeEncodedWord(Parameter(disposition->second, "filename")));
    if (file_name.empty()) {
      bool next = false;
      while (!next && lines.Next(line)) next = line == delimiter;
      if (!next) return;
      continue;
    }
    std::string bytes;
    bool more = ReadAttachmentBody(lines, delimiter, bytes);
    if (bytes.capacity() > 2 * bytes.size() + 4096) bytes.shrink_to_fit();
    attachments_[file_name] = std::move(bytes);
    if (!more) return;
  }
}

// Decodes body lines up to the delimiter line; false when the lines ran out first.
bool EmlReader::ReadAttachmentBody(LineSource& lines, const std::string& delimiter,
                                   std::string& bytes) {
  // A part message has one attachment as large as the file allows; room for more is not
  // reserved, so a message of many small attachments cannot multiply the reservation.
  if (attachments_.empty()) bytes.reserve(static_cast<size_t>(file_length_ / 4 * 3));
  std::string line;
  while (lines.Next(line)) {
    if (line.size() > 3 && line.compare(0, 2, "--") == 0 &&
        line.find(delimiter) != std::string::npos)
      return true;
    Base64::DecodeAppend(line, bytes);
  }
  return false;
}

std::string EmlReader::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

bool EmlReader::GetMeta(FileInfo& info) const {
  info = FileInfo{};
  info.name = name_;
  info.file_id = file_id_;
  info.time = time_;
  info.total_part = total_part_;
  info.part = part_;
  info.size = size_;
  info.total_size = total_size_;
  info.md5 = md5_;
  info.kind = kind_;
  return true;
}

std::string EmlReader::Base64Decode(std::string_view text) { return Base64::Decode(text); }

std::string EmlReader::DecodeEncodedWord(std::string_view text) {
  size_t open = text.find("?B?", 1);
  if (open == std::string_view::npos) return std::string(text);
  size_t close = text.find("?=", open + 3);
  if (close == std::string_view::npos) return std::string(text);
  return Base64::Decode(text.substr(open + 3, close - open - 3));
}

int EmlReader::ParseNumber(std::string_view text) {
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative || (i < text.size() && text[i] == '+')) ++i;
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}
