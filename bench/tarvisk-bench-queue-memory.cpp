// tarvisk-bench-queue-memory: what one queued publication costs in the client's message queue.
//
//   tarvisk-bench-queue-memory HOST PORT N
//   tarvisk-bench-queue-memory URL N   (the broker as FloodPayload.h reads a URL, protocol= too)
//
// Connects, subscribes to "#", prints "subscribed", records the heap in use (mallinfo2) and the
// resident size, and then takes nothing while a flood of N messages arrives (another program
// publishes it). Once the heap has not changed for 2 s with at least N flood messages' worth of
// growth possible, it records both again, drains the queue and checks that exactly N flood
// messages were queued. Prints the heap and resident growth per queued message, and the resident
// size after the drain (after malloc_trim, which hands freed heap back to the system).
//
// Exit codes: 0 measured; 2 usage; 3 no CONNACK or SUBACK, or the connection ended; 4 the heap
// never settled within 120 s, or the queue did not hold exactly N flood messages.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "FloodPayload.h"
#include "MQTT.h"
#include "MainThread.h"

using namespace Tarvisk;

namespace {

constexpr const char* Program = "tarvisk-bench-queue-memory";
constexpr auto Settled = std::chrono::seconds(2);
constexpr auto SettleLimit = std::chrono::seconds(120);
constexpr auto Poll = std::chrono::milliseconds(100);

// The heap's blocks in use, those malloc maps on their own (from 128 KiB up) included: a large
// array grown per message lives there, out of the arena's count.
size_t HeapInUse() {
  const auto Info = mallinfo2();
  return Info.uordblks + Info.hblkhd;
}

// Resident set size in bytes, from /proc/self/statm.
size_t Resident() {
  std::ifstream Statm("/proc/self/statm");
  size_t Pages = 0, ResidentPages = 0;
  Statm >> Pages >> ResidentPages;
  return ResidentPages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto Target = Flood::ParseTarget(argv + 1, static_cast<size_t>(argc - 1));
  if (!Target) return Flood::Usage(Program);
  const auto N = Target->N;

  const auto Client = Flood::ConnectOrExit(*Target, Program);
  if (!Flood::SubscribeAllAndWait(*Client, Program)) Flood::QuickExit(3);
  const size_t HeapBefore = HeapInUse();
  const size_t ResidentBefore = Resident();
  std::printf("%s: subscribed\n", Program);
  std::fflush(stdout);

  // Wait for the flood to arrive in full: the heap grows, then holds still.
  const auto Deadline = Flood::TClock::now() + SettleLimit;
  size_t Heap = HeapBefore;
  auto Since = Flood::TClock::now();
  bool Grown = false;
  for (;;) {
    MainThread::CheckSynchronize();
    if (!Client->ReaderRunning()) {
      std::fprintf(stderr, "%s: the connection ended\n", Program);
      Flood::QuickExit(3);
    }
    std::this_thread::sleep_for(Poll);
    const size_t Now = HeapInUse();
    if (Now != Heap) {
      Heap = Now;
      Since = Flood::TClock::now();
      // A flood message costs well over 64 bytes in the queue.
      Grown = Grown || Now >= HeapBefore + N * Flood::PayloadSize;
    } else if (Grown && Flood::TClock::now() - Since >= Settled) {
      break;
    }
    if (Flood::TClock::now() >= Deadline) {
      std::fprintf(stderr,
                   "%s: the heap did not settle within 120 s (%zu bytes more than at start)\n",
                   Program, Heap - HeapBefore);
      Flood::QuickExit(4);
    }
  }
  const size_t HeapQueued = HeapInUse();
  const size_t ResidentQueued = Resident();

  uint64_t Queued = 0, Other = 0;
  while (auto Message = Client->NextMessage()) {
    if (Message->Topic == Flood::Topic)
      ++Queued;
    else
      ++Other;
  }
  const size_t HeapDrained = HeapInUse();
  ::malloc_trim(0);
  const size_t ResidentDrained = Resident();

  const auto PerMessage = [&](size_t After, size_t Before) {
    return (static_cast<double>(After) - static_cast<double>(Before)) /
           static_cast<double>(Queued ? Queued : 1);
  };
  std::printf("%s: %llu flood messages queued (%llu others)\n", Program,
              static_cast<unsigned long long>(Queued), static_cast<unsigned long long>(Other));
  std::printf("%s: heap in use %zu -> %zu bytes: %.1f bytes per queued message\n", Program,
              HeapBefore, HeapQueued, PerMessage(HeapQueued, HeapBefore));
  std::printf("%s: resident %zu -> %zu KiB: %.1f bytes per queued message\n", Program,
              ResidentBefore / 1024, ResidentQueued / 1024,
              PerMessage(ResidentQueued, ResidentBefore));
  std::printf("%s: after draining: heap in use %zu bytes, resident %zu KiB (after malloc_trim)\n",
              Program, HeapDrained, ResidentDrained / 1024);
  std::printf(
      "RESULT queued=%llu heap_per_message=%.1f resident_per_message=%.1f resident_before_kib=%zu "
      "resident_queued_kib=%zu resident_drained_kib=%zu\n",
      static_cast<unsigned long long>(Queued), PerMessage(HeapQueued, HeapBefore),
      PerMessage(ResidentQueued, ResidentBefore), ResidentBefore / 1024, ResidentQueued / 1024,
      ResidentDrained / 1024);
  Client->Disconnect();
  if (Queued != N) {
    std::fprintf(stderr, "%s: expected %llu queued flood messages, found %llu\n", Program,
                 static_cast<unsigned long long>(N), static_cast<unsigned long long>(Queued));
    Flood::QuickExit(4);
  }
  Flood::QuickExit(0);
}
