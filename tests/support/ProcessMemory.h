#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MainLoop.h"

// What the memory tests measure of their own process, and whether a sanitizer runs it (whose
// allocator keeps freed memory and never settles, so that resident sizes mean little).
namespace ProcessMemory {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif
#else
inline constexpr bool Sanitized = false;
#endif

// Resident memory of this process in bytes.
inline long ResidentBytes() {
  std::ifstream Statm("/proc/self/statm");
  long Pages = 0, Resident = 0;
  Statm >> Pages >> Resident;
  return Resident * ::sysconf(_SC_PAGESIZE);
}

// glibc keeps freed memory for reuse instead of giving it back; malloc_trim(0) returns what it
// can (the top of the heap and whole free pages inside it), so that RSS shows what is still used.
inline long TrimmedResidentBytes() {
  ::malloc_trim(0);
  return ResidentBytes();
}

// The peak resident memory of this process (VmHWM) in bytes; 0 when it cannot be read.
inline long PeakResidentBytes() {
  std::ifstream Status("/proc/self/status");
  for (std::string Field; Status >> Field;) {
    long KiB = 0;
    if (Field == "VmHWM:" && Status >> KiB) return KiB * 1024;
  }
  return 0;
}

// Lowers the peak resident memory to the present resident memory, so that a later
// PeakResidentBytes measures what happened in between. False when the kernel refuses.
inline bool ResetPeakResident() {
  std::ofstream ClearRefs("/proc/self/clear_refs");
  ClearRefs << "5" << std::flush;
  return ClearRefs.good();
}

// Samples Probe every 100 ms, serving main-thread calls, until its value has not grown for
// Settle (or Limit has passed), and returns the highest value seen. Under a sanitizer, whose
// allocator never settles, it returns the first sample at once.
inline long SettledPeak(const std::function<long()>& Probe, std::chrono::milliseconds Settle,
                        std::chrono::milliseconds Limit) {
  constexpr auto Poll = std::chrono::milliseconds(100);
  long Peak = Probe();
  for (long Stable = 0, Polls = 0; !Sanitized && Stable < Settle / Poll && Polls < Limit / Poll;
       ++Polls) {
    ServeUntil([] { return false; }, Poll);
    const long Now = Probe();
    Stable = Now > Peak ? 0 : Stable + 1;
    Peak = std::max(Peak, Now);
  }
  return Peak;
}

// How many times this process's readable memory holds the bytes of Masked, each XORed with Mask
// again: a test that looks for a secret left behind keeps only the masked form, which is no
// match, and never the secret itself. Reads /proc/self/mem, region by region of
// /proc/self/maps; a region that cannot be read (the kernel's own pages) is skipped. Under a
// sanitizer, whose shadow memory spans terabytes, there is nothing sensible to scan: use Sanitized.
inline size_t CountMasked(const std::vector<uint8_t>& Masked, uint8_t Mask) {
  if (Masked.empty()) return 0;
  const int Memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (Memory < 0) return 0;
  constexpr size_t Step = 1 << 20;
  // Each piece reads on past its step by one needle less a byte: a match across the seam is seen
  // once, in the piece where it begins.
  std::vector<uint8_t> Piece(Step + Masked.size() - 1);
  const auto First = static_cast<uint8_t>(Masked[0] ^ Mask);
  size_t Found = 0;
  std::ifstream Maps("/proc/self/maps");
  for (std::string Line; std::getline(Maps, Line);) {
    unsigned long Start = 0, End = 0;
    char Readable = '-';
    if (std::sscanf(Line.c_str(), "%lx-%lx %c", &Start, &End, &Readable) != 3 || Readable != 'r')
      continue;
    if (Line.find("[vvar") != std::string::npos || Line.find("[vsyscall]") != std::string::npos)
      continue;
    for (unsigned long At = Start; At < End; At += Step) {
      const size_t Want = std::min<size_t>(Piece.size(), End - At);
      const ssize_t Got = ::pread(Memory, Piece.data(), Want, static_cast<off_t>(At));
      if (Got <= 0) break;
      const auto Length = static_cast<size_t>(Got);
      for (size_t I = 0; I < std::min(Length, Step); ++I) {
        if (Piece[I] != First || Length - I < Masked.size()) continue;
        size_t J = 1;
        while (J < Masked.size() && (Piece[I + J] ^ Mask) == Masked[J]) ++J;
        if (J == Masked.size()) ++Found;
      }
    }
  }
  ::close(Memory);
  return Found;
}

}  // namespace ProcessMemory
