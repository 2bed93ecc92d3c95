// tarvisk-pub [--cafile FILE] [--protocol 3.1|3.1.1|5] [--qos 0|1|2] [--id ID] [--keep-session]
//             [--reconnect] [--session-expiry S] [--store DIR [--store-sync]] [PROPERTY FLAG]...
//             URL TOPIC
// tarvisk-pub HOST PORT TOPIC
// Connects to the MQTT broker at URL (mqtt://[user@]host[:port], mqtts://, ws://, wss://, with the
// parameters cafile, cert, key, protocol and id if wanted: CommandLine.h), or at HOST:PORT,
// and publishes each line of standard input, without its line end, on TOPIC. At QoS 1 and 2 it
// keeps at most the window (200 at QoS 1, the client's 20 at QoS 2) unacknowledged and reads on
// only when there is room; it waits for acknowledgements (a full window, or the end of the input)
// 30 s at most after the last acknowledgement or publication. A broker that takes QoS 2 at QoS 1
// only is named, with how many publications it took so, counted once every completion has been
// taken. Exit 0 once every line was sent (QoS 0) or acknowledged (QoS 1 and 2), and it has
// disconnected; exit 1 when the broker refuses or is not reached, a publication cannot be sent,
// or the connection ends, with the reason on standard error, and at QoS 1 and 2 how many lines
// were not acknowledged.
// With --reconnect a lost connection is ridden out (one line on standard error for each loss and
// restoration): the wait for acknowledgements counts only while connected, and only the client
// giving up ends it early. The password comes from TARVISK_PASSWORD (CommandLine.h).
// With --store DIR (and --id; the session is kept) the publications at QoS 1 and 2 are kept in
// the client's store in DIR until acknowledged, each with its line number as its mark: started
// again on the same store and the same input after being killed, it sends again what the store
// held, skips the input lines the store had taken (up to the last mark) and goes on from there,
// so that each line is published once. Each publication is in the store before it counts: written
// (it survives the program's death), and with --store-sync flushed to the disk too (it survives a
// power loss).
// With MQTT 5 every publication carries the properties of the property flags (PropertyFlags),
// and at QoS 1 and 2 each one the broker refuses is named on standard error, with its line and
// the broker's reason; the program goes on with the rest, and exits 1 at the end.
//
// Its main loop is an event loop of its own: poll() waits for input and for the client at once,
// and the main-thread wake hook makes an eventfd readable whenever the client has something for
// the main thread. The keep-alive is on, so a quiet input keeps its connection.
#include <tarvisk/MQTT.h>
#include <tarvisk/MainThread.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CommandLine.h"

using namespace Tarvisk;

