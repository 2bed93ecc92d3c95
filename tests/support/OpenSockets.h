#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

// Sockets this process holds: a connection or an attempt that is over must have closed its own.
inline size_t OpenSockets() {
  size_t Count = 0;
  std::error_code Ec;
  for (std::filesystem::directory_iterator It("/proc/self/fd", Ec), End; !Ec && It != End;
       It.increment(Ec)) {
    std::error_code LinkEc;
    Count += std::filesystem::read_symlink(It->path(), LinkEc).string().starts_with("socket:");
  }
  return Count;
}
