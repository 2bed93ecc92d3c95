// tarvisk-sub [--cafile FILE] [--protocol 3.1|3.1.1|5] [--qos 0|1|2] [--id ID] [--keep-session]
//             [--reconnect] [--session-expiry S] [--properties] URL FILTER
// tarvisk-sub HOST PORT FILTER
// Connects to the MQTT broker at URL (mqtt://[user@]host[:port], mqtts://, ws://, wss://, with the
// parameters cafile, cert, key, protocol and id if wanted: CommandLine.h), or at HOST:PORT,
// subscribes to FILTER at the QoS asked for and prints every publication as "topic payload", one
// a line, every byte of the payload as it arrived (as mosquitto_sub -v does), as the client hands
// it over, until interrupted (exit 0), the connection ends or the broker refuses the subscription
// (exit 1, with the reason on standard error; with MQTT 5 the broker's reason code in the
// protocol's words). The QoS granted, when one above 0 was asked for, goes to standard error.
// With --reconnect it stays until interrupted, with one line on standard error for each loss
// (with its reason) and each restoration, and exits 1 only when the client gives up, naming why.
// With MQTT 5 and --properties, a publication that carried properties is followed by one line of
// them (PropertiesLine). The password comes from TARVISK_PASSWORD (CommandLine.h).
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "CommandLine.h"

using namespace Tarvisk;

namespace {

volatile std::sig_atomic_t Interrupted = 0;

void Interrupt(int) {
  Interrupted = 1;
}

const Example::TProgram Program{"tarvisk-sub", "FILTER", "[--properties]"};

// Takes --properties out of argv (argc shrinks): whether it was there.
bool TakePropertiesFlag(int& argc, char* argv[]) {
  int Kept = 1;
  for (int I = 1; I < argc; ++I) {
    if (std::string_view(argv[I]) != "--properties") argv[Kept++] = argv[I];
  }
  const bool Taken = Kept < argc;
  argc = Kept;
  return Taken;
}

// A publication's properties on one line, by the protocol's names in the order of their
// identifiers, each NAME=VALUE and one space apart: numbers in decimal, text quoted (Quoted, so
// that no byte of it breaks the line), Correlation Data in hexadecimal, a User Property as
// User Property "name"="value", each in the order it came. Empty when there are none.
std::string PropertiesLine(const TMQTTProperties& Properties) {
  std::string Line;
  for (const TMQTTPropertyText& Property : PropertyTexts(Properties)) {
    if (!Line.empty()) Line += ' ';
    Line.append(Property.Name);
    switch (Property.Kind) {
      case TMQTTPropertyText::NUMBER:
      case TMQTTPropertyText::BINARY:
        Line.append("=").append(Property.Value);
        break;
      case TMQTTPropertyText::TEXT:
        Line.append("=").append(Example::Quoted(Property.Value));
        break;
      case TMQTTPropertyText::PAIR:
        Line.append(" ").append(Example::Quoted(Property.Key));
        Line.append("=").append(Example::Quoted(Property.Value));
        break;
    }
  }
  return Line;
}

// Every byte as it arrived, as mosquitto_sub -v prints it: a payload is bytes, not a C string,
// and a NUL byte in it ends nothing. With WithProperties, the line of its properties after it.
void Print(const TMQTTMessage& Message, bool WithProperties) {
  std::fwrite(Message.Topic.data(), 1, Message.Topic.size(), stdout);
  std::fputc(' ', stdout);
  std::fwrite(Message.Payload.data(), 1, Message.Payload.size(), stdout);
  std::fputc('\n', stdout);
  const std::string Line =
      WithProperties && Message.Properties ? PropertiesLine(*Message.Properties) : "";
  if (!Line.empty()) std::printf("  properties: %s\n", Line.c_str());
  std::fflush(stdout);
}

// At QoS 1 and 2 the broker counts a queued publication as delivered: whatever is queued is
// printed before the program ends.
void PrintQueued(TMQTTClient& Client, bool WithProperties) {
  while (const auto Message = Client.NextMessage()) Print(*Message, WithProperties);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (Example::ShowHelp(Program,
                        "prints each publication that FILTER receives as \"topic payload\".", argc,
                        argv))
    return 0;
  const auto Flags = Example::TakeDeliveryFlags(Program.Name, argc, argv);
  if (!Flags) return 2;
  const bool WithProperties = TakePropertiesFlag(argc, argv);
  std::string Filter;
  auto Options = Example::ParseCommandLine(Program, argc, argv, Filter, *Flags);
  if (!Options) return 2;
  if (WithProperties && !Example::FitsLevel(Program.Name, *Options, "--properties")) return 2;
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
    Example::ReportLinkChanges(Program.Name, Client);

    if (Ack && Ack->MessageType == TMQTTMessageType::CONNACK && Ack->ReturnCode == 0 &&
        !Subscribed) {
      Client.Subscribe(Filter, Flags->QoS);
      Subscribed = Flags->Reconnect;
    } else if (Ack && Ack->MessageType == TMQTTMessageType::SUBACK &&
               Ack->GrantedQoS >= SubscriptionRefused) {
      // Below level 5 the SUBACK says no more than "refused".
      const std::string Why =
          Ack->ReasonCode == 0
              ? ""
              : ": " + Example::ReasonText(Ack->ReasonCode, TMQTTMessageType::SUBACK,
                                           Ack->Properties.get());
      std::fprintf(stderr, "tarvisk-sub: the broker refused the subscription to %s%s\n",
                   Filter.c_str(), Why.c_str());
      return 1;
    } else if (Ack && Ack->MessageType == TMQTTMessageType::SUBACK && Flags->QoS > 0) {
      std::fprintf(stderr, "tarvisk-sub: subscribed to %s at QoS %d\n", Filter.c_str(),
                   static_cast<int>(Ack->GrantedQoS));
    } else if (Ack && Ack->MessageType == TMQTTMessageType::SUBACK) {
      std::fprintf(stderr, "tarvisk-sub: subscribed to %s\n", Filter.c_str());
    }
    if (Message) Print(*Message, WithProperties);
    if (!Client.ReaderRunning()) {
      PrintQueued(Client, WithProperties);
      Example::ReportEnd(Program.Name, Client);
      return 1;
    }
  }
  // A DISCONNECT first, so that the broker does not publish a will; the client's destructor
  // stops its receive thread. Nothing more is queued after it.
  if (!Client.Disconnect()) Client.AbortConnection();
  PrintQueued(Client, WithProperties);
  return 0;
}
