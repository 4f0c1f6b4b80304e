/*
 * Checks that mail messages built by EmlWriter, or typed by hand, are turned back into a FileInfo
 * and a map of attachments by name. Most tests write a source file under a TempHome, wrap it with
 * WriteMessage, parse the result and compare GetMeta and Attachments with what went in.
 * Hand-written texts then cover folded headers, absent boundaries and odd base64, and the static
 * decoders are called directly. The last test feeds a message line by line, the way a caller with
 * memory bounds would, and stops as soon as over_limit says so.
 */
#include <gtest/gtest.h>

#include "message/EmlReader.h"
#include "message/EmlWriter.h"
#include "support/TempHome.h"
#include "unit/message/MessageTestUtil.h"

namespace {

// Pins the writer's time stamp so that the time read back can be compared with a constant. The
// message is left at path for ParseFile and its bytes are returned for ParseText, so both routes
// see the same text.
std::string WriteMessage(const FileInfo& info, const std::string& path) {
  EmlWriter writer(info);
  writer.stamp = 1369749785;
  long long length = 0;
  EXPECT_TRUE(writer.SaveToEml(path, length));
  return ReadWholeFile(path);
}

// Leaves name and kind to the caller, because a part's name comes back with its part marker added
// and so differs from want.name. The time must be WriteMessage's stamp, and folder_id must be 0.
void ExpectSameMeta(const FileInfo& got, const FileInfo& want) {
  EXPECT_EQ(got.file_id, want.file_id);
  EXPECT_EQ(got.part, want.part);
  EXPECT_EQ(got.total_part, want.total_part);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.total_size, want.total_size);
  EXPECT_EQ(got.md5, want.md5);
  EXPECT_EQ(got.time, 1369749785);
  EXPECT_EQ(got.folder_id, 0);
}

// Writer then reader, from the file and from the text, for single, middle and last parts.
TEST(EmlReaderTest, RoundTripOfParts) {
  TempHome home;
  // Gives three parts: two full ones of 1048576 bytes and a last one of 12345, so the last case
  // covers a part shorter than the rest.
  const int total = 2 * kBytesPerMb + 12345;
  const std::string bytes = PatternBytes(total, 3);
  WriteWholeFile(home.Path("src"), bytes);
  WriteWholeFile(home.Path("small"), "abc");
  struct Case {
    FileInfo info;
    std::string attachment;
    std::string bytes;
  };
  // A file with a single part keeps its plain name, while part 2 or 3 of a larger file gets a
  // marker with its number. The expected bytes are cut at (part - 1) * kBytesPerMb.
  const Case cases[] = {
      {PartRecord("small.txt", home.Path("small"), 3, 1), "small.txt", "abc"},
      {PartRecord("文件 名.bin", home.Path("src"), total, 2), "文件 名.bin(第2部分)",
       bytes.substr(kBytesPerMb, kBytesPerMb)},
      {PartRecord("a.txt", home.Path("src"), total, 3), "a.txt(第3部分)",
       bytes.substr(2 * kBytesPerMb)},
  };
  for (const Case& c : cases) {
    std::string message = WriteMessage(c.info, home.Path("m.eml"));
    EmlReader from_file;
    ASSERT_EQ(from_file.ParseFile(home.Path("m.eml")), 0);
    EmlReader from_text;
    ASSERT_EQ(from_text.ParseText(message), 0);
    for (const EmlReader* reader : {&from_file, &from_text}) {
      FileInfo meta;
      EXPECT_TRUE(reader->GetMeta(meta));
      EXPECT_EQ(meta.kind, 1);
      EXPECT_EQ(meta.name, c.attachment);
      ExpectSameMeta(meta, c.info);
      ASSERT_EQ(reader->Attachments().size(), 1u);
      EXPECT_EQ(reader->Attachments().begin()->first, c.attachment);
      // Compared inside EXPECT_TRUE so that a mismatch prints only the name and not up to a
      // megabyte of binary.
      EXPECT_TRUE(reader->Attachments().begin()->second == c.bytes) << c.attachment;
    }
  }
}

