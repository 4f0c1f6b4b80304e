/*
 * Checks the mail messages that EmlWriter builds from a FileInfo record, and the Base64 helpers
 * used to read them back. Most writer tests put known bytes in a temporary home, describe them
 * with PartRecord, write a message through Save and cut out the encoded part with BodyOf; the rest
 * call single header or text functions without a file. The stamp has to be set before a message or
 * its metadata is built, because the time goes into the output. Expected texts are spelled out
 * byte for byte, so a change to a header, fold or line end shows up here.
 */
#include <gtest/gtest.h>

#include "app/Base64.h"
#include "message/EmlWriter.h"
#include "support/TempHome.h"
#include "unit/message/MessageTestUtil.h"

namespace {

constexpr std::time_t kStamp = 1369749785;  // 2013-05-28 14:03:05 UTC
const std::string kClosing = "\r\n\r\n--next-part-23b23mb3tsfd1dfasdf--\r\n";

// Takes the writer by value, so the fixed stamp stays out of the caller's object. The length
// starts at -1, which no message can have, so SaveToEml must set it to the size actually on disk.
std::string Save(EmlWriter writer, const std::string& path) {
  writer.stamp = kStamp;
  long long length = -1;
  EXPECT_TRUE(writer.SaveToEml(path, length));
  std::string bytes = ReadWholeFile(path);
  EXPECT_EQ(length, static_cast<long long>(bytes.size()));
  return bytes;
}

// Returns the encoded lines with the CRLF of the last one still attached, since kClosing starts
// with two CRLFs of its own. For the file "abc" that is "YWJj\r\n", 6 bytes. The marker must be
// present: find is not checked here.
std::string BodyOf(const std::string& message) {
  const std::string marker = "Content-Transfer-Encoding: base64\r\n\r\n";
  size_t start = message.find(marker) + marker.size();
  return message.substr(start, message.size() - start - kClosing.size());
}

// EST5 puts 14:03:05 UTC at 09:03:05, while the offset text stays +0800. The info header is folded
// with its name counted: "X-vlq-info: " takes 12 characters and leaves 60 on the first line, and
// the later lines hold up to 72 after the tab.
TEST(EmlWriterTest, WholeSinglePartMessageByteForByte) {
  TempHome home;
  ScopedTimeZone zone("EST5");
  WriteWholeFile(home.Path("a.txt"), "abc");
  FileInfo info = PartRecord("a.txt", home.Path("a.txt"), 3, 1);
  EXPECT_EQ(Save(EmlWriter(info), home.Path("m.eml")),
            "Date:Tue, 28 May 13 09:03:05 +0800\r\n"
            "From:<alice@example.com>\r\n"
            "To:<alice@example.com>\r\n"
            "Subject:=?gb2312?B?zsS8/jphLnR4dA==?=\r\n"
            "Message-ID: <p7.1.1.3.90150983cd24fb0d6963f7d28e17f72@velquor.invalid>\r\n"
            "X-Mailer: velquor 1.0\r\n"
            "X-vlq-info: eyJmaWxlIjoiPT9nYjIzMTI/Qj9ZUzUwZUhRPT89IiwiaWQiOiI3Iiwic2l6\r\n"
            "\tZSI6IjMiLCJ0b3RhbF9zaXplIjoiMyIsInBhcnQiOiIxIiwidG90YWxfcGFydCI6IjEiLCJ0\r\n"
            "\taW1lIjoiMTM2OTc0OTc4NSIsIm1kNSI6IjkwMTUwOTgzY2QyNGZiMGQ2OTYzZjdkMjhlMTdm\r\n"
            "\tNzIifQ==\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-type: multipart/mixed;\r\n"
            " boundary=\"next-part-23b23mb3tsfd1dfasdf\"\r\n"
            "\r\n"
            "--next-part-23b23mb3tsfd1dfasdf\r\n"
            "Content-Type: application/octet-stream; name=\"=?gb2312?B?YS50eHQ=?=\"\r\n"
            "Content-Disposition: attachment; filename=\"=?gb2312?B?YS50eHQ=?=\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "YWJj\r\n"
            "\r\n"
            "\r\n"
            "--next-part-23b23mb3tsfd1dfasdf--\r\n");
}

// A 3 MB file gives three parts, so part 2 needs its marker inside the encoded text of both the
// subject and the name. EncodedName brings its own quotes. Kind 2 gets a different subject from
// the same record.
TEST(EmlWriterTest, SubjectAndNameOfAPartCarryTheMarker) {
  FileInfo info = PartRecord("a.txt", "", 3 * kBytesPerMb, 2);
  EmlWriter writer(info);
  EXPECT_EQ(writer.SubjectLine(), "Subject:=?gb2312?B?zsS8/jphLnR4dCi12jKyv7fWLLmyM7K/t9Yp?=");
  EXPECT_EQ(writer.EncodedName(), "\"=?gb2312?B?YS50eHQotdoysr+31ik=?=\"");
  info.kind = 2;
  EXPECT_EQ(EmlWriter(info).SubjectLine(), "Subject:=?gb2312?B?zsS8/rzQ0MXPorHtKMenzfLO8Mm+KQ==?=");
}

// The name is 904 bytes, which base64 alone turns into 1208 characters, past the 998 that the mail
// standard allows in a line. The subject still has to come out as one line.
TEST(EmlWriterTest, LongNameGivesOneUnfoldedSubjectLine) {
  FileInfo info = PartRecord(std::string(900, 'n') + ".txt", "", 3, 1);
  std::string subject = EmlWriter(info).SubjectLine();
  EXPECT_GT(subject.size(), 998u);
  EXPECT_EQ(subject.find('\n'), std::string::npos);
}

// Member order and the quoting of numbers are part of the format, so whole texts are compared.
// Kind 2 writes "folder" in place of "file" and leaves out total_size; part and total_part appear
// only when the table is cut.
TEST(EmlWriterTest, MetadataMembersInOrder) {
  FileInfo info = PartRecord("a.txt", "", 3 * kBytesPerMb, 2);
  EmlWriter part(info);
  part.stamp = kStamp;
  EXPECT_EQ(part.Meta().Text(),
            "{\"file\":\"=?gb2312?B?YS50eHQotdoysr+31ik=?=\",\"id\":\"7\",\"size\":\"1048576\","
            "\"total_size\":\"3145728\",\"part\":\"2\",\"total_part\":\"3\","
            "\"time\":\"1369749785\",\"md5\":\"90150983cd24fb0d6963f7d28e17f72\"}");
  info.kind = 2;
  info.file_id = -1;  // numbers are written as unsigned 32-bit values
  info.part = info.total_part = 1;
  EmlWriter table(info);
  table.stamp = kStamp;
  EXPECT_EQ(table.Meta().Text(),
            "{\"folder\":\"folder.txt\",\"id\":\"4294967295\",\"size\":\"1048576\","
            "\"time\":\"1369749785\",\"md5\":\"90150983cd24fb0d6963f7d28e17f72\"}")
      << "a whole table reads as earlier versions wrote it";
  // A piece of a table cut over several messages says which.
  info.part = 2;
  info.total_part = 3;
  EmlWriter piece(info);
  piece.stamp = kStamp;
  EXPECT_EQ(piece.Meta().Text(),
            "{\"folder\":\"folder.txt\",\"id\":\"4294967295\",\"size\":\"1048576\","
            "\"part\":\"2\",\"total_part\":\"3\",\"time\":\"1369749785\","
            "\"md5\":\"90150983cd24fb0d6963f7d28e17f72\"}");
}

// A break comes only when more text follows: 72 characters stay whole, 73 give one break, and 144
// give one break with none at the end. The tab is not counted in the 72.
TEST(EmlWriterTest, FoldingAt72Characters) {
  const std::string x72(72, 'x');
  EXPECT_EQ(EmlWriter::Fold(x72), x72);
  EXPECT_EQ(EmlWriter::Fold(x72 + "y"), x72 + "\r\n\ty");
  EXPECT_EQ(EmlWriter::Fold(x72 + x72), x72 + "\r\n\t" + x72);
  EXPECT_EQ(EmlWriter::Fold(""), "");
}

// Each digest byte is printed without a leading zero, so the text may be shorter than 32 digits.
// The empty file's digest has the bytes 00, 04 and 09 and loses three digits, leaving 29. Padding
// them would no longer match digests written in this form.
TEST(EmlWriterTest, DigestTextHasNoZeroPadding) {
  TempHome home;
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"abc", "90150983cd24fb0d6963f7d28e17f72"},  // 0x01 prints as 1
      {"", "d41d8cd98f0b24e980998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const Case& c : cases) {
    WriteWholeFile(home.Path("f"), c.content);
    int64_t size = -1, time = -1;
    std::string md5;
    ASSERT_TRUE(EmlWriter::GetFileDigest(home.Path("f"), size, time, md5));
    EXPECT_EQ(md5, c.digest);
    EXPECT_EQ(size, static_cast<int64_t>(c.content.size()));
    EXPECT_GT(time, 1700000000);
  }
  int64_t size = 5, time = 6;
  std::string md5 = "kept";
  // A failed call must leave all three outputs as they were, which the joined text "kept56" checks
  // in one go.
  EXPECT_FALSE(EmlWriter::GetFileDigest(home.Path("missing"), size, time, md5));
  EXPECT_EQ(md5 + std::to_string(size) + std::to_string(time), "kept56");
}

