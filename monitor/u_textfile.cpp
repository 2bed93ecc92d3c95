#include "u_textfile.h"

#include <fcntl.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

// Lines are written once this much is gathered: few system calls, little memory.
constexpr size_t BlockSize = size_t{64} * 1024;

[[noreturn]] void Fail(const char* What, const std::string& FileName, int Error) {
  throw EInOutError(std::string(What) + " \"" + FileName + "\": " + std::strerror(Error));
}

std::FILE* Open(const std::string& FileName, const char* Mode) {
  std::FILE* File = std::fopen(FileName.c_str(), Mode);
  if (File == nullptr) Fail("Cannot open", FileName, errno);
  return File;
}

}  // namespace

bool FileExists(const std::string& FileName) {
  std::error_code Ignored;
  const auto Status = std::filesystem::status(FileName, Ignored);
  return std::filesystem::exists(Status) && !std::filesystem::is_directory(Status);
}

void WriteLine(const std::string& FileName, TWriteMode Mode, std::string_view Line) {
  TLineFile File(FileName, Mode);
  File.Add(Line);
  File.Close();
}

TLineFile::TLineFile(const std::string& FileName, TWriteMode Mode) : FFileName(FileName) {
  const int Flags = O_WRONLY | O_CREAT | O_CLOEXEC | (Mode == wmAPPEND ? O_APPEND : O_TRUNC);
  FFile = ::open(FileName.c_str(), Flags, 0666);
  if (FFile < 0) Fail("Cannot open", FileName, errno);
}

TLineFile::~TLineFile() {
  if (FFile >= 0) ::close(FFile);
}

void TLineFile::Add(std::string_view Line) {
  assert(FFile >= 0);
  FBlock.append(Line).push_back('\n');
  if (FBlock.size() >= BlockSize) WriteBlock();
}

void TLineFile::Close() {
  assert(FFile >= 0);
  WriteBlock();
  const int File = std::exchange(FFile, -1);
  if (::close(File) != 0) Fail("Cannot close", FFileName, errno);
}

void TLineFile::WriteBlock() {
  // A disk that fills in the middle of the block keeps the part already written. That part is
  // taken back, so that the file never holds a broken line and the next line starts on its own.
  const off_t Before = ::lseek(FFile, 0, SEEK_END);
  int WriteError = Before < 0 ? errno : 0;
  for (size_t Done = 0; WriteError == 0 && Done < FBlock.size();) {
    const ssize_t Written = ::write(FFile, FBlock.data() + Done, FBlock.size() - Done);
    if (Written >= 0) {
      Done += static_cast<size_t>(Written);
    } else if (errno != EINTR) {
      WriteError = errno;
      // Shrinking needs no space; the write's error is the one reported.
      if (Done > 0) {
        [[maybe_unused]] const int Shrunk = ::ftruncate(FFile, Before);
      }
    }
  }
  FBlock.clear();
  if (WriteError != 0) {
    ::close(std::exchange(FFile, -1));
    Fail("Cannot write", FFileName, WriteError);
  }
}

std::string ReadFirstLine(const std::string& FileName, std::size_t MaxLength) {
  std::FILE* File = Open(FileName, "rb");
  std::string Line;
  for (int C = std::getc(File); C != EOF && C != '\r' && C != '\n'; C = std::getc(File)) {
    if (Line.size() < MaxLength) Line.push_back(static_cast<char>(C));
  }
  const bool ReadFailed = std::ferror(File) != 0;
  const int ReadError = errno;
  std::fclose(File);
  if (ReadFailed) Fail("Cannot read", FileName, ReadError);
  return Line;
}
