#pragma once

#include <functional>
#include <string>

// Date and time texts for the event log. Main thread only.

// The local date and time, broken down, with milliseconds.
struct TLocalTime {
  int Year = 0;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0;   // 0..23
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;  // 0..999
};

using TClock = std::function<TLocalTime()>;

// The system's local time.
TLocalTime SystemLocalTime();
// Replaces the clock every stamp reads (tests fix the time); an empty clock restores the system's.
void SetClock(TClock Clock);

// YY-MM-DD
std::string DateStamp();
// HH:MM:SS~mmm, the milliseconds right-aligned with spaces.
std::string TimeStampMs();
// YY-MM-DD_HH:MM:SS~mmm
std::string DateTimeStampMs();
// YY-MM-DD_HHMM
std::string LogFileStamp();
