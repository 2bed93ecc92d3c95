#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "u_textfile.h"

// The event log: the one way the monitor reports anything. Each line goes to the current event
// file in the working directory and to the main window's Memo. Main thread only.

// Longer messages are cut to this many bytes.
inline constexpr std::size_t MaxMessageLength = 255;

// A line of the event file is "YY-MM-DD_HH:MM:SS~mmm  Message": its message starts this many bytes
// in. Scripts read the value from here, so it stays a literal.
inline constexpr std::size_t EventLineStampLength = 23;

// The current event file, LogFileStamp + ".event"; empty until the first NewLogFile.
extern std::string EventFileName;

// Appends "DateTimeStampMs  Message" to the event file (creating it when missing) and
// "TimeStampMs: Message" to the window, the caret at the end. Message is cut to 255 bytes, then
// every control byte becomes \xHH, so that one event stays one line whatever a broker sends.
// Throws EInOutError when the file cannot be written; the window line is then not added.
void LogEvent(std::string_view Message);

// Lines for the event file alone, many at once, for the close: the window is going away, and
// thousands of lines written one LogEvent at a time would keep it waiting. Each line is cut,
// escaped and stamped as LogEvent's are, when it is logged. The file is opened by the first line
// and written a block at a time. Log and Close throw EInOutError; lines of blocks written before a
// failure stay in the file.
class TEventFileWriter {
 public:
  void Log(std::string_view Message);
  // Writes what is gathered; nothing when nothing was logged.
  void Close();

 private:
  std::optional<TLineFile> FFile;
};

// Names a new event file after the current date, hour and minute and shows the name. Creates no
// file: the next LogEvent does, or appends to a file of that name.
void NewLogFile();
