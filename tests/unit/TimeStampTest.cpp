/*
 * Checks the date, time and log file stamps against exact text by putting a fixed clock behind
 * them. Each table row pairs one local time with the strings it must give. The clock outlives a
 * test, so the fixture resets it after each one, and the last test depends on that to read the
 * system's own time.
 */
#include <gtest/gtest.h>

#include <regex>

#include "u_timestamp.h"

namespace {

struct TStampCase {
  TLocalTime Time;
  const char* Date;
  const char* TimeMs;
  const char* FileStamp;
};

// Milliseconds are right-aligned with spaces, every other field two digits with a leading zero.
const TStampCase StampCases[] = {
    {{2021, 10, 3, 14, 5, 9, 7}, "21-10-03", "14:05:09~  7", "21-10-03_1405"},
    {{2021, 10, 3, 14, 5, 9, 45}, "21-10-03", "14:05:09~ 45", "21-10-03_1405"},
    {{2021, 10, 3, 14, 5, 9, 123}, "21-10-03", "14:05:09~123", "21-10-03_1405"},
    {{2000, 1, 1, 0, 0, 0, 0}, "00-01-01", "00:00:00~  0", "00-01-01_0000"},
    {{1999, 12, 31, 23, 59, 59, 999}, "99-12-31", "23:59:59~999", "99-12-31_2359"},
    {{2105, 7, 9, 9, 7, 5, 10}, "05-07-09", "09:07:05~ 10", "05-07-09_0907"},
};

class TimeStampTest : public testing::Test {
 protected:
  // The clocks set below capture locals of the test body by reference, so none may stay in place
  // once the body has returned.
  void TearDown() override { SetClock({}); }
};

TEST_F(TimeStampTest, EveryStampFormatsTheClockReading) {
  for (const TStampCase& Case : StampCases) {
    SCOPED_TRACE(Case.TimeMs);
    SetClock([&Case] { return Case.Time; });
    EXPECT_EQ(DateStamp(), Case.Date);
    EXPECT_EQ(TimeStampMs(), Case.TimeMs);
    EXPECT_EQ(DateTimeStampMs(), std::string(Case.Date) + "_" + Case.TimeMs);
    EXPECT_EQ(LogFileStamp(), Case.FileStamp);
  }
}

TEST_F(TimeStampTest, DateTimeStampReadsTheClockOnce) {
  // Two readings across midnight would pair the old date with the new time.
  int Readings = 0;
  SetClock([&Readings] {
    return ++Readings == 1 ? TLocalTime{2021, 10, 3, 23, 59, 59, 999}
                           : TLocalTime{2021, 10, 4, 0, 0, 0, 0};
  });
  // A second reading would come from the next day and put 00:00:00 behind the date of the 3rd.
  EXPECT_EQ(DateTimeStampMs(), "21-10-03_23:59:59~999");
}

TEST_F(TimeStampTest, SystemClockGivesWellFormedStamps) {
  EXPECT_TRUE(std::regex_match(DateTimeStampMs(),
                               std::regex(R"(\d\d-\d\d-\d\d_\d\d:\d\d:\d\d~[ \d]{2}\d)")))
      << DateTimeStampMs();
  const TLocalTime Now = SystemLocalTime();
  EXPECT_GE(Now.Year, 2021);
  EXPECT_TRUE(Now.Month >= 1 && Now.Month <= 12);
  EXPECT_TRUE(Now.Millisecond >= 0 && Now.Millisecond <= 999);
}

}  // namespace
