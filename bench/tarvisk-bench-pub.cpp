// tarvisk-bench-pub: publishes a flood through the client library as fast as the socket takes it.
//
//   tarvisk-bench-pub HOST PORT N
//   tarvisk-bench-pub URL N   (the broker as FloodPayload.h reads a URL, protocol= too)
//
// Connects, waits for the CONNACK, then publishes N messages of 64 bytes at QoS 0 to bench/flood
// with the sequence numbers 0..N-1 (see FloodPayload.h), and disconnects.
//
// Publish refuses while the socket stays full (it waits up to a second for room first): the
// same packet is offered again after a short pause, up to 30 s in all.
//
// Exit codes: 0 all published; 2 usage; 3 no CONNACK within 10 s, or the connection ended;
// 4 the socket took nothing for 30 s.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "FloodPayload.h"
#include "MQTT.h"
#include "MainThread.h"

using namespace Tarvisk;

namespace {
constexpr const char* Program = "tarvisk-bench-pub";
constexpr auto RetryPause = std::chrono::microseconds(200);
constexpr auto RetryLimit = std::chrono::seconds(30);
// Main-thread calls are served every so many publications.
constexpr uint64_t ServeEvery = 1024;
}  // namespace

int main(int argc, char* argv[]) {
  const auto Target = Flood::ParseTarget(argv + 1, static_cast<size_t>(argc - 1));
  if (!Target) return Flood::Usage(Program);
  const auto N = Target->N;

  const auto Client = Flood::ConnectOrExit(*Target, Program);

  const std::string Topic(Flood::Topic);
  uint64_t Refusals = 0;
  const auto Start = Flood::TClock::now();
  for (uint64_t Sequence = 0; Sequence < N; ++Sequence) {
    const std::string Payload = Flood::Payload(Sequence);
    const auto Since = Flood::TClock::now();
    while (!Client->Publish(Topic, Payload)) {
      ++Refusals;
      MainThread::CheckSynchronize();
      if (!Client->Connected() || !Client->ReaderRunning()) {
        std::fprintf(stderr, "%s: the connection ended after %llu messages\n", Program,
                     static_cast<unsigned long long>(Sequence));
        Flood::QuickExit(3);
      }
      if (Flood::TClock::now() - Since > RetryLimit) {
        std::fprintf(stderr, "%s: the socket took nothing for 30 s, after %llu messages\n", Program,
                     static_cast<unsigned long long>(Sequence));
        Flood::QuickExit(4);
      }
      std::this_thread::sleep_for(RetryPause);
    }
    if (Sequence % ServeEvery == 0) MainThread::CheckSynchronize();
  }
  const double Seconds = Flood::Seconds(Flood::TClock::now() - Start);
  std::printf("%s: published %llu messages in %.3f s: %.0f messages/s (%llu refusals retried)\n",
              Program, static_cast<unsigned long long>(N), Seconds,
              static_cast<double>(N) / Seconds, static_cast<unsigned long long>(Refusals));
  Client->Disconnect();
  Flood::QuickExit(0);
}
