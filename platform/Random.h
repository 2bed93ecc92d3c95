#pragma once

#include <cstdint>

namespace Tarvisk {

// The process's pseudo-random generator. Main thread only.
void Randomize();               // re-seeds from the wall clock, in whole seconds
int32_t Random(int32_t Range);  // uniform in 0 .. Range - 1

}  // namespace Tarvisk
