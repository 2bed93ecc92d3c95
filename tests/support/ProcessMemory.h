#pragma once

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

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

}  // namespace ProcessMemory
