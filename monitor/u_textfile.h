#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// The monitor's text files: each operation opens, works and closes, so nothing stays open
// between calls. Main thread only. Every failure except a missing file is an EInOutError, which
// the window's handlers catch and report.

class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TWriteMode { wmAPPEND, wmREPLACE };

// True when FileName names an existing file that is not a directory.
bool FileExists(const std::string& FileName);

// Writes Line and one line feed to FileName: appended (the file is created when missing) or
// replacing any earlier content. A failed write leaves no part of the line in the file, so an
// appended-to file is then as it was before.
void WriteLine(const std::string& FileName, TWriteMode Mode, std::string_view Line);

// Many lines to one file, opened once: lines are gathered and written a block at a time, which is
// what makes thousands of lines cheap. A block that cannot be written whole is taken back, so the
// file never ends in a broken line; the lines of earlier blocks stay. Open, Add and Close throw
// EInOutError; after a failure the file is closed and nothing more is written.
class TLineFile {
 public:
  TLineFile(const std::string& FileName, TWriteMode Mode);
  // Closes a file that Close did not, without a report: only an error unwinding gets here.
  ~TLineFile();
  TLineFile(const TLineFile&) = delete;
  TLineFile& operator=(const TLineFile&) = delete;

  // Line and one line feed, written with its block.
  void Add(std::string_view Line);
  // Writes what is gathered and closes the file.
  void Close();

 private:
  void WriteBlock();

  std::string FFileName;
  int FFile = -1;
  std::string FBlock;
};

// The first line of FileName, up to its first carriage return or line feed, of which at most
// MaxLength bytes are kept.
std::string ReadFirstLine(const std::string& FileName, std::size_t MaxLength);
