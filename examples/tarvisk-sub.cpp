// tarvisk-sub [--cafile FILE] [--protocol 3.1|3.1.1|5] [--qos 0|1|2] [--id ID] [--keep-session]
//             [--reconnect] URL FILTER
// tarvisk-sub HOST PORT FILTER
// Connects to the MQTT broker at URL (mqtt://[user@]host[:port] or mqtts://..., with the
// parameters cafile, cert, key, protocol and id if wanted: CommandLine.h), or at HOST:PORT,
// subscribes to FILTER at the QoS asked for and prints every publication as "topic payload", one
// a line, every byte of the payload as it arrived (as mosquitto_sub -v does), as the client hands
// it over, until interrupted (exit 0), the connection ends or the broker refuses the subscription
// (exit 1, with the reason on standard error). The QoS granted, when one above 0 was asked for,
// goes to standard error. With --reconnect it stays until
// interrupted, with one line on standard error for each loss (with its reason) and each
// restoration, and exits 1 only when the client gives up, naming why. The password comes from
// TARVISK_PASSWORD (CommandLine.h).
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "CommandLine.h"

using namespace Tarvisk;

namespace {

volatile std::sig_atomic_t Interrupted = 0;

void Interrupt(int) {
  Interrupted = 1;
}

// Every byte as it arrived, as mosquitto_sub -v prints it: a payload is bytes, not a C string,
// and a NUL byte in it ends nothing.
void Print(const TMQTTMessage& Message) {
  std::fwrite(Message.Topic.data(), 1, Message.Topic.size(), stdout);
  std::fputc(' ', stdout);
  std::fwrite(Message.Payload.data(), 1, Message.Payload.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// At QoS 1 and 2 the broker counts a queued publication as delivered: whatever is queued is
// printed before the program ends.
void PrintQueued(TMQTTClient& Client) {
  while (const auto Message = Client.NextMessage()) Print(*Message);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (Example::ShowHelp("tarvisk-sub", "FILTER",
                        "prints each publication that FILTER receives as \"topic payload\".", argc,
                        argv))
    return 0;
  const auto Flags = Example::TakeDeliveryFlags("tarvisk-sub", argc, argv);
  if (!Flags) return 2;
  std::string Filter;
  auto Options = Example::ParseCommandLine("tarvisk-sub", "FILTER", argc, argv, Filter, *Flags);
  if (!Options) return 2;
  std::signal(SIGINT, Interrupt);
  std::signal(SIGTERM, Interrupt);

  TMQTTClient Client(std::move(*Options));
  // The receive thread connects; the answer comes as a CONNACK, or the thread ends (a refusal,
  // or no broker reached within the connect limit, 10 s) and End() says why.
  Client.Connect();
  // With --reconnect the client renews the subscription itself on later connections.
  bool Subscribed = false;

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
    Example::ReportLinkChanges("tarvisk-sub", Client);

    if (Ack && Ack->MessageType == TMQTTMessageType::CONNACK && Ack->ReturnCode == 0 &&
        !Subscribed) {
      Client.Subscribe(Filter, Flags->QoS);
      Subscribed = Flags->Reconnect;
    } else if (Ack && Ack->MessageType == TMQTTMessageType::SUBACK &&
               Ack->GrantedQoS == SubscriptionRefused) {
      std::fprintf(stderr, "tarvisk-sub: the broker refused the subscription to %s\n",
                   Filter.c_str());
      return 1;
    } else if (Ack && Ack->MessageType == TMQTTMessageType::SUBACK && Flags->QoS > 0) {
      std::fprintf(stderr, "tarvisk-sub: subscribed to %s at QoS %d\n", Filter.c_str(),
                   static_cast<int>(Ack->GrantedQoS));
    } else if (Ack && Ack->MessageType == TMQTTMessageType::SUBACK) {
      std::fprintf(stderr, "tarvisk-sub: subscribed to %s\n", Filter.c_str());
    }
    if (Message) Print(*Message);
    if (!Client.ReaderRunning()) {
      PrintQueued(Client);
      Example::ReportEnd("tarvisk-sub", Client);
      return 1;
    }
  }
  // A DISCONNECT first, so that the broker does not publish a will; the client's destructor
  // stops its receive thread. Nothing more is queued after it.
  if (!Client.Disconnect()) Client.AbortConnection();
  PrintQueued(Client);
  return 0;
}
