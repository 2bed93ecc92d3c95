/*
 * Keeps one seedable generator for ordinary draws, apart from OpenSSL's for secrets.
 */
#include "Random.h"

#include <openssl/rand.h>

#include <chrono>
#include <random>

namespace Tarvisk {

namespace {
std::mt19937& Generator() {
  // Default-seeded: until Randomize runs, every run of the program draws the same sequence.
  static std::mt19937 Instance;
  return Instance;
}
}  // namespace

void Randomize() {
  const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  Generator().seed(static_cast<std::mt19937::result_type>(Seconds.count()));
}

int32_t Random(int32_t Range) {
  // Range must be at least 1.
  return std::uniform_int_distribution<int32_t>(0, Range - 1)(Generator());
}

bool DrawSecureRandom(std::span<uint8_t> Into) {
  return RAND_bytes(Into.data(), static_cast<int>(Into.size())) == 1;
}

}  // namespace Tarvisk
