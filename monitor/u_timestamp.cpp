/*
 * Builds the event log's date and time texts: each stamp function reads the replaceable clock once
 * and passes that reading to the formatting helpers.
 */
#include "u_timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

TClock Clock = SystemLocalTime;

// Decimal, at least Width characters, filled on the left with Fill ('0' or ' ').
std::string Decimal(int Value, int Width, char Fill) {
  // Room for any 32-bit int with its sign; a Width above 15 would be cut short.
  char Text[16];
  std::snprintf(Text, sizeof Text, Fill == '0' ? "%0*d" : "%*d", Width, Value);
  return Text;
}

std::string TwoDigits(int Value) {
  return Decimal(Value, 2, '0');
}

std::string DateOf(const TLocalTime& T) {
  // The remainder drops the century: 2021 gives "21", 2005 gives "05".
  return TwoDigits(T.Year % 100) + "-" + TwoDigits(T.Month) + "-" + TwoDigits(T.Day);
}

std::string TimeOf(const TLocalTime& T) {
  return TwoDigits(T.Hour) + ":" + TwoDigits(T.Minute) + ":" + TwoDigits(T.Second) + "~" +
         Decimal(T.Millisecond, 3, ' ');
}

}  // namespace

TLocalTime SystemLocalTime() {
  using namespace std::chrono;
  // Seconds and milliseconds share this reading; two readings could straddle a second's end.
  const auto Now = system_clock::now();
  const std::time_t Seconds = system_clock::to_time_t(Now);
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  const auto Millis = duration_cast<milliseconds>(Now.time_since_epoch()).count() % 1000;
  // tm counts years from 1900 and months from 0, so 121 and 9 become 2021 and 10.
  return {Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,           Local.tm_hour,
          Local.tm_min,         Local.tm_sec,     static_cast<int>(Millis)};
}

void SetClock(TClock NewClock) {
  // Calling an empty std::function throws, so Clock is never left empty.
  Clock = NewClock ? std::move(NewClock) : TClock(SystemLocalTime);
}

std::string DateStamp() {
  return DateOf(Clock());
}

std::string TimeStampMs() {
  return TimeOf(Clock());
}

// One reading for both halves, so that a stamp taken at midnight cannot mix two days.
std::string DateTimeStampMs() {
  const TLocalTime T = Clock();
  return DateOf(T) + "_" + TimeOf(T);
}

std::string LogFileStamp() {
  const TLocalTime T = Clock();
  // 09:05 gives "_0905"; stamps within the same minute are equal.
  return DateOf(T) + "_" + TwoDigits(T.Hour) + TwoDigits(T.Minute);
}
