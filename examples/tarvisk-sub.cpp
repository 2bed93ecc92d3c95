// tarvisk-sub [--cafile FILE] [--protocol 3.1|3.1.1|5] [--qos 0|1|2] [--id ID] [--keep-session]
//             [--reconnect] [--store DIR] [--session-expiry S] [--properties] URL FILTER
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
// With --store DIR (and --id, --qos 1 or 2; the session is kept) no message is lost to the
// program's death: each is written whole to standard output with write(2) (in a file, the
// system's from then on, whatever becomes of the program) before the client acknowledges it to
// the broker (Options.AcknowledgeByProgram), so that the broker keeps what was not written and
// sends it again to the next run. A message is written twice only when the program died after
// writing it and before its acknowledgement reached the broker. The client keeps its session in
// DIR (Options.StoreFolder: made readable by its owner only when missing), the QoS 2 identifiers
// whose PUBREC went among it; a QoS 2 message's PUBREC goes only after it was written, so a
// PUBLISH that comes again before it is one not yet written.
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// What --store needs beside it: the broker keeps unacknowledged messages only at QoS 1 and 2.
// False after a message.
bool StoreFits(const Example::TDeliveryFlags& Flags) {
  if (Flags.Store.empty() || Flags.QoS > 0) return true;
  std::fprintf(stderr, "tarvisk-sub: --store needs --qos 1 or 2\n");
  return false;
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
std::string Lines(const TMQTTMessage& Message, bool WithProperties) {
  std::string Text = Message.Topic + ' ' + Message.Payload + '\n';
  const std::string Line =
      WithProperties && Message.Properties ? PropertiesLine(*Message.Properties) : "";
  if (!Line.empty()) Text += "  properties: " + Line + '\n';
  return Text;
}

// All of Text on standard output with write(2), going on after a write cut short; false when one
// fails (errno says why).
bool WriteOut(std::string_view Text) {
  while (!Text.empty()) {
    const ssize_t Put = ::write(STDOUT_FILENO, Text.data(), Text.size());
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) return false;
    Text.remove_prefix(static_cast<size_t>(Put));
  }
  return true;
}

// How the messages go out: printed, or with --store written before they are acknowledged.
struct TOutput {
  bool WithProperties = false;
  bool Stored = false;

  // False, after a message, when a stored message could not be written: it is left
  // unacknowledged, for the broker to send again.
  bool Deliver(TMQTTClient& Client, const TMQTTMessage& Message) const {
    const std::string Text = Lines(Message, WithProperties);
    if (!Stored) {
      std::fwrite(Text.data(), 1, Text.size(), stdout);
      std::fflush(stdout);
      return true;
    }
    if (!WriteOut(Text)) {
      std::fprintf(stderr, "tarvisk-sub: cannot write a message: %s\n", std::strerror(errno));
      return false;
    }
    // False for QoS 0, and for a message of a connection that has ended: the broker sends that
    // one again.
    Client.Acknowledge(Message);
    return true;
  }

  // Whatever is queued, before the program ends: at QoS 1 and 2 the broker counts a queued
  // publication as delivered unless the program acknowledges it itself (--store).
  bool DeliverQueued(TMQTTClient& Client) const {
    while (const auto Message = Client.NextMessage())
      if (!Deliver(Client, *Message)) return false;
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  if (Example::ShowHelp(Program,
                        "prints each publication that FILTER receives as \"topic payload\".", argc,
                        argv))
    return 0;
  const auto Flags = Example::TakeDeliveryFlags(Program.Name, argc, argv);
  if (!Flags) return 2;
  TOutput Output;
  Output.WithProperties = Example::TakeFlag(argc, argv, "--properties");
  std::string Filter;
  auto Options = Example::ParseCommandLine(Program, argc, argv, Filter, *Flags);
  if (!Options) return 2;
  if (Output.WithProperties && !Example::FitsLevel(Program.Name, *Options, "--properties"))
    return 2;
  if (!StoreFits(*Flags)) return 2;
  Output.Stored = !Flags->Store.empty();
  Options->AcknowledgeByProgram = Output.Stored;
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
    if (Message && !Output.Deliver(Client, *Message)) {
      Client.AbortConnection();
      return 1;
    }
    if (!Client.ReaderRunning()) {
      // A stored message still queued was never acknowledged: the broker sends it again.
      if (!Output.Stored) Output.DeliverQueued(Client);
      Example::ReportEnd(Program.Name, Client);
      return 1;
    }
  }
  // A DISCONNECT first, so that the broker does not publish a will; the client's destructor
  // stops its receive thread. Nothing more is queued after it. Stored messages are written and
  // acknowledged before it, so that the next run does not get them again.
  if (Output.Stored && !Output.DeliverQueued(Client)) {
    Client.AbortConnection();
    return 1;
  }
  if (!Client.Disconnect()) Client.AbortConnection();
  if (!Output.Stored) Output.DeliverQueued(Client);
  return 0;
}
