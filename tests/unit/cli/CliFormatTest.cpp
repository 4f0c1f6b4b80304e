/*
 * Pins down the exact text the command line shows for sizes, names, JSON strings, times, paths and
 * merge notes. The cases are mostly tables of input and expected output run through CliFormat's
 * static functions, with the edges where rounding, quoting or broken input would change the
 * result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/CliFormat.h"

namespace {

TEST(CliFormatTest, SizesInBinaryUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {100040192, "95.4 MiB"},
      {1048575, "1.0 MiB"},  // not "1024.0 KiB"
      {5ULL << 40, "5.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(CliFormat::Bytes(bytes), text) << bytes;
}

TEST(CliFormatTest, NamesAreQuotedOnlyWhenTheyWouldMislead) {
  // Inner spaces and non-ASCII text stay bare; spaces at either end, control characters, quotes
  // and an empty name bring on the quoting.
  const std::pair<const char*, const char*> cases[] = {
      {"plain.txt", "plain.txt"},
      {"two words.txt", "two words.txt"},
      {"照片 🎉.jpg", "照片 🎉.jpg"},
      {" lead.txt", "\" lead.txt\""},
      {"trail.txt ", "\"trail.txt \""},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\x07\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"", "\"\""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(CliFormat::Quoted(name), shown) << name;
}

TEST(CliFormatTest, JsonStringsEscapeWhatJsonForbids) {
  EXPECT_EQ(CliFormat::Json("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
  EXPECT_EQ(CliFormat::Json("照片"), "\"照片\"");
  // 0xff can never occur in UTF-8 and 0xc3 lacks its second byte, so each becomes one replacement
  // character.
  EXPECT_EQ(CliFormat::Json(std::string("bad\xff\xc3", 5)), "\"bad\\ufffd\\ufffd\"")
      << "broken UTF-8 never reaches the output";
  // These three bytes would encode U+D800, which UTF-8 forbids; each byte is replaced separately.
  EXPECT_EQ(CliFormat::Json("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"") << "no surrogates";
}

TEST(CliFormatTest, TimesDurationsAndPaths) {
  // Time gives local time, so the zone is fixed first to make the expected text hold on any
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(CliFormat::Time(1577934245), "2020-01-02 03:04:05");
  EXPECT_EQ(CliFormat::Duration(7.63), "7.6 s");
  // 185 is 3 * 60 + 5 and 7620 is 2 * 3600 + 7 * 60; the smaller unit is padded to two digits.
  EXPECT_EQ(CliFormat::Duration(185), "3m05s");
  EXPECT_EQ(CliFormat::Duration(7620), "2h07m");
  EXPECT_EQ(CliFormat::RemotePath("\\photos\\2013\\a.jpg"), "/photos/2013/a.jpg");
  EXPECT_EQ(CliFormat::RemotePath("\\"), "/");
}

TEST(CliFormatTest, LinesFitTheTerminalByColumns) {
  EXPECT_EQ(CliFormat::Width("abc"), 3u);
  EXPECT_EQ(CliFormat::Width("照片"), 4u);
  // The first character takes columns 1 and 2, and the second would end at column 4, past the
  // limit of 3.
  EXPECT_EQ(CliFormat::Fit("照片abc", 3), "照") << "a wide character is never cut in half";
  EXPECT_EQ(CliFormat::Fit("照片abc", 5), "照片a");
  EXPECT_EQ(CliFormat::Fit("short", 80), "short");
}

}  // namespace

// What a merge did is worded here from its code; a loss recorded by an earlier version (its
// words already beside the path, no code) is shown as it was stored.
TEST(CliFormatTest, MergeNotesAreWordedFromTheirCode) {
  struct Case {
    std::string path;
    MergeNote note;
    std::string detail;
    std::string said;
  };
  const Case cases[] = {
      {"/g.txt", MergeNote::kLostToTrash, "",
       "/g.txt: deleted elsewhere and emptied from the trash; the change made here is lost"},
      {"/a (2).txt", MergeNote::kConflictRenamed, "a (2).txt",
       "/a (2).txt: another item of this name came from elsewhere; renamed to a (2).txt"},
      {"/old.txt: its parts are gone", MergeNote::kNone, "", "/old.txt: its parts are gone"},
  };
  for (const Case& c : cases) EXPECT_EQ(CliFormat::Merged(c.path, c.note, c.detail), c.said);
}