// The encoded words are labelled gb2312, yet characters which that set lacks, such as emoji and
// half-width kana, must come back unchanged. The name is checked in both places that carry it: the
// metadata and the attachment's own header.
TEST(EmlReaderTest, NamesOutsideGb2312SurviveTheWire) {
  TempHome home;
  WriteWholeFile(home.Path("f"), "x");
  const std::string name = "emoji 😀 𠀀 € é ﾊ.txt";
  EmlReader reader;
  reader.ParseText(WriteMessage(PartRecord(name, home.Path("f"), 1, 1), home.Path("m.eml")));
  FileInfo meta;
  reader.GetMeta(meta);
  EXPECT_EQ(meta.name, name);
  EXPECT_EQ(reader.Attachments().count(name), 1u);
}

TEST(EmlReaderTest, FolderTableMessage) {
  TempHome home;
  WriteWholeFile(home.Path("folder.txt"), "[folder]\r\n");
  FileInfo info = PartRecord("folder.txt", home.Path("folder.txt"), 10, 1);
  // The metadata has no member for the kind: a table is told from a file by a "folder" member
  // standing where "file" would be.
  info.kind = 2;
  info.file_id = 42;
  EmlReader reader;
  reader.ParseText(WriteMessage(info, home.Path("m.eml")));
  FileInfo meta;
  reader.GetMeta(meta);
  EXPECT_EQ(meta.kind, 2);
  EXPECT_EQ(meta.name, "folder.txt");
  EXPECT_EQ(meta.file_id, 42);
  EXPECT_EQ(meta.size, 10);
  EXPECT_EQ(meta.md5, info.md5);
  EXPECT_EQ(meta.time, 1369749785) << "the time this writer stamps is read back";
  // A table's metadata leaves these three members out, so each must read as 0 and not as an error.
  EXPECT_EQ(meta.total_size + meta.part + meta.total_part, 0);
  EXPECT_EQ(reader.Attachments().at("folder.txt"), "[folder]\r\n");
}

// Hand-written messages for what other writers and servers do to the format.
TEST(EmlReaderTest, LenientReading) {
  // The encoded word stands for a.txt. The id 3 and size 4 are what the loop below expects
  // whenever the metadata is found.
  const std::string meta = EmlWriter::Base64Encode(
      "{\"file\":\"=?gb2312?B?YS50eHQ=?=\",\"id\":\"3\",\"size\":\"4\","
      "\"total_size\":\"4\",\"part\":\"1\",\"total_part\":\"1\"}");
  struct Case {
    const char* what;
    std::string message;
    int kind;
    std::map<std::string, std::string> attachments;
  };
  // Begins with the five characters of "--B\r\n"; the case that writes its own delimiter drops
  // them with substr(5).
  const std::string body_part =
      "--B\r\nContent-Disposition: attachment; filename=\"=?gb2312?B?YS50eHQ=?=\"\r\n\r\n";
  // The folded case breaks the metadata after 10 and after 40 characters, once with a tab and once
  // with a space, and both must vanish when the lines are joined. Its body lines TWFu and TQ==
  // give "Man" and "M", joined to "ManM". In the last case neither a closing boundary nor a final
  // line end follows, and the bytes collected so far still count.
  const Case cases[] = {
      {"folded metadata and LF-only lines",
       "X-vlq-info: " + meta.substr(0, 10) + "\n\t" + meta.substr(10, 30) + "\n " +
           meta.substr(40) +
           "\ncontent-type: multipart/mixed;\n boundary=\"B\"\n\n--B\n"
           "Content-Disposition: attachment;\n filename=\"=?gb2312?B?YS50eHQ=?=\"\n\nTWFu\nTQ==\n"
           "--B--\n",
       1,
       {{"a.txt", "ManM"}}},
      {"a part without filename is skipped",
       "X-vlq-info: " + meta +
           "\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
           "preamble\r\n--B\r\nContent-Type: text/plain\r\n\r\nnot base64 !\r\n--B\r\n" +
           body_part.substr(5) + "YWJj\r\n--B--\r\n",
       1,
       {{"a.txt", "abc"}}},
      {"no boundary gives no attachment",
       "X-vlq-info: " + meta + "\r\nContent-Type: text/plain\r\n\r\nYWJj\r\n",
       1,
       {}},
      {"header without an empty line keeps its last field",
       "Subject: x\r\nX-vlq-info: " + meta,
       1,
       {}},
      {"no metadata", "Subject: hello\r\n\r\nbody\r\n", 0, {}},
      {"attachment running to the end",
       "Content-Type: m; boundary=\"B\"\r\n\r\n" + body_part + "YWJj\r\nZGVm",
       0,
       {{"a.txt", "abcdef"}}},
  };
  for (const Case& c : cases) {
    EmlReader reader;
    // Success says only that the text was read: a message without metadata also returns 0 and
    // shows itself by kind 0.
    EXPECT_EQ(reader.ParseText(c.message), 0);
    FileInfo info;
    reader.GetMeta(info);
    EXPECT_EQ(info.kind, c.kind) << c.what;
    if (c.kind == 1) {
      EXPECT_EQ(info.name, "a.txt") << c.what;
      EXPECT_EQ(info.size, 4) << c.what;
      EXPECT_EQ(info.file_id, 3) << c.what;
    }
    EXPECT_EQ(reader.Attachments(), c.attachments) << c.what;
  }
}

