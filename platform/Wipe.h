#pragma once

#include <string.h>

#include <cstddef>

namespace Tarvisk {

// Overwriting a secret (a password, a packet that carries one) before its memory is let go: a
// freed block keeps its bytes until it is reused, for anyone who later reads the process's memory
// (a core file, a debugger, a swapped-out page). A memset before a free is a dead store the
// compiler may drop; explicit_bzero is not.
inline void Wipe(void* Data, size_t Size) {
  explicit_bzero(Data, Size);
}

// A string or a byte array: the whole buffer, beyond the size too (what a shorter value or a move
// left there), then empty.
template <class TBuffer>
void Wipe(TBuffer& Secret) {
  Secret.resize(Secret.capacity());
  Wipe(Secret.data(), Secret.size() * sizeof(typename TBuffer::value_type));
  Secret.clear();
}

}  // namespace Tarvisk
