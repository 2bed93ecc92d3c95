// tarvisk-sub HOST PORT FILTER
// Connects to the MQTT broker at HOST:PORT, subscribes to FILTER and prints every publication as
// "topic payload", one a line, until interrupted (exit 0) or the connection ends (exit 1).
// The keep-alive is on, so a subscription that gets nothing for a long time keeps its
// connection.
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <unistd.h>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

using namespace Tarvisk;

namespace {

volatile std::sig_atomic_t Interrupted = 0;

void Interrupt(int) {
  Interrupted = 1;
}

bool ParsePort(std::string_view Text, int32_t& Port) {
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Port);
  return Error == std::errc() && End == Text.data() + Text.size() && Port > 0 && Port <= 65535;
}

}  // namespace

int main(int argc, char* argv[]) {
  int32_t Port = 0;
  if (argc != 4 || !ParsePort(argv[2], Port)) {
    std::fprintf(stderr, "usage: %s HOST PORT FILTER\n", argv[0]);
    return 2;
  }
  const std::string Filter = argv[3];
  std::signal(SIGINT, Interrupt);
  std::signal(SIGTERM, Interrupt);

  TMQTTClient Client(argv[1], Port);
  // Unique per program: the broker closes the older of two connections with one identifier.
  Client.ClientId = "tarvisk-sub-" + std::to_string(::getpid());
  Client.PingWhenIdle = true;
  Client.Connect();  // the receive thread connects; the answer comes as a CONNACK
  const auto ConnectLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  while (!Interrupted) {
    // This thread (the one that started the program) must serve the call queue: the receive
    // thread hands its end to it there, and until then ReaderRunning() stays true. ServeUntil
    // serves each call as it comes, and returns as soon as a message or an acknowledgement is
    // queued or the thread has ended; after a second at the latest, to look at the signal flag.
    std::unique_ptr<TMQTTMessageAck> Ack;
    std::unique_ptr<TMQTTMessage> Message;
    MainThread::ServeUntil(
        [&] {
          return (Ack = Client.NextAck()) || (Message = Client.NextMessage()) ||
                 !Client.ReaderRunning();
        },
        std::chrono::seconds(1));

    if (Ack) {
      if (Ack->MessageType == TMQTTMessageType::CONNACK) {
        if (Ack->ReturnCode != 0) {
          std::fprintf(stderr, "tarvisk-sub: the broker refused (return code %d)\n",
                       static_cast<int>(Ack->ReturnCode));
          return 1;
        }
        Client.Subscribe(Filter);
      } else if (Ack->MessageType == TMQTTMessageType::SUBACK) {
        std::fprintf(stderr, "tarvisk-sub: subscribed to %s\n", Filter.c_str());
      }
    }
    if (Message) {
      std::printf("%s %s\n", Message->Topic.c_str(), Message->Payload.c_str());
      std::fflush(stdout);
    }

    if (!Client.ReaderRunning()) {
      std::fprintf(stderr, "tarvisk-sub: the connection to %s:%d ended\n", argv[1],
                   static_cast<int>(Port));
      return 1;
    }
    if (!Client.Connected() && std::chrono::steady_clock::now() > ConnectLimit) {
      std::fprintf(stderr, "tarvisk-sub: no answer from %s:%d within 10 s\n", argv[1],
                   static_cast<int>(Port));
      return 1;
    }
  }
  // A DISCONNECT first, so that the broker does not publish a will; the client's destructor
  // stops its receive thread.
  Client.Disconnect();
  return 0;
}
