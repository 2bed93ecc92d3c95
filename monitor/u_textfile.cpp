#include "u_textfile.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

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
  const int Flags = O_WRONLY | O_CREAT | O_CLOEXEC | (Mode == wmAPPEND ? O_APPEND : O_TRUNC);
  const int File = ::open(FileName.c_str(), Flags, 0666);
  if (File < 0) Fail("Cannot open", FileName, errno);
  std::string Text;
  Text.reserve(Line.size() + 1);
  Text.append(Line).push_back('\n');
  // A disk that fills in the middle of the line keeps the part already written. That part is
  // taken back, so that the file never holds a broken line and the next line starts on its own.
  const off_t Before = ::lseek(File, 0, SEEK_END);
  int WriteError = Before < 0 ? errno : 0;
  for (size_t Done = 0; WriteError == 0 && Done < Text.size();) {
    const ssize_t Written = ::write(File, Text.data() + Done, Text.size() - Done);
    if (Written >= 0) {
      Done += static_cast<size_t>(Written);
    } else if (errno != EINTR) {
      WriteError = errno;
      // Shrinking needs no space; the write's error is the one reported.
      if (Done > 0) {
        [[maybe_unused]] const int Shrunk = ::ftruncate(File, Before);
      }
    }
  }
  const bool Closed = ::close(File) == 0;
  const int CloseError = errno;
  if (WriteError != 0) Fail("Cannot write", FileName, WriteError);
  if (!Closed) Fail("Cannot close", FileName, CloseError);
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
