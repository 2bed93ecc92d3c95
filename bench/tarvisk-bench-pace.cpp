// tarvisk-bench-pace: a publisher's input, paced: numbered lines at a fixed rate on a fixed
// schedule.
//
//   tarvisk-bench-pace N RATE START HOLD
//
// Writes the lines 0..N-1 on standard output, each a flood payload (FloodPayload.h) and a line
// end, line i due at START + i / RATE; START is in seconds since the epoch, so that the script
// that starts this program and every program it hands START to keep one clock. The lines due
// are written every 5 ms. A write that blocks (a publisher that does not read while it
// reconnects) holds back only the lines behind it: they go as soon as the publisher reads again,
// and the schedule goes on as if nothing happened, so a publisher that fell behind catches up at
// its own speed and the stream's length stays the same for every publisher. After the last line
// the output stays open HOLD seconds more (a publisher whose input ends may disconnect), unless
// the program is ended before; then it exits 0.
//
// Exit codes: 0 written; 1 the output closed early; 2 usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "FloodPayload.h"

namespace {

using TClock = std::chrono::steady_clock;
using TSeconds = std::chrono::duration<double>;
constexpr auto Tick = std::chrono::milliseconds(5);

// A number of seconds from the command line, not negative.
std::optional<double> ParseSeconds(const char* Text) {
  char* End = nullptr;
  const double Value = std::strtod(Text, &End);
  if (End == Text || *End != '\0' || !(Value >= 0)) return std::nullopt;
  return Value;
}

// The steady clock's time at Epoch seconds since the epoch of the system clock.
TClock::time_point SteadyAt(double Epoch) {
  const TSeconds Ahead = TSeconds(Epoch) - std::chrono::system_clock::now().time_since_epoch();
  return TClock::now() + std::chrono::duration_cast<TClock::duration>(Ahead);
}

bool WriteAll(const std::string& Text) {
  for (size_t Done = 0; Done < Text.size();) {
    const ssize_t Wrote = ::write(STDOUT_FILENO, Text.data() + Done, Text.size() - Done);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote <= 0) return false;
    Done += static_cast<size_t>(Wrote);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto N = argc == 5 ? Flood::Count(argv[1]) : std::nullopt;
  const auto Rate = argc == 5 ? Flood::Count(argv[2]) : std::nullopt;
  const auto Start = argc == 5 ? ParseSeconds(argv[3]) : std::nullopt;
  const auto Hold = argc == 5 ? ParseSeconds(argv[4]) : std::nullopt;
  if (!N || !Rate || !Start || !Hold) {
    std::fprintf(stderr, "usage: tarvisk-bench-pace N RATE START HOLD\n");
    return 2;
  }
  // A publisher that ended is reported here, not by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto Origin = SteadyAt(*Start);
  const auto DueAt = [&](uint64_t Line) {
    return Origin + std::chrono::duration_cast<TClock::duration>(
                        TSeconds(static_cast<double>(Line) / static_cast<double>(*Rate)));
  };
  std::string Batch;
  for (uint64_t Next = 0; Next < *N;) {
    std::this_thread::sleep_until(std::max(DueAt(Next), TClock::now() + Tick));
    const double Elapsed = TSeconds(TClock::now() - Origin).count();
    const auto Due = std::min(*N, static_cast<uint64_t>(Elapsed * static_cast<double>(*Rate)) + 1);
    const uint64_t From = Next;
    Batch.clear();
    for (; Next < Due; ++Next) Batch.append(Flood::Payload(Next)).push_back('\n');
    if (!WriteAll(Batch)) {
      std::fprintf(stderr, "tarvisk-bench-pace: the output closed after %llu of %llu lines\n",
                   static_cast<unsigned long long>(From), static_cast<unsigned long long>(*N));
      return 1;
    }
  }
  std::this_thread::sleep_for(TSeconds(*Hold));
  return 0;
}
