#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "message/WireRecords.h"

// Reads a storage message back: the header block (folded fields, CRLF or LF line ends), the
// metadata header "X-vlq-info" and every attachment, decoded as the lines stream past. Whatever
// it cannot find stays empty or 0; it never fails on content.
class EmlReader {
 public:
  // 0 when parsed, -1 when the file cannot be opened. The file is read in blocks, never whole.
  int ParseFile(const std::string& path);
  int ParseText(std::string_view text);
  // The same, fed line by line (without line ends) as the lines arrive, then ended.
  void FeedLine(std::string_view line);
  void End();

  bool GetMeta(FileInfo& info) const;
  // Decoded file name (UTF-8) of each attachment -> its bytes.
  const std::map<std::string, std::string>& Attachments() const { return attachments_; }
  // Moves the bytes of the first attachment out (empty when there is none).
  std::string TakeFirstAttachment();
  // A top-level header field's value, empty when absent; names compare without ASCII case.
  std::string Header(const std::string& name) const;
  int kind() const { return kind_; }

  static std::string Base64Decode(std::string_view text);
  // The bytes between "?B?" and "?=", base64-decoded; the text unchanged without the markers.
  static std::string DecodeEncodedWord(std::string_view text);
  // Signed decimal digits up to the first other character (at most 18 of them); "" gives 0.
  static int64_t ParseNumber(std::string_view text);
  // An id or part number: out of the int range it gives 0, which no message may carry.
  static int SmallNumber(std::string_view text);

  class LineSource;

 private:
  struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using HeaderMap = std::map<std::string, std::string, CaseLess>;

  enum class State { kHeaders, kPreamble, kPartHeaders, kAttachment, kSkipPart, kDone };

  void Parse(LineSource& lines);
  // Takes one header line; true when it was the empty line that ends the block.
  bool CollectField(std::string_view line, HeaderMap& fields, bool trim_continuation);
  void StoreField(HeaderMap& fields);
  void EndHeaders();
  void BeginPart();
  void StoreAttachment();
  void ReadMeta();

  HeaderMap headers_;
  std::map<std::string, std::string> attachments_;
  State state_ = State::kHeaders;
  std::string field_name_, field_value_;
  HeaderMap part_fields_;
  std::string delimiter_;
  std::string attachment_name_;
  std::string attachment_bytes_;
  std::string name_;
  std::string md5_;
  std::string part_md5_;
  std::string follows_;
  int64_t origin_ = 0, seq_ = 0;
  int file_id_ = 0, total_part_ = 0, part_ = 0;
  int64_t time_ = 0, size_ = 0, total_size_ = 0;
  int kind_ = 0;

 public:
  // Room reserved for the first attachment (bytes); ParseFile sets it from the file's length.
  size_t reserve_hint = 0;
  // Bounds for what a message from outside may make the reader hold: the bytes of one
  // attachment (kNoLimit: none; 0 means an empty attachment) and the bytes of header lines (0:
  // none). Past a bound the reader stops reading and over_limit() says so.
  static constexpr size_t kNoLimit = SIZE_MAX;
  size_t attachment_limit = kNoLimit;
  size_t header_limit = 0;
  bool over_limit() const { return over_limit_; }
  // When set, the first attachment's bytes are handed over in blocks as they are decoded instead
  // of being kept (its entry in Attachments() stays empty), so memory does not grow with the
  // part. A sink that returns false stops the reading; sink_failed() says so.
  std::function<bool(std::string_view bytes)> first_attachment_sink;
  bool sink_failed() const { return sink_failed_; }
  // The bytes of the first attachment, handed over or kept.
  size_t first_attachment_size() const { return first_size_; }

 private:
  bool over_limit_ = false;
  bool sink_failed_ = false;
  bool streaming_ = false;
  size_t streamed_ = 0;
  size_t first_size_ = 0;
  size_t header_bytes_ = 0;
  void Refuse();
  void Stop();
  // Hands the decoded bytes held so far to the sink.
  void Flush();
  static constexpr size_t kSinkBlock = 256 * 1024;
};