// Sizes that are multiples of 48 are the edge case: the last line is full, so ending both the line
// and the body could add an empty line.
TEST(EmlWriterTest, BodyLinesEndInCrlfWithoutAnEmptyLine) {
  TempHome home;
  for (int k : {1, 2, 3, 100}) {
    std::string bytes = PatternBytes(48 * static_cast<size_t>(k));
    WriteWholeFile(home.Path("f"), bytes);
    std::string body =
        BodyOf(Save(EmlWriter(PartRecord("f", home.Path("f"), 48 * k, 1)), home.Path("m.eml")));
    // 48 bytes encode to 64 characters, and CRLF makes 66 per line.
    ASSERT_EQ(body.size(), 66u * k) << k;
    for (int line = 0; line < k; ++line) {
      EXPECT_EQ(body.substr(66 * line + 64, 2), "\r\n");
      // The first line end found from the start of a line must be at its 64th offset, which rules
      // out an earlier break or a stray one.
      EXPECT_EQ(body.find_first_of("\r\n", 66 * line), 66u * line + 64);
    }
    EXPECT_EQ(Base64::Decode(body), bytes);
  }
  WriteWholeFile(home.Path("f"), PatternBytes(49));
  std::string body =
      BodyOf(Save(EmlWriter(PartRecord("f", home.Path("f"), 49, 1)), home.Path("m.eml")));
  // One full line is 66; the 49th byte adds a padded group of 4 and its CRLF, 72 in all.
  EXPECT_EQ(body.size(), 66u + 4 + 2) << "a short last line ends in CRLF too";
}

