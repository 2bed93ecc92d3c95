// tarvisk-bench-sub: drains a flood through the client library as fast as it can.
//
//   tarvisk-bench-sub [--idle-limit SECONDS] [--pause-us MICROSECONDS] [--cafile FILE] HOST PORT N
//   tarvisk-bench-sub [--idle-limit SECONDS] [--pause-us MICROSECONDS] URL N
//
// With --cafile: over TLS, verified against the authorities in FILE. The URL form names the
// broker as the library's URLs do, protocol= (the level) and cafile= included (FloodPayload.h).
// Connects, subscribes to "#", prints "subscribed" once the SUBACK is in, then takes messages from
// NextMessage until N flood messages (topic bench/flood, see FloodPayload.h) have arrived. Other
// topics are counted and otherwise ignored. Prints the rate from the first flood message to the
// last and whether the sequence numbers arrived complete and in order.
//
// Exit codes: 0 all N arrived complete and in order; 1 all N arrived but some were out of order,
// duplicated or malformed; 2 usage; 3 no CONNACK or SUBACK within 10 s, or the connection ended;
// 4 no message for the idle limit (default 30 s).
//
// The idle limit counts only time spent waiting for messages while the process runs: a process
// stopped by SIGSTOP (as the drain benchmark does) does not time out on its own stop.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FloodPayload.h"
#include "MQTT.h"
#include "MainThread.h"

using namespace Tarvisk;

namespace {

constexpr const char* Program = "tarvisk-bench-sub";
// An empty queue: yield the core this long before looking again (--pause-us changes it).
constexpr auto DefaultEmptyPause = std::chrono::microseconds(50);
// A pause longer than this was a stop of the process (SIGSTOP), not waiting: it counts this much.
constexpr auto LongestCountedPause = std::chrono::milliseconds(100);

struct TTally {
  uint64_t Flood = 0;       // flood messages taken
  uint64_t Other = 0;       // messages on other topics
  uint64_t Malformed = 0;   // flood-topic messages without a sequence number
  uint64_t OutOfOrder = 0;  // sequence numbers other than the one expected next
  uint64_t Duplicates = 0;
  uint64_t OutOfRange = 0;  // sequence numbers >= N
  uint64_t Expected = 0;    // the next sequence number in order
  std::vector<uint8_t> Seen;

  void Take(const std::string& Payload) {
    ++Flood;
    const auto Sequence = Flood::Sequence(Payload);
    if (!Sequence) {
      ++Malformed;
      return;
    }
    if (*Sequence != Expected) ++OutOfOrder;
    Expected = *Sequence + 1;
    if (*Sequence >= Seen.size()) {
      ++OutOfRange;
      return;
    }
    if (Seen[*Sequence]) ++Duplicates;
    Seen[*Sequence] = 1;
  }

