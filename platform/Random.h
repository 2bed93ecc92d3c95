#pragma once

#include <cstdint>
#include <span>

namespace Tarvisk {

// The process's pseudo-random generator. Main thread only.
void Randomize();               // re-seeds from the wall clock, in whole seconds
int32_t Random(int32_t Range);  // uniform in 0 .. Range - 1

// Fills Into from OpenSSL's cryptographic generator, for keys and nonces a peer must not guess.
// Any thread. False when the generator cannot give them (Into is then not to be used).
bool DrawSecureRandom(std::span<uint8_t> Into);

}  // namespace Tarvisk