TEST(EmlWriterTest, ZeroBytePartGoesStraightToTheClosing) {
  TempHome home;
  WriteWholeFile(home.Path("empty"), "");
  FileInfo info = PartRecord("empty", home.Path("empty"), 0, 1);
  // PartRecord computes zero parts for an empty file and leaves the size at a full megabyte, so
  // both fields are set by hand.
  info.size = 0;
  info.total_part = 1;
  std::string message = Save(EmlWriter(info), home.Path("m.eml"));
  const std::string tail = "Content-Transfer-Encoding: base64\r\n\r\n" + kClosing;
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
}

TEST(EmlWriterTest, PartsAreCutFromTheirOffsets) {
  TempHome home;
  const int total = 2500000;
  const std::string bytes = PatternBytes(total);
  WriteWholeFile(home.Path("big"), bytes);
  struct Case {
    int part;
    size_t offset;
    size_t size;
  };
  // 2500000 bytes are two parts of 1048576 and a rest of 402848. All three messages go to the same
  // path, so a later, shorter one must fully replace the one before it.
  const Case cases[] = {{1, 0, 1048576}, {2, 1048576, 1048576}, {3, 2097152, 402848}};
  for (const Case& c : cases) {
    FileInfo info = PartRecord("big", home.Path("big"), total, c.part);
    ASSERT_EQ(static_cast<size_t>(info.size), c.size);
    std::string body = BodyOf(Save(EmlWriter(info), home.Path("m.eml")));
    EXPECT_EQ(Base64::Decode(body), bytes.substr(c.offset, c.size)) << "part " << c.part;
  }
}