namespace {

// The window at QoS 1. A broker acknowledges such a publication as it takes it and holds nothing
// for the publisher, so the window alone sets the pace: 200 in flight reached the broker's limit
// on loopback (20 reach a seventh of it, 100 two thirds; bench/README.md). At QoS 2 a broker holds
// each publication until its PUBREL and limits how many (mosquitto closes the connection past its
// max_inflight_messages, 20): the client's default stays there.
constexpr uint16_t QoS1Window = 200;
// How long a wait for acknowledgements lasts after the last acknowledgement or publication.
constexpr auto AckWait = std::chrono::seconds(30);
using TClock = std::chrono::steady_clock;

constexpr Example::TProgram Program{
    "tarvisk-pub", "TOPIC",
    "[--payload-format 0|1]\n"
    "     [--message-expiry S] [--content-type TEXT] [--response-topic TOPIC]\n"
    "     [--correlation-data HEX] [--user-property NAME=VALUE]...",
    " [--store-sync]"};

bool SetPayloadFormat(TMQTTProperties& Properties, std::string_view Value) {
  if (Value != "0" && Value != "1") return false;
  Properties.PayloadFormatIndicator = static_cast<uint8_t>(Value[0] - '0');
  return true;
}
bool SetMessageExpiry(TMQTTProperties& Properties, std::string_view Value) {
  uint32_t Seconds = 0;
  if (!Example::ParseSeconds(Value, Seconds)) return false;
  Properties.MessageExpiryInterval = Seconds;
  return true;
}
bool SetContentType(TMQTTProperties& Properties, std::string_view Value) {
  Properties.ContentType = std::string(Value);
  return true;
}
bool SetResponseTopic(TMQTTProperties& Properties, std::string_view Value) {
  Properties.ResponseTopic = std::string(Value);
  return true;
}
// Two hexadecimal digits a byte, in either case.
bool SetCorrelationData(TMQTTProperties& Properties, std::string_view Value) {
  if (Value.size() % 2 != 0) return false;
  TBytes Data(Value.size() / 2);
  for (size_t I = 0; I < Data.size(); ++I) {
    const char* Pair = Value.data() + 2 * I;
    const auto [End, Error] = std::from_chars(Pair, Pair + 2, Data[I], 16);
    if (Error != std::errc() || End != Pair + 2) return false;
  }
  Properties.CorrelationData = std::move(Data);
  return true;
}
// NAME=VALUE, split at the first '='; repeated, each is kept in the order given.
bool AddUserProperty(TMQTTProperties& Properties, std::string_view Value) {
  const size_t Equals = Value.find('=');
  if (Equals == std::string_view::npos) return false;
  Properties.UserProperties.push_back(
      {std::string(Value.substr(0, Equals)), std::string(Value.substr(Equals + 1))});
  return true;
}

// The flags of the properties every publication carries (MQTT 5 only), anywhere on the command
// line, each with its value: the names of mosquitto_pub's -D PUBLISH properties.
struct TPropertyFlag {
  std::string_view Name;
  // What the value must be, for the message about one that is not.
  const char* Takes;
  bool (*Set)(TMQTTProperties&, std::string_view);
};
constexpr TPropertyFlag PropertyFlags[] = {
    {"--payload-format", "0 (bytes) or 1 (UTF-8 text)", SetPayloadFormat},
    {"--message-expiry", "seconds, 0 to 4294967295", SetMessageExpiry},
    {"--content-type", "a text", SetContentType},
    {"--response-topic", "a topic", SetResponseTopic},
    {"--correlation-data", "bytes in hexadecimal, two digits each", SetCorrelationData},
    {"--user-property", "NAME=VALUE", AddUserProperty},
};

// The properties of the property flags, and the first such flag given (empty: none).
struct TGivenProperties {
  TMQTTProperties Properties;
  std::string_view FirstFlag;
};

// Takes the property flags out of argv (argc shrinks); nothing after a message on standard error.
std::optional<TGivenProperties> TakePropertyFlags(int& argc, char* argv[]) {
  TGivenProperties Given;
  int Kept = 1;
  for (int I = 1; I < argc; ++I) {
    const std::string_view Word = argv[I];
    const TPropertyFlag* Flag = nullptr;
    for (const auto& Each : PropertyFlags) Flag = Each.Name == Word ? &Each : Flag;
    if (Flag == nullptr) {
      argv[Kept++] = argv[I];
      continue;
    }
    const bool HasValue = I + 1 < argc;
    if (!HasValue || !Flag->Set(Given.Properties, argv[++I])) {
      std::fprintf(stderr, "%s: %.*s takes %s\n", Program.Name, static_cast<int>(Flag->Name.size()),
                   Flag->Name.data(), Flag->Takes);
      return std::nullopt;
    }
    if (Given.FirstFlag.empty()) Given.FirstFlag = Flag->Name;
  }
  argc = Kept;
  return Given;
}

// A line number as a mark, and back: the input lines a store took.
uint64_t LineOfMark(const std::string& Mark) {
  uint64_t Line = 0;
  std::from_chars(Mark.data(), Mark.data() + Mark.size(), Line);
  return Line;
}

class TPublisher {
 public:
  // With a store, what it held counts as published, and the input lines it took are skipped.
  TPublisher(TMQTTClient& Client, std::string Topic, uint8_t QoS, TMQTTProperties Properties)
      : FClient(Client),
        FTopic(std::move(Topic)),
        FQoS(QoS),
        FProperties(std::move(Properties)),
        FWithProperties(!FProperties.Empty()),
        FStored(!Client.Options.StoreFolder.empty()) {
    for (const auto& Restored : Client.Restored()) {
      ++FPublished;
      FLineOf.emplace(Restored.Token, LineOfMark(Restored.Mark));
    }
    FSkip = LineOfMark(Client.LastMark());
    FLine = FSkip;
  }

  // Publishes the input until its end and, at QoS 1 and 2, until every line is acknowledged or
  // refused; false, with the reason on standard error, when that fails.
  bool Run(int Wake);
  // How many publications the broker refused (level 5), each named on standard error.
  uint64_t Refused() const { return FRefused; }

 private:
  // Room for another publication: at QoS 1 and 2, the window is not full.
  bool HasRoom() const {
    return FQoS == 0 || FClient.Unacknowledged() < FClient.Options.InFlightWindow;
  }
  // At QoS 1 and 2: every publication's completion has been taken from the queue. Not
  // Unacknowledged() == 0: the client counts a publication complete a moment before its
  // completion is queued, and the completions queued then are still to be counted.
  bool AllAcknowledged() const { return FQoS == 0 || FAcknowledged + FRefused == FPublished; }
  // Counts a completion taken from the queue, naming a refusal.
  void Complete(const TMQTTMessageAck& Ack);
  // Publishes whole lines from Pending while there is room, keeping the rest.
  bool PublishLines();
  // Serves the main-thread calls and counts the completions; false once the connection ended.
  bool Serve(int Wake);
  // At QoS 1 and 2: says how many lines were not acknowledged, and why.
  void ReportUnacknowledged(const std::string& Why) const {
    std::fprintf(stderr, "tarvisk-pub: %llu of %llu publications were not acknowledged: %s\n",
                 static_cast<unsigned long long>(FPublished - FAcknowledged - FRefused),
                 static_cast<unsigned long long>(FPublished), Why.c_str());
  }

