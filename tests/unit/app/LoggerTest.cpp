/*
 * Checks the text of a log line through the static formatter, which takes its time as an argument,
 * and then that the shared logger writes nothing while it is switched off.
 */
#include <gtest/gtest.h>

#include "app/Logger.h"
#include "app/Paths.h"
#include "support/TempHome.h"

namespace {

// struct tm counts years from 1900 and months from 0, so May 2013 is stored as 113 and 4.
struct tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm when {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

TEST(LoggerTest, LineFormatHasNoZeroPadding) {
  EXPECT_EQ(
      Logger::FormatLine(LOG_ERROR, "AddAccount error.msg=SQLITE_ERROR[1]: no such table: account",
                         MakeTime(2013, 5, 28, 9, 4, 7)),
      "[2013-5-28 9:4:7] LOG_ERROR AddAccount error.msg=SQLITE_ERROR[1]: no such table: "
      "account");
  EXPECT_EQ(Logger::FormatLine(LOG_DEBUG, "x", MakeTime(2026, 12, 31, 23, 59, 0)),
            "[2026-12-31 23:59:0] LOG_DEBUG x");
}

TEST(LoggerTest, LineIsCutAt1023Characters) {
  std::string line =
      Logger::FormatLine(LOG_INFO, std::string(3000, 'a'), MakeTime(2013, 1, 1, 0, 0, 0));
  // The prefix up to the message takes 26 characters, so 997 of the 3000 letters fit.
  EXPECT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.substr(0, 28), "[2013-1-1 0:0:0] LOG_INFO aa");
}

// Without VELQUOR_LOG the log is off: every call returns true and no file appears anywhere.
TEST(LoggerTest, OffUnlessSwitchedOn) {
  TempHome home;
  // The test stops here if the variable is set, since the checks below hold for a logger that is
  // off.
  ASSERT_EQ(getenv("VELQUOR_LOG"), nullptr);
  Logger& logger = Logger::Instance();
  EXPECT_FALSE(logger.enabled());
  logger.SetLogPath(home.Path("velquor.log"));
  logger.SetLogLevel(3);
  for (int level = 0; level <= 3; ++level) EXPECT_TRUE(logger.Log(level, "message %d", level));
  EXPECT_FALSE(PathExists(home.Path("velquor.log")));
  EXPECT_FALSE(PathExists(ProgramDir() + "/log.txt"));
}

}  // namespace
