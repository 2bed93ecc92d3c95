// tarvisk-bench-wake: how soon a wait on the main thread returns once an acknowledgement arrives.
//
//   tarvisk-bench-wake [ROUNDS]
//
// A broker played by this program on 127.0.0.1 (a free port) accepts the client and answers its
// CONNECT. Then, ROUNDS times (default 1000): the main thread waits in MainThread::ServeUntil for
// the next acknowledgement, with a 5 s limit; a moment later the broker thread writes a PINGRESP.
// Each round's time runs from just before that write to the return of ServeUntil, so it bounds
// the time from the queued acknowledgement to the return from above: it also holds the receive
// thread's own wake and read. Prints the median, the 90th and 99th percentiles and the maximum.
//
// Exit codes: 0 measured; 2 usage; 3 the connection failed; 4 a wait ran into its limit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MQTT.h"
#include "MainThread.h"

using namespace Tarvisk;

namespace {

using TClock = std::chrono::steady_clock;
constexpr const char* Program = "tarvisk-bench-wake";
constexpr auto WaitLimit = std::chrono::seconds(5);
// The pause before each PINGRESP, so that the main thread is well inside its wait.
constexpr auto SettlePause = std::chrono::milliseconds(1);

int Listen(int& Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Size = sizeof Address;
  if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
      ::listen(Fd, 1) != 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
    return -1;
  Port = ntohs(Address.sin_port);
  return Fd;
}

bool WriteAll(int Fd, const std::vector<uint8_t>& Bytes) {
  return ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Bytes.size());
}

// Reads the client's CONNECT: a fixed header, one length byte (a short client identifier), data.
bool ReadConnect(int Fd) {
  uint8_t Header[2];
  if (::recv(Fd, Header, 2, MSG_WAITALL) != 2 || Header[0] != 0x10 || Header[1] >= 0x80)
    return false;
  std::vector<uint8_t> Data(Header[1]);
  return ::recv(Fd, Data.data(), Data.size(), MSG_WAITALL) == static_cast<ssize_t>(Data.size());
}

double Micro(TClock::duration Time) {
  return std::chrono::duration<double, std::micro>(Time).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  const long Rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (argc > 2 || Rounds <= 0) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", Program);
    return 2;
  }
  int Port = 0;
  const int Listener = Listen(Port);
  if (Listener < 0) {
    std::perror(Program);
    return 3;
  }

  // Round handshake: the main thread raises Waiting before it waits; the broker thread stamps
  // Written before it writes, and the main thread reads it after the wait.
  std::atomic<bool> Waiting{false};
  std::atomic<TClock::rep> Written{0};
  std::atomic<bool> BrokerFailed{false};
  std::thread Broker([&] {
    const int Fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0 || !ReadConnect(Fd) || !WriteAll(Fd, {0x20, 0x02, 0x00, 0x00})) {
      BrokerFailed = true;
      MainThread::Notify();
      return;
    }
    for (long Round = 0; Round < Rounds; ++Round) {
      while (!Waiting.exchange(false)) std::this_thread::yield();
      std::this_thread::sleep_for(SettlePause);
      Written = TClock::now().time_since_epoch().count();
      if (!WriteAll(Fd, {0xD0, 0x00})) break;
    }
    ::shutdown(Fd, SHUT_WR);
    ::close(Fd);
  });

  std::unique_ptr<TMQTTMessageAck> Ack;
  const auto NextAck = [&](TMQTTClient& Client) {
    return MainThread::ServeUntil(
        [&] { return BrokerFailed || (Ack = Client.NextAck()) != nullptr; }, WaitLimit);
  };
  int ExitCode = 0;
  std::vector<double> Times;
  {
    TMQTTClient Client("127.0.0.1", Port);
    Client.ClientId = "wake";
    Client.Connect();
    if (!NextAck(Client) || BrokerFailed || Ack->ReturnCode != 0) {
      std::fprintf(stderr, "%s: no CONNACK\n", Program);
      std::_Exit(3);
    }
    for (long Round = 0; Round < Rounds; ++Round) {
      Waiting = true;
      if (!NextAck(Client)) {
        std::fprintf(stderr, "%s: round %ld: no PINGRESP within %lld s\n", Program, Round,
                     static_cast<long long>(WaitLimit.count()));
        ExitCode = 4;
        break;
      }
      const auto Returned = TClock::now();
      Times.push_back(Micro(Returned - TClock::time_point(TClock::duration(Written.load()))));
    }
    if (ExitCode != 0) std::_Exit(ExitCode);
  }
  Broker.join();
  ::close(Listener);

  std::sort(Times.begin(), Times.end());
  const auto At = [&](double Share) {
    return Times[std::min(Times.size() - 1, static_cast<size_t>(Share * double(Times.size())))];
  };
  std::printf(
      "%s: %zu rounds, PINGRESP written -> ServeUntil returned: median %.0f us, "
      "p90 %.0f us, p99 %.0f us, max %.0f us\n",
      Program, Times.size(), At(0.5), At(0.9), At(0.99), Times.back());
  return 0;
}
