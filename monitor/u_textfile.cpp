#include "u_textfile.h"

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
  std::FILE* File = Open(FileName, Mode == wmAPPEND ? "ab" : "wb");
  const bool Written = std::fwrite(Line.data(), 1, Line.size(), File) == Line.size() &&
                       std::fputc('\n', File) != EOF;
  const int WriteError = errno;
  // A full disk may show only when the buffer is flushed by the close.
  const bool Closed = std::fclose(File) == 0;
  const int CloseError = errno;
  if (!Written) Fail("Cannot write", FileName, WriteError);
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