// The name size also ends total_size, so a search without the opening quote would find 9 for both.
// With the quote, the absent size stays 0.
TEST(EmlReaderTest, MembersAreMatchedWithTheirQuotes) {
  EmlReader reader;
  reader.ParseText("X-vlq-info: " +
                   EmlWriter::Base64Encode("{\"file\":\"n\",\"total_size\":\"9\"}") + "\r\n\r\n");
  FileInfo info;
  reader.GetMeta(info);
  EXPECT_EQ(info.total_size, 9);
  EXPECT_EQ(info.size, 0);
}

TEST(EmlReaderTest, DecodersEdgeCases) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // TQ holds 12 bits, which give the byte M and four bits that are dropped; a lone T has only 6
  // and gives nothing. Characters outside the alphabet are skipped, as is a = before any data, but
  // a = after TQ ends the text.
  const Case cases[] = {
      {"TWFu", "Man"},    {"TQ==", "M"},       {"TWE=", "Ma"},
      {"TWFuTQ", "ManM"}, {"T", ""},           {"TW\r\nFu", "Man"},
      {"=TWFu", "Man"},   {"TQ=garbage", "M"}, {"\xE4\xB8\xADTWFu", "Man"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EmlReader::Base64Decode(c.text), c.bytes) << c.text;

  EXPECT_EQ(EmlReader::DecodeEncodedWord("=?gb2312?B?YS50eHQ=?="), "a.txt");
  EXPECT_EQ(EmlReader::DecodeEncodedWord("folder.txt"), "folder.txt");
  EXPECT_EQ(EmlReader::DecodeEncodedWord("?B?YWJj?="), "?B?YWJj?=") << "marker must not start";
  // Without the closing ?= the text is returned as it stands.
  EXPECT_EQ(EmlReader::DecodeEncodedWord("x?B?YWJj"), "x?B?YWJj");

  struct Number {
    std::string text;
    int64_t value;
    int small;  // as an id or part number
  };
  // ParseNumber stops at the first character that is no digit and keeps at most 18 digits, which
  // always fit in an int64_t. SmallNumber gives 0 for what an int cannot hold: 2147483647 passes,
  // 4294967295 does not.
  const Number numbers[] = {
      {"123abc", 123, 123},
      {"", 0, 0},
      {"-5", -5, -5},
      {"2147483647", 2147483647, 2147483647},
      {"4294967295", 4294967295, 0},                   // a size past 32 bits is a size, never -1
      {"5368709120", 5368709120, 0},                   // 5 GiB
      {std::string(100, '9'), 999999999999999999, 0},  // stops, never overflows
  };
  for (const Number& n : numbers) {
    EXPECT_EQ(EmlReader::ParseNumber(n.text), n.value) << n.text;
    EXPECT_EQ(EmlReader::SmallNumber(n.text), n.small) << n.text;
  }
}