  TMQTTClient& FClient;
  const std::string FTopic;
  const uint8_t FQoS;
  const TMQTTProperties FProperties;
  // A publication without properties takes the call that has none, and costs nothing for them.
  const bool FWithProperties;
  // With a store each publication carries its line number as its mark; the lines an earlier run
  // put in the store are skipped.
  const bool FStored;
  uint64_t FSkip = 0;
  uint64_t FLine = 0;
  std::string FPending;
  // FPending holds no '\n' before this.
  size_t FScanned = 0;
  uint64_t FPublished = 0;
  uint64_t FAcknowledged = 0;
  uint64_t FRefused = 0;
  // At QoS 1 and 2: the line of each publication not complete yet, by its token.
  std::unordered_map<uint64_t, uint64_t> FLineOf;
  // Acknowledged at QoS 1 although published at QoS 2.
  uint64_t FDowngraded = 0;
  TClock::time_point FLastProgress = TClock::now();
};

bool TPublisher::PublishLines() {
  while (HasRoom()) {
    // A long line comes in many reads: each looks for its end only in what it added.
    const size_t End = FPending.find('\n', FScanned);
    if (End == std::string::npos) {
      FScanned = FPending.size();
      return true;
    }
    const std::string Line = FPending.substr(0, End);
    FPending.erase(0, End + 1);
    FScanned = 0;
    if (FSkip > 0) {
      --FSkip;
      continue;
    }
    const uint64_t Token =
        FStored && FQoS > 0
            ? FClient.PublishMarked(FTopic, Line, false, FQoS, std::to_string(FLine + 1),
                                    FWithProperties ? &FProperties : nullptr)
        : FWithProperties ? FClient.Publish(FTopic, Line, false, FQoS, FProperties)
                          : FClient.Publish(FTopic, Line, false, FQoS);
    if (Token == 0) {
      const std::string Detail = FClient.LastRefusalDetail();
      std::fprintf(stderr, "tarvisk-pub: could not publish on %s: %s%s%s\n", FTopic.c_str(),
                   RefusalText(FClient.LastRefusal()).c_str(), Detail.empty() ? "" : ": ",
                   Detail.c_str());
      return false;
    }
    ++FPublished;
    ++FLine;
    if (FQoS > 0) FLineOf.emplace(Token, FLine);
    FLastProgress = TClock::now();
  }
  return true;
}

void TPublisher::Complete(const TMQTTMessageAck& Ack) {
  // Not delivered: the connection ended first, and its end says why.
  if (Ack.ReturnCode == NotDelivered) return;
  const auto Line = FLineOf.find(Ack.Token);
  const uint64_t Number = Line != FLineOf.end() ? Line->second : 0;
  if (Line != FLineOf.end()) FLineOf.erase(Line);
  FLastProgress = TClock::now();
  if (Ack.ReturnCode == 0) {
    ++FAcknowledged;
    if (Ack.GrantedQoS < FQoS) ++FDowngraded;
    return;
  }
  ++FRefused;
  std::fprintf(stderr, "tarvisk-pub: the broker refused line %llu: %s\n",
               static_cast<unsigned long long>(Number),
               Example::ReasonText(Ack.ReasonCode, Ack.MessageType, Ack.Properties.get()).c_str());
}

bool TPublisher::Serve(int Wake) {
  uint64_t Count = 0;
  // Read before serving: whatever comes after this read wakes the loop again.
  [[maybe_unused]] const auto Read = ::read(Wake, &Count, sizeof Count);
  MainThread::CheckSynchronize();
  Example::ReportLinkChanges(Program.Name, FClient);
  while (const auto Ack = FClient.NextAck()) {
    if (Ack->MessageType == TMQTTMessageType::PUBACK ||
        Ack->MessageType == TMQTTMessageType::PUBCOMP)
      Complete(*Ack);
  }
  if (FClient.ReaderRunning()) return true;
  const std::string Why = EndText(FClient.End(), FClient.Options.Protocol);
  if (FQoS > 0) {
    ReportUnacknowledged(Why);
  } else {
    std::fprintf(stderr, "tarvisk-pub: %s\n", Why.c_str());
  }
  return false;
}

bool TPublisher::Run(int Wake) {
  bool InputEnded = false;
  pollfd Watched[] = {{STDIN_FILENO, POLLIN, 0}, {Wake, POLLIN, 0}};
  for (;;) {
    if (!PublishLines()) return false;
    const bool Done = InputEnded && FPending.empty();
    if (Done && AllAcknowledged()) break;
    int Timeout = -1;
    // While the client reconnects, its acknowledgements cannot come: the wait starts afresh.
    if (!FClient.Connected() && FClient.Options.Reconnect) FLastProgress = TClock::now();
    if (Done || !HasRoom()) {
      const auto Left = FLastProgress + AckWait - TClock::now();
      if (Left <= TClock::duration::zero()) {
        ReportUnacknowledged("no acknowledgement for 30 s");
        return false;
      }
      Timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Left).count());
    }
    // The input is read only while there is room for what it holds. Left out of the poll
    // otherwise, not only its events: the end of a pipe is a hang-up, which poll reports
    // whether asked or not, and the loop would spin.
    Watched[0].fd = !InputEnded && HasRoom() ? STDIN_FILENO : -1;
    if (::poll(Watched, 2, Timeout) < 0) return false;
    if (Watched[1].revents && !Serve(Wake)) return false;
    if (!(Watched[0].revents & (POLLIN | POLLHUP))) continue;
    char Buffer[4096];
    const ssize_t Got = ::read(STDIN_FILENO, Buffer, sizeof Buffer);
    if (Got > 0) {
      FPending.append(Buffer, static_cast<size_t>(Got));
      continue;
    }
    // The end of the input; an unfinished last line is published too.
    InputEnded = true;
    if (!FPending.empty() && FPending.back() != '\n') FPending += '\n';
  }
  if (FDowngraded > 0) {
    std::fprintf(stderr, "tarvisk-pub: the broker took %llu publications at QoS 1 only\n",
                 static_cast<unsigned long long>(FDowngraded));
  }
  if (FRefused > 0) {
    std::fprintf(stderr, "tarvisk-pub: the broker refused %llu of %llu publications\n",
                 static_cast<unsigned long long>(FRefused),
                 static_cast<unsigned long long>(FPublished));
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (Example::ShowHelp(Program, "publishes each line of its standard input on TOPIC.", argc, argv))
    return 0;
  auto Flags = Example::TakeDeliveryFlags(Program.Name, argc, argv);
  if (!Flags) return 2;
  auto Given = TakePropertyFlags(argc, argv);
  if (!Given) return 2;
  // Each publication flushed to the disk before it counts: it survives a power loss too.
  const bool StoreSync = Example::TakeFlag(argc, argv, "--store-sync");
  if (StoreSync && Flags->Store.empty()) {
    std::fprintf(stderr, "%s: --store-sync needs --store\n", Program.Name);
    return 2;
  }
  std::string Topic;
  auto Options = Example::ParseCommandLine(Program, argc, argv, Topic, *Flags);
  if (!Options) return 2;
  if (!Given->FirstFlag.empty() && !Example::FitsLevel(Program.Name, *Options, Given->FirstFlag))
    return 2;
  if (Flags->QoS == 1) Options->InFlightWindow = QoS1Window;
  if (StoreSync) Options->StoreDurability = TStoreDurability::POWER_LOSS;
  const int Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Wake < 0) {
    std::perror("tarvisk-pub: eventfd");
    return 1;
  }
  // Called on the client's threads: cheap and thread-safe, one write.
  MainThread::SetWakeHook([Wake] {
    const uint64_t One = 1;
    [[maybe_unused]] const auto Written = ::write(Wake, &One, sizeof One);
  });

  int ExitCode = 1;
  {
    TMQTTClient Client(std::move(*Options));
    Client.Connect();

    // Until the CONNACK is queued, or the receive thread has ended: a refusal ends it at once,
    // an attempt that reaches no broker at the connect limit (10 s).
    std::unique_ptr<TMQTTMessageAck> Ack;
    MainThread::ServeUntil(
        [&] { return (Ack = Client.NextAck()) != nullptr || !Client.ReaderRunning(); },
        std::chrono::minutes(1));
    if (!Client.Connected()) {
      MainThread::ServeUntil([&] { return !Client.ReaderRunning(); }, std::chrono::seconds(5));
      Example::ReportEnd(Program.Name, Client);
    } else if (TPublisher Publisher(Client, Topic, Flags->QoS, std::move(Given->Properties));
               Publisher.Run(Wake)) {
      // Everything was acknowledged or refused: with --reconnect, a connection lost just now
      // does not change that.
      const bool Disconnected = Client.Disconnect();
      ExitCode = (Disconnected || Flags->Reconnect) && Publisher.Refused() == 0 ? 0 : 1;
    }
  }  // the client's destructor ends its receive thread
  MainThread::SetWakeHook(nullptr);
  ::close(Wake);
  return ExitCode;
}