  uint64_t Distinct() const {
    return static_cast<uint64_t>(std::count(Seen.begin(), Seen.end(), 1));
  }
  bool Perfect() const {
    return Malformed == 0 && OutOfOrder == 0 && Duplicates == 0 && OutOfRange == 0;
  }
};

// The first sequence number missing, or N when none is.
uint64_t FirstMissing(const TTally& Tally) {
  const auto It = std::find(Tally.Seen.begin(), Tally.Seen.end(), 0);
  return static_cast<uint64_t>(It - Tally.Seen.begin());
}

void Report(const TTally& Tally, uint64_t N, double Seconds) {
  const double Rate = Seconds > 0 ? static_cast<double>(Tally.Flood - 1) / Seconds : 0;
  std::printf("%s: received %llu flood messages in %.3f s (first to last): %.0f messages/s\n",
              Program, static_cast<unsigned long long>(Tally.Flood), Seconds, Rate);
  const uint64_t Missing = N - Tally.Distinct();
  if (Tally.Flood == N && Missing == 0 && Tally.Perfect()) {
    std::printf("%s: sequence complete and in order (0..%llu)\n", Program,
                static_cast<unsigned long long>(N - 1));
  } else {
    std::printf(
        "%s: sequence NOT complete and in order: %llu missing (first %llu), %llu out of order, "
        "%llu duplicates, %llu malformed, %llu out of range\n",
        Program, static_cast<unsigned long long>(Missing),
        static_cast<unsigned long long>(FirstMissing(Tally)),
        static_cast<unsigned long long>(Tally.OutOfOrder),
        static_cast<unsigned long long>(Tally.Duplicates),
        static_cast<unsigned long long>(Tally.Malformed),
        static_cast<unsigned long long>(Tally.OutOfRange));
  }
  if (Tally.Other)
    std::printf("%s: %llu messages on other topics ignored\n", Program,
                static_cast<unsigned long long>(Tally.Other));
  // What the whole process (both threads) spent since it started.
  rusage Usage{};
  ::getrusage(RUSAGE_SELF, &Usage);
  const auto Cpu = [](const timeval& Time) {
    return static_cast<double>(Time.tv_sec) + static_cast<double>(Time.tv_usec) / 1e6;
  };
  std::printf(
      "%s: process CPU %.3f s user, %.3f s system; %ld voluntary, %ld involuntary context "
      "switches\n",
      Program, Cpu(Usage.ru_utime), Cpu(Usage.ru_stime), Usage.ru_nvcsw, Usage.ru_nivcsw);
  // One line for scripts.
  std::printf("RESULT received=%llu missing=%llu in_order=%d seconds=%.6f rate=%.0f cpu=%.3f\n",
              static_cast<unsigned long long>(Tally.Flood),
              static_cast<unsigned long long>(Missing),
              Tally.Flood == N && Missing == 0 && Tally.Perfect() ? 1 : 0, Seconds, Rate,
              Cpu(Usage.ru_utime) + Cpu(Usage.ru_stime));
}

int Usage() {
  std::fprintf(stderr,
               "usage: %s [--idle-limit SECONDS] [--pause-us MICROSECONDS] [--cafile FILE] HOST "
               "PORT N\n"
               "       %s [--idle-limit SECONDS] [--pause-us MICROSECONDS] URL N\n",
               Program, Program);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<const char*> Args(argv + 1, argv + argc);
  auto IdleLimit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(30));
  auto EmptyPause = DefaultEmptyPause;
  std::string CAFile;
  while (Args.size() >= 2 && std::strncmp(Args[0], "--", 2) == 0) {
    if (std::strcmp(Args[0], "--cafile") == 0) {
      CAFile = Args[1];
      Args.erase(Args.begin(), Args.begin() + 2);
      continue;
    }
    const auto Value = Flood::Count(Args[1]);
    if (!Value) return Usage();
    if (std::strcmp(Args[0], "--idle-limit") == 0)
      IdleLimit = std::chrono::seconds(*Value);
    else if (std::strcmp(Args[0], "--pause-us") == 0)
      EmptyPause = std::chrono::microseconds(*Value);
    else
      return Usage();
    Args.erase(Args.begin(), Args.begin() + 2);
  }
  auto Target = Flood::ParseTarget(Args.data(), Args.size());
  if (!Target) return Usage();
  if (!CAFile.empty()) Target->CAFile = CAFile;
  const auto N = Target->N;

  const auto Client = Flood::ConnectOrExit(*Target, Program);
  if (!Flood::SubscribeAllAndWait(*Client, Program)) Flood::QuickExit(3);
  std::printf("%s: subscribed\n", Program);
  std::fflush(stdout);

  TTally Tally;
  Tally.Seen.assign(N, 0);
  Flood::TClock::time_point First{};
  std::chrono::microseconds Idle{0};
  while (Tally.Flood < N) {
    if (auto Message = Client->NextMessage()) {
      if (Message->Topic != Flood::Topic) {
        ++Tally.Other;
        continue;
      }
      if (Tally.Flood == 0) First = Flood::TClock::now();
      Tally.Take(Message->Payload);
      Idle = {};
      continue;
    }
    MainThread::CheckSynchronize();
    if (!Client->ReaderRunning()) {
      std::fprintf(stderr, "%s: the connection ended after %llu flood messages\n", Program,
                   static_cast<unsigned long long>(Tally.Flood));
      if (Tally.Flood) Report(Tally, N, Flood::Seconds(Flood::TClock::now() - First));
      Flood::QuickExit(3);
    }
    const auto Before = Flood::TClock::now();
    std::this_thread::sleep_for(EmptyPause);
    Idle += std::min(
        std::chrono::duration_cast<std::chrono::microseconds>(Flood::TClock::now() - Before),
        std::chrono::duration_cast<std::chrono::microseconds>(LongestCountedPause));
    if (Idle >= IdleLimit) {
      std::fprintf(
          stderr, "%s: time-out: no message for %lld s, after %llu of %llu flood messages\n",
          Program,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(IdleLimit).count()),
          static_cast<unsigned long long>(Tally.Flood), static_cast<unsigned long long>(N));
      if (Tally.Flood) Report(Tally, N, Flood::Seconds(Flood::TClock::now() - First));
      Flood::QuickExit(4);
    }
  }
  const auto Last = Flood::TClock::now();
  Report(Tally, N, Flood::Seconds(Last - First));
  Client->Disconnect();
  Flood::QuickExit(Tally.Perfect() ? 0 : 1);
}