// The last part of a 5 GiB file: sizes and the offset past 2^32 survive writer and reader.
TEST(EmlReaderTest, PartOfAFileOverFourGibibytes) {
  TempHome home;
  // Four bytes are enough, because only the offset and the metadata are computed here and no body
  // is written.
  WriteWholeFile(home.Path("tail.bin"), "tail");
  const int64_t total = int64_t{5} << 30;
  FileInfo info = PartRecord("big.iso", home.Path("tail.bin"), total, 1, 2047 * kBytesPerMb);
  // Parts of 2047 MiB are 2146435072 bytes each. Two of them put the third at 4292870144, beyond a
  // signed 32-bit int, and leave 5368709120 - 4292870144 = 1075838976 bytes for it.
  info.part = info.total_part = 3;
  info.size = total - 2 * int64_t{2047} * kBytesPerMb;
  EmlWriter writer(info);
  EXPECT_EQ(writer.PartOffset(), 2 * int64_t{2047} * kBytesPerMb);
  EXPECT_NE(writer.Meta().Text().find("\"size\":\"1075838976\",\"total_size\":\"5368709120\""),
            std::string::npos)
      << writer.Meta().Text();
  EmlReader reader;
  reader.ParseText("X-vlq-info: " + EmlWriter::Base64Encode(writer.Meta().Text()) + "\r\n\r\n");
  FileInfo got;
  reader.GetMeta(got);
  EXPECT_EQ(got.size, info.size);
  EXPECT_EQ(got.total_size, total);
  EXPECT_EQ(got.part, 3);
}

TEST(EmlReaderTest, MissingFileIsReported) {
  EmlReader reader;
  EXPECT_EQ(reader.ParseFile("/nonexistent/m.eml"), -1);
}

// A message from the mailbox cannot make the reader hold more than its bounds: an attachment
// past the size its part declares, or a header past its limit, stops the reading at once.
TEST(EmlReaderTest, BoundsStopTheReadingAtOnce) {
  TempHome home;
  WriteWholeFile(home.Path("src"), PatternBytes(3000, 5));
  const std::string message =
      WriteMessage(PartRecord("big.bin", home.Path("src"), 3000, 1), home.Path("m.eml"));
  struct Case {
    const char* what;
    size_t attachment_limit;
    size_t header_limit;
    bool over;
  };
  // Zero means different things for the two limits: a header_limit of 0 sets no bound, while an
  // attachment_limit of 0 allows no bytes at all. A limit equal to the real size, 3000, must still
  // pass.
  const Case cases[] = {
      {"no bounds", EmlReader::kNoLimit, 0, false},
      {"the declared size exactly", 3000, 0, false},
      {"a part that claims 12 bytes", 12, 0, true},
      {"a part that claims 0 bytes: empty, not unbounded", 0, 0, true},
      {"a header over its limit", EmlReader::kNoLimit, 64, true},
  };
  for (const Case& c : cases) {
    EmlReader reader;
    reader.attachment_limit = c.attachment_limit;
    reader.header_limit = c.header_limit;
    size_t fed = 0, start = 0;
    while (start < message.size() && !reader.over_limit()) {
      size_t end = message.find("\r\n", start);
      if (end == std::string::npos) end = message.size();
      // FeedLine gets each line without its CRLF. The limit is tested before every line, so no
      // further one is fed once the reader has refused.
      reader.FeedLine(std::string_view(message).substr(start, end - start));
      fed = end;
      start = end + 2;
    }
    reader.End();
    EXPECT_EQ(reader.over_limit(), c.over) << c.what;
    if (c.over) {
      // Going over a limit discards the attachment; a cut-off one must not be left looking
      // complete.
      EXPECT_TRUE(reader.Attachments().empty()) << c.what;
      EXPECT_LT(fed, message.size()) << c.what << ": the reader said stop before the end";
    } else {
      ASSERT_EQ(reader.Attachments().size(), 1u) << c.what;
      EXPECT_EQ(reader.Attachments().begin()->second.size(), 3000u) << c.what;
    }
  }
}

}  // namespace
