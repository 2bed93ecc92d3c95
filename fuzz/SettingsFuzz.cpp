// Arbitrary content of the broker address file through its reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "u_textfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const std::string FileName = "/tmp/tarvisk-settings-fuzz-" + std::to_string(getpid());
  std::ofstream(FileName, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  const std::string Line = ReadFirstLine(FileName, 255);
  const std::string Content(reinterpret_cast<const char*>(Data), Size);
  const size_t End = Content.find_first_of("\r\n");
  // The address is the start of the first line, cut to 255 bytes.
  if (Line.size() > 255 || Line != Content.substr(0, std::min<size_t>(End, 255))) std::abort();
  return 0;
}
