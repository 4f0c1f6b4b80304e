#include <gtest/gtest.h>

#include "message/EmlStream.h"
#include "support/TempHome.h"
#include "unit/message/MessageTestUtil.h"

namespace {

constexpr std::time_t kStamp = 1369749785;

// Everything a stream gives, read in pieces of `piece` bytes; "" when a read failed.
std::string Drain(EmlStream& stream, size_t piece, bool& failed) {
  std::string bytes, buffer(piece, '\0');
  failed = false;
  for (;;) {
    long long got = stream.Read(buffer.data(), buffer.size());
    if (got < 0) {
      failed = true;
      return bytes;
    }
    if (got == 0) return bytes;
    bytes.append(buffer.data(), static_cast<size_t>(got));
  }
}

// The server receives what the message file held, byte for byte, for every part of files whose
// sizes sit around the base64 line and the read block.
TEST(EmlStreamTest, SendsWhatTheMessageFileHeld) {
  TempHome home;
  ScopedTimeZone zone("EST5");
  struct Case {
    int total_size;
    int part_size;
  };
  const Case cases[] = {{1, 10},          {47, 100},        {48, 100},        {49, 100},
                        {98303, 1 << 20}, {98304, 1 << 20}, {98305, 1 << 20}, {250001, 100000}};
  for (const Case& c : cases) {
    std::string bytes(static_cast<size_t>(c.total_size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    WriteWholeFile(home.Path("f.bin"), bytes);
    FileInfo first = PartRecord("f.bin", home.Path("f.bin"), c.total_size, 1, c.part_size);
    for (int part = 1; part <= first.total_part; ++part) {
      FileInfo info = PartRecord("f.bin", home.Path("f.bin"), c.total_size, part, c.part_size);
      EmlWriter writer(info);
      writer.stamp = kStamp;
      long long length = 0;
      ASSERT_TRUE(writer.SaveToEml(home.Path("m.eml"), length));
      EmlStream stream(info, kStamp);
      ASSERT_TRUE(stream.Open());
      EXPECT_EQ(stream.length(), length) << c.total_size << " part " << part;
      bool failed = true;
      const std::string sent = Drain(stream, part == 1 ? 4096 : 7, failed);
      EXPECT_FALSE(failed);
      EXPECT_TRUE(sent == ReadWholeFile(home.Path("m.eml"))) << c.total_size << " part " << part;
    }
  }
}

// A file that shrank after it was queued fails the part; it is never sent short.
TEST(EmlStreamTest, AShorterFileFailsThePart) {
  TempHome home;
  WriteWholeFile(home.Path("f.bin"), std::string(1000, 'x'));
  FileInfo info = PartRecord("f.bin", home.Path("f.bin"), 3000, 1, 3000);
  EmlStream stream(info, kStamp);
  ASSERT_TRUE(stream.Open());
  bool failed = false;
  Drain(stream, 512, failed);
  EXPECT_TRUE(failed);
  EmlStream missing(PartRecord("f.bin", home.Path("gone.bin"), 3000, 1, 3000), kStamp);
  EXPECT_FALSE(missing.Open());
}

// The check runs once, after the part's last byte and before the closing boundary, with the
// file the part was read from; a refusal fails the read, so the message never ends. Empty
// parts are checked too.
TEST(EmlStreamTest, TheEndOfPartCheckCanStopTheMessage) {
  TempHome home;
  WriteWholeFile(home.Path("f.bin"), std::string(200000, 'y'));
  WriteWholeFile(home.Path("empty.bin"), "");
  struct Case {
    const char* file;
    int size;
    bool agree;
  } cases[] = {{"f.bin", 200000, true}, {"f.bin", 200000, false}, {"empty.bin", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.agree ? " agreed" : " refused"));
    FileInfo part = PartRecord("f.bin", home.Path(c.file), c.size, 1, 1 << 20);
    if (c.size == 0) part.size = 0;  // an empty file's one part
    EmlStream stream(part, kStamp);
    ASSERT_TRUE(stream.Open());
    int calls = 0;
    long long sent_before_check = -1;
    long long sent = 0;
    stream.check_at_end = [&](int fd) {
      ++calls;
      sent_before_check = sent;
      EXPECT_GE(fd, 0);
      return c.agree;
    };
    std::string buffer(4096, '\0');
    long long got = 0;
    while ((got = stream.Read(buffer.data(), buffer.size())) > 0) sent += got;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got < 0, !c.agree);
    EXPECT_EQ(stream.check_failed(), !c.agree);
    if (c.agree) {
      EXPECT_EQ(sent, stream.length());
    } else {
      EXPECT_LT(sent, stream.length()) << "never the whole message";
    }
    EXPECT_LT(sent_before_check, stream.length());
  }
}

// The digests taken when a file is added, one per part read in the same pass, are what each
// part's bytes must have when sent: a byte changed in place (same size) stops that part's
// message before it ends, and only that part's.
TEST(EmlStreamTest, BytesWithoutTheRecordedDigestStopTheMessage) {
  TempHome home;
  struct Case {
    int total_size;
    int part_size;
    int spoiled_part;  // 0: none
  } cases[] = {{250001, 100000, 2}, {200000, 100000, 1}, {0, 100000, 0}, {99999, 100000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total_size) + " bytes, part " + std::to_string(c.spoiled_part));
    std::string bytes(static_cast<size_t>(c.total_size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 97);
    WriteWholeFile(home.Path("f.bin"), bytes);
    int64_t size = -1, time = 0;
    std::string md5, whole;
    std::vector<std::string> parts;
    ASSERT_TRUE(EmlWriter::GetFileDigest(home.Path("f.bin"), c.part_size, size, time, md5, parts));
    ASSERT_TRUE(EmlWriter::GetFileDigest(home.Path("f.bin"), size, time, whole));
    EXPECT_EQ(md5, whole);
    const int total_part = c.total_size == 0 ? 1 : (c.total_size + c.part_size - 1) / c.part_size;
    ASSERT_EQ(parts.size(), static_cast<size_t>(total_part));
    if (c.spoiled_part > 0) {
      bytes[static_cast<size_t>(c.spoiled_part - 1) * c.part_size + 1000] ^= 0x5a;
      WriteWholeFile(home.Path("f.bin"), bytes);
    }
    for (int part = 1; part <= total_part; ++part) {
      FileInfo info = PartRecord("f.bin", home.Path("f.bin"), c.total_size, part, c.part_size);
      if (c.total_size == 0) info.size = 0;
      EmlStream stream(info, kStamp);
      stream.expected_digest = parts[static_cast<size_t>(part - 1)];
      ASSERT_TRUE(stream.Open());
      bool failed = false;
      const std::string sent = Drain(stream, 4096, failed);
      EXPECT_EQ(failed, part == c.spoiled_part) << "part " << part;
      EXPECT_EQ(stream.check_failed(), part == c.spoiled_part) << "part " << part;
      EXPECT_EQ(sent.size() == static_cast<size_t>(stream.length()), part != c.spoiled_part);
    }
  }
}

}  // namespace