TEST(EmlWriterTest, FailuresLeaveNoSilentShortMessage) {
  TempHome home;
  long long length = 0;
  FileInfo missing = PartRecord("x", home.Path("missing"), 3, 1);
  EXPECT_FALSE(EmlWriter(missing).SaveToEml(home.Path("m.eml"), length));
  EXPECT_FALSE(EmlWriter(missing).SaveToEml(home.Path("no/such/dir/m.eml"), length));
  // The staged copy changed after it was queued: shorter than the part it should hold.
  WriteWholeFile(home.Path("short"), PatternBytes(1000));
  // The record promises 5000 bytes and the file has 1000, so the save must report failure instead
  // of closing a message that lacks the rest.
  FileInfo shrunk = PartRecord("short", home.Path("short"), 5000, 1);
  EXPECT_FALSE(EmlWriter(shrunk).SaveToEml(home.Path("m.eml"), length));
}

TEST(EmlWriterTest, DateLineIgnoresTheMachineZoneName) {
  struct Case {
    const char* zone;
    const char* date;
  };
  // In these POSIX zone strings the sign is reversed: EST5 is five hours behind UTC and JST-9 nine
  // ahead. NZST-12 carries the time past midnight, so weekday and day must change too.
  const Case cases[] = {
      {"UTC0", "Tue, 28 May 13 14:03:05 +0800"},
      {"EST5", "Tue, 28 May 13 09:03:05 +0800"},
      {"JST-9", "Tue, 28 May 13 23:03:05 +0800"},
      {"NZST-12", "Wed, 29 May 13 02:03:05 +0800"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(EmlWriter::DateText(kStamp), c.date) << c.zone;
  }
  ScopedTimeZone zone("UTC0");
  // 946684800 is the start of 2000 in UTC; three days and 3661 seconds later is 4 January,
  // 01:01:01. It shows the year and day padded to two digits.
  EXPECT_EQ(EmlWriter::DateText(946684800 + 3 * 86400 + 3600 + 61),
            "Tue, 04 Jan 00 01:01:01 +0800");
}

TEST(Base64Test, StandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"}};
  for (const Case& c : cases) {
    EXPECT_EQ(EmlWriter::Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64::Decode(c.text), c.bytes);
    std::string strict;
    // The strict decoder refuses empty text, while the lenient one turns it into empty bytes.
    EXPECT_EQ(Base64::DecodeStrict(c.text, strict), !c.text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(strict, c.bytes);
    }
  }
  // The URL form writes "_" where the standard alphabet has "/", and drops the padding: plain
  // encoding would give "//79/A==".
  EXPECT_EQ(Base64::EncodeUrl("\xff\xfe\xfd\xfc"), "__79_A");
}

// What a peer sends in a sign-in exchange is taken exactly or not at all.
TEST(Base64Test, StrictDecodingRefusesWhatLenientSkips) {
  // These cover missing, excess and misplaced padding, a character after the padding, a trailing
  // line end, a blank inside, and "-" from the URL alphabet.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zg=a", "Z=g=", "Zm9v\r\n", "Zm 9", "Zm9-"}) {
    std::string out;
    EXPECT_FALSE(Base64::DecodeStrict(text, out)) << text;
  }
}

}  // namespace
