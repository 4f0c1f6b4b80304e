/*
 * Reads a mail message line by line as a state machine: headers, preamble, then part headers and
 * attachments in turn. ParseFile and ParseText each give Parse a LineSource, and Parse passes its
 * lines to FeedLine and finishes with End. The header block yields the metadata that GetMeta
 * returns. Attachments are decoded from base64 into attachments_, except that the first goes in
 * blocks to first_attachment_sink when one is set. Limits on header and attachment size are
 * checked as lines arrive, through Refuse.
 */
#include "message/EmlReader.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/Base64.h"
#include "app/FileHandle.h"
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

// Holds only a view, so the caller's text must outlive it. "a\r\nb" gives "a" and "b"; "a\n" gives
// "a" and an empty line. done_ is what ends the sequence, since the last piece has no LF to move
// past.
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

// Reads in blocks of 256 KiB. A line that crosses a block's end is gathered in `line` over several
// rounds, so its length is not bound by the buffer. The file stays the caller's to close.
class FileLines : public EmlReader::LineSource {
 public:
  explicit FileLines(FILE* file) : file_(file), buffer_(1 << 18) {}
  // The text after the last LF is a last line only when it is not empty.
  bool Next(std::string& line) override {
    line.clear();
    for (;;) {
      // A read error looks like the end of the file here: what was gathered so far is given as the
      // last line.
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
  // Overwrites the buffer, so it may run only when pos_ has reached end_.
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
  // The marker starts with the quote before the key, so "size" does not match inside "total_size".
  // From {"size":"42"} the key size gives 42. A value without quotes is not found, and one without
  // its closing quote runs to the end of the text.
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
  // Skips the word and the two characters =" after it: boundary="ab" gives ab.
  size_t start = pos + strlen(word) + 2;
  if (start >= value.size()) return std::string();
  size_t end = value.find('"', start);
  return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Names that differ only in letter case are equal to a map ordered by this, so Content-Type and
// content-type share one entry.
bool EmlReader::CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Returns -1 only when the file cannot be opened. A message refused for its size or stopped by the
// sink still gives 0; over_limit_ and sink_failed_ tell of those.
int EmlReader::ParseFile(const std::string& path) {
  FileHandle file(path, "rbe");
  if (!file) return -1;
  // Base64 writes 3 bytes as 4 characters, so a file of 4000 bytes can hold at most about 3000
  // bytes of attachment.
  if (fseeko(file.get(), 0, SEEK_END) == 0)
    reserve_hint = static_cast<size_t>(ftello(file.get())) / 4 * 3;
  // Back to the start after the seek that measured the size.
  rewind(file.get());
  FileLines lines(file.get());
  Parse(lines);
  return 0;
}

int EmlReader::ParseText(std::string_view text) {
  TextLines lines(text);
  Parse(lines);
  return 0;
}

// Resets the state only: headers, attachments and counts are not cleared here, so they would carry
// over into a second parse by the same reader.
void EmlReader::Parse(LineSource& lines) {
  state_ = State::kHeaders;
  std::string line;
  while (lines.Next(line)) FeedLine(line);
  End();
}

// Files the field gathered so far and makes room for the next. A repeated name replaces the
// earlier value; text gathered without a name is dropped.
void EmlReader::StoreField(HeaderMap& fields) {
  if (!field_name_.empty()) fields[field_name_] = field_value_;
  field_name_.clear();
  field_value_.clear();
}

// Gathers one header field over its lines and returns true at the blank line that ends the block.
// A field is stored only when the next one or the blank line arrives, because until then a
// continuation may still add to it.
bool EmlReader::CollectField(std::string_view line, HeaderMap& fields, bool trim_continuation) {
  if (line.empty()) {
    StoreField(fields);
    return true;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    // Trimmed, a long value folded over lines joins without gaps: "YWJj" continued by " ZGVm"
    // becomes "YWJjZGVm". Part headers keep the white space.
    size_t start = trim_continuation ? line.find_first_not_of(" \t") : 0;
    if (start != std::string_view::npos) field_value_.append(line.substr(start));
    return false;
  }
  StoreField(fields);
  size_t colon = line.find(':');
  // A line without a colon starts no field: the name stays empty, and StoreField drops any
  // continuation that follows. The value keeps the space after the colon.
  if (colon != std::string_view::npos) {
    field_name_.assign(line.substr(0, colon));
    field_value_.assign(line.substr(colon + 1));
  }
  return false;
}

void EmlReader::EndHeaders() {
  ReadMeta();
  // With boundary="ab" each part begins after a line "--ab".
  delimiter_ = "--" + Parameter(Header("Content-Type"), "boundary");
  state_ = State::kPreamble;
}

// The part headers are read: an attachment with a file name is decoded, any other part skipped.
void EmlReader::BeginPart() {
  auto disposition = part_fields_.find("Content-Disposition");
  attachment_name_.clear();
  if (disposition != part_fields_.end() &&
      disposition->second.find("attachment") != std::string::npos)
    attachment_name_ =
        TextCodec::FromWire(DecodeEncodedWord(Parameter(disposition->second, "filename")));
  // The next part must not inherit this one's fields, such as its file name.
  part_fields_.clear();
  if (attachment_name_.empty()) {
    state_ = State::kSkipPart;
    return;
  }
  attachment_bytes_.clear();
  // Only the first attachment goes to the sink; later ones are kept in memory.
  streaming_ = attachments_.empty() && first_attachment_sink != nullptr;
  streamed_ = 0;
  // A part message has one attachment as large as the file allows; room for more is not
  // reserved, so a message of many small attachments cannot multiply the reservation.
  if (attachments_.empty() && !streaming_) attachment_bytes_.reserve(reserve_hint);
  state_ = State::kAttachment;
}

// Hands the decoded block to the sink and counts it in streamed_. Called only while streaming_ is
// set, which guarantees that there is a sink.
void EmlReader::Flush() {
  if (attachment_bytes_.empty()) return;
  if (!first_attachment_sink(attachment_bytes_)) {
    sink_failed_ = true;
    return Stop();
  }
  streamed_ += attachment_bytes_.size();
  attachment_bytes_.clear();
}

void EmlReader::StoreAttachment() {
  if (streaming_) {
    Flush();
    streaming_ = false;
    if (sink_failed_) return;
    first_size_ = streamed_;
    // The bytes are with the sink already. The empty entry still records the name, and makes
    // attachments_ non-empty so that the next attachment is not streamed.
    attachments_[attachment_name_] = std::string();
    return;
  }
  // Must come before the insertion below, while an empty map still marks the first attachment.
  if (attachments_.empty()) first_size_ = attachment_bytes_.size();
  // Gives back a reservation that proved far too large: 100 bytes in a buffer of 3000000 exceed
  // the bound of 4296, so it is shrunk.
  if (attachment_bytes_.capacity() > 2 * attachment_bytes_.size() + 4096)
    attachment_bytes_.shrink_to_fit();
  attachments_[attachment_name_] = std::move(attachment_bytes_);
  attachment_bytes_ = std::string();
}

// Moves the bytes out instead of copying them, so the entry remains but its content must not be
// relied on afterwards. A streamed attachment has only an empty string here.
std::string EmlReader::TakeFirstAttachment() {
  if (attachments_.empty()) return std::string();
  return std::move(attachments_.begin()->second);
}

void EmlReader::Refuse() {
  over_limit_ = true;
  Stop();
}

// Drops the attachment in progress, so that End finds nothing to store.
void EmlReader::Stop() {
  streaming_ = false;
  attachment_bytes_ = std::string();
  field_value_.clear();
  state_ = State::kDone;
}

void EmlReader::FeedLine(std::string_view line) {
  // One count runs over the message's headers and all part headers, so many small parts reach the
  // limit as well. Each line counts two more for its line end: with a limit of 100, two lines of
  // 50 make 104 and are refused. A limit of 0 means none.
  if ((state_ == State::kHeaders || state_ == State::kPartHeaders) && header_limit > 0 &&
      (header_bytes_ += line.size() + 2) > header_limit)
    return Refuse();
  switch (state_) {
    case State::kHeaders:
      if (CollectField(line, headers_, true)) EndHeaders();
      return;
    case State::kPreamble:
    case State::kSkipPart:
      // The whole line must match, so the closing "--ab--" starts no part and the rest is skipped.
      if (line == delimiter_) state_ = State::kPartHeaders;
      return;
    case State::kPartHeaders:
      if (CollectField(line, part_fields_, false)) BeginPart();
      return;
    case State::kAttachment:
      // A search rather than a comparison, so the closing "--ab--" ends the attachment too. What
      // follows it is read as part headers, which End drops if they stay unfinished.
      if (line.size() > 3 && line.substr(0, 2) == "--" &&
          line.find(delimiter_) != std::string_view::npos) {
        StoreAttachment();
        state_ = State::kPartHeaders;
      } else {
        Base64::DecodeAppend(line, attachment_bytes_);
        // Checked while decoding: a part that claims 12 bytes never grows past them.
        if (streamed_ + attachment_bytes_.size() > attachment_limit)
          Refuse();
        else if (streaming_ && attachment_bytes_.size() >= kSinkBlock)
          Flush();
      }
      return;
    case State::kDone:
      return;
  }
}

// The end of the lines ends whatever was being read: a header block keeps its last field, an
// attachment the bytes read so far; unfinished part headers are dropped.
void EmlReader::End() {
  // Without a blank line EndHeaders never ran, so the last field and the metadata are dealt with
  // here.
  if (state_ == State::kHeaders) {
    StoreField(headers_);
    ReadMeta();
  } else if (state_ == State::kAttachment) {
    StoreAttachment();
  }
  field_name_.clear();
  field_value_.clear();
  part_fields_.clear();
  state_ = State::kDone;
}

// Fills the metadata from one of two headers; X-vlq-change counts only when X-vlq-info is absent
// or empty. The result is one of three kinds: a change record, a file part (kind 1) when "file"
// gives a name, or else a folder table (kind 2) named by "folder". With neither header the members
// stay as they were.
void EmlReader::ReadMeta() {
  std::string encoded = Header("X-vlq-info");
  const bool change = encoded.empty();
  if (change) encoded = Header("X-vlq-change");
  if (encoded.empty()) return;
  std::string text = Base64::Decode(encoded);
  name_ = TextCodec::FromWire(DecodeEncodedWord(Member(text, "file")));
  size_ = ParseNumber(Member(text, "size"));
  md5_ = Member(text, "md5");
  file_id_ = SmallNumber(Member(text, "id"));
  if (change) {
    time_ = ParseNumber(Member(text, "time"));
    follows_ = Member(text, "follows");
    origin_ = ParseNumber(Member(text, "origin"));
    seq_ = ParseNumber(Member(text, "seq"));
    kind_ = kRecordChange;
    return;
  }
  if (!name_.empty()) {
    total_size_ = ParseNumber(Member(text, "total_size"));
    part_ = SmallNumber(Member(text, "part"));
    total_part_ = SmallNumber(Member(text, "total_part"));
    time_ = ParseNumber(Member(text, "time"));
    part_md5_ = Member(text, "part_md5");
    kind_ = 1;
    return;
  }
  name_ = TextCodec::FromWire(DecodeEncodedWord(Member(text, "folder")));
  // Older writers named the folder table's time c_time; ours write time.
  std::string time = Member(text, "c_time");
  time_ = ParseNumber(time.empty() ? Member(text, "time") : time);
  // A piece of a table cut over several messages; a whole table says neither.
  part_ = SmallNumber(Member(text, "part"));
  total_part_ = SmallNumber(Member(text, "total_part"));
  kind_ = 2;
}

// An absent header and an empty one both give "".
std::string EmlReader::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

bool EmlReader::GetMeta(FileInfo& info) const {
  // Starts from a fresh FileInfo, so nothing the caller had in it survives.
  info = FileInfo{};
  info.name = name_;
  info.file_id = file_id_;
  info.time = time_;
  info.total_part = total_part_;
  info.part = part_;
  info.size = size_;
  info.total_size = total_size_;
  info.md5 = md5_;
  info.part_md5 = part_md5_;
  info.kind = kind_;
  info.follows = follows_;
  info.origin = origin_;
  info.seq = seq_;
  return true;
}

std::string EmlReader::Base64Decode(std::string_view text) { return Base64::Decode(text); }

// Decodes the first base64 encoded word: "=?utf-8?B?YWJj?=" has "?B?" at 7 and "?=" at 14, so the
// four characters from 10 are decoded to "abc". The charset is not looked at, and text around the
// word is lost. Text without such a word comes back unchanged.
std::string EmlReader::DecodeEncodedWord(std::string_view text) {
  size_t open = text.find("?B?", 1);
  if (open == std::string_view::npos) return std::string(text);
  size_t close = text.find("?=", open + 3);
  if (close == std::string_view::npos) return std::string(text);
  return Base64::Decode(text.substr(open + 3, close - open - 3));
}

// Reads an optional sign and the digits after it, stopping at the first other character: "-12ab"
// gives -12, and text without digits gives 0.
int64_t EmlReader::ParseNumber(std::string_view text) {
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative || (i < text.size() && text[i] == '+')) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Up to this bound, value * 10 + 9 still fits in int64_t. Past it the loop stops and keeps the
    // leading digits read so far, since signed overflow would be undefined.
    if (value > (INT64_MAX - 9) / 10) break;  // more digits than any size or time has
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

int EmlReader::SmallNumber(std::string_view text) {
  const int64_t value = ParseNumber(text);
  // A value outside int becomes 0 instead of being cut to its low bits: 3000000000 gives 0, not
  // -1294967296.
  return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}
