#pragma once

#include <malloc.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace ProcessMemory
