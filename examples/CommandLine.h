#pragma once

// What both examples share: the command line
//   PROGRAM [--cafile FILE] [--protocol 3.1|3.1.1|5] URL LAST
//   PROGRAM HOST PORT LAST
//   PROGRAM --help
// with the delivery flags (TDeliveryFlags) and the program's own flags anywhere, and the words
// for what the broker said.
// URL is mqtt://[user@]host[:port] or mqtts://[user@]host[:port], or over a WebSocket
// ws://[user@]host[:port][/path] or wss://[user@]host[:port][/path], with the parameters cafile,
// cert, key, protocol and id if wanted (the grammar is in MQTTOptions.h), e.g.
// mqtts://alice@broker?cafile=/etc/ca.pem&protocol=3.1.1 or wss://broker.example/mqtt. A parameter
// and the flag for the same setting are a conflict, and refused; topic= is refused, as LAST names
// the topic. The password, if any, comes from the environment variable TARVISK_PASSWORD, never from
// the command line, where every user of the machine could read it.
#include <tarvisk/MQTT.h>

#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Example {

inline bool ParsePort(std::string_view Text, int32_t& Port) {
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Port);
  return Error == std::errc() && End == Text.data() + Text.size() && Port > 0 && Port <= 65535;
}

// A count of seconds, 0 to 4294967295, as MQTT 5's intervals take it.
inline bool ParseSeconds(std::string_view Text, uint32_t& Seconds) {
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Seconds);
  return !Text.empty() && Error == std::errc() && End == Text.data() + Text.size();
}

// The program's name, the name of the argument after the broker's address (LAST) and the usage
// of its own flags (those of MQTT 5, and those of any level), for its messages.
struct TProgram {
  const char* Name;
  const char* LastName;
  const char* OwnFlags;
  const char* AnyLevelFlags = "";
};

// A flag that only MQTT 5 carries, given at a lower level: false, with a message on standard
// error.
inline bool FitsLevel(const char* Program, const Tarvisk::TMQTTOptions& Options,
                      std::string_view Flag) {
  if (Options.Protocol == Tarvisk::TMQTTProtocol::MQTT5) return true;
  std::fprintf(stderr, "%s: %.*s needs MQTT 5 (--protocol 5 or protocol=5)\n", Program,
               static_cast<int>(Flag.size()), Flag.data());
  return false;
}

// Text as one line can hold it, in double quotes: a quote and a backslash escaped with a
// backslash, line ends and tabs as \n, \r and \t, any other control byte as \xHH (lower case);
// UTF-8 as it stands.
inline std::string Quoted(std::string_view Text) {
  std::string Line = "\"";
  for (const char C : Text) {
    const auto Byte = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Line += {'\\', C};
    } else if (C == '\n' || C == '\r' || C == '\t') {
      Line += {'\\', C == '\n' ? 'n' : C == '\r' ? 'r' : 't'};
    } else if (Byte < 0x20 || Byte == 0x7F) {
      char Escape[5];
      std::snprintf(Escape, sizeof Escape, "\\x%02x", Byte);
      Line += Escape;
    } else {
      Line += C;
    }
  }
  return Line + '"';
}

// A level-5 reason code in the protocol's words, with the code: "Not authorized (0x87)"; at the
// end the broker's Reason String, if it sent one, quoted.
inline std::string ReasonText(uint8_t Code, Tarvisk::TMQTTMessageType Packet,
                              const Tarvisk::TMQTTProperties* Properties) {
  const auto Words = Tarvisk::ReasonCodeText(static_cast<Tarvisk::TMQTTReasonCode>(Code), Packet);
  char Number[8];
  std::snprintf(Number, sizeof Number, "0x%02X", Code);
  std::string Text =
      (Words.empty() ? std::string("unknown reason") : std::string(Words)) + " (" + Number + ")";
  if (Properties != nullptr && Properties->ReasonString)
    Text += ": " + Quoted(*Properties->ReasonString);
  return Text;
}

// The flags of delivery, which both examples take anywhere on the command line:
//   --qos 0|1|2      the QoS of the subscription or of each publication (0 by default)
//   --id ID          the client identifier, instead of PROGRAM and the process number
//   --keep-session   clean session off: the broker keeps the subscription and what is not yet
//                    delivered while the program is away. Needs --id or the URL's id: the
//                    default identifier changes from run to run and would leave orphaned
//                    sessions on the broker.
//   --reconnect      the client connects again by itself after a connection is lost, for as
//                    long as trying again may help.
//   --session-expiry S  MQTT 5: the broker keeps the session S seconds after the connection
//                    ends (4294967295: for ever), whether or not --keep-session resumes it.
//                    Needs --id or the URL's id when above 0, as --keep-session does.
//   --store DIR      the client keeps its session in a store in DIR (Options.StoreFolder), so
//                    that it outlives the program: the session is kept, as with --keep-session.
struct TDeliveryFlags {
  uint8_t QoS = 0;
  std::optional<std::string> Id;
  bool KeepSession = false;
  bool Reconnect = false;
  std::optional<uint32_t> SessionExpiry;
  std::string Store;
};

// Takes the bare flag Name out of argv (argc shrinks): whether it was there.
inline bool TakeFlag(int& argc, char* argv[], std::string_view Name) {
  int Kept = 1;
  for (int I = 1; I < argc; ++I) {
    if (std::string_view(argv[I]) != Name) argv[Kept++] = argv[I];
  }
  const bool Taken = Kept < argc;
  argc = Kept;
  return Taken;
}

// Takes the delivery flags out of argv (argc shrinks), leaving the rest for ParseCommandLine;
// nothing after a message on standard error.
inline std::optional<TDeliveryFlags> TakeDeliveryFlags(const char* Program, int& argc,
                                                       char* argv[]) {
  TDeliveryFlags Flags;
  int Kept = 1;
  for (int I = 1; I < argc; ++I) {
    const std::string_view Word = argv[I];
    if (Word == "--keep-session") {
      Flags.KeepSession = true;
    } else if (Word == "--reconnect") {
      Flags.Reconnect = true;
    } else if (Word == "--qos" || Word == "--id" || Word == "--session-expiry" ||
               Word == "--store") {
      const std::string_view Value = I + 1 < argc ? argv[++I] : "";
      uint32_t Seconds = 0;
      if (Word == "--id" && !Value.empty()) {
        Flags.Id = std::string(Value);
      } else if (Word == "--store" && !Value.empty()) {
        Flags.Store = std::string(Value);
      } else if (Word == "--qos" && Value.size() == 1 && Value[0] >= '0' && Value[0] <= '2') {
        Flags.QoS = static_cast<uint8_t>(Value[0] - '0');
      } else if (Word == "--session-expiry" && ParseSeconds(Value, Seconds)) {
        Flags.SessionExpiry = Seconds;
      } else {
        std::fprintf(stderr, "%s: %s\n", Program,
                     Word == "--id"      ? "--id takes an identifier"
                     : Word == "--qos"   ? "--qos takes 0, 1 or 2"
                     : Word == "--store" ? "--store takes a folder"
                                         : "--session-expiry takes seconds, 0 to 4294967295");
        return std::nullopt;
      }
    } else {
      argv[Kept++] = argv[I];
    }
  }
  argc = Kept;
  return Flags;
}

// The command line's forms, on Out: standard output for --help, standard error after a command
// line the program refuses.
inline void PrintUsage(std::FILE* Out, const TProgram& Program) {
  const char* Name = Program.Name;
  const char* Last = Program.LastName;
  std::fprintf(
      Out,
      "usage: %s [--cafile FILE] [--protocol 3.1|3.1.1|5] URL %s\n"
      "       %s HOST PORT %s\n"
      "       %s --help\n"
      "either with [--qos 0|1|2] [--id ID] [--keep-session] [--reconnect] [--store DIR]%s,\n"
      "with MQTT 5 also [--session-expiry S] %s;\n"
      "URL: mqtt://[user@]host[:port] or mqtts://[user@]host[:port],\n"
      "     or ws://[user@]host[:port][/path] or wss://[user@]host[:port][/path],\n"
      "     then if wanted\n"
      "     ?cafile=PATH&cert=PATH&key=PATH&protocol=3.1|3.1.1|5&id=IDENTIFIER;\n"
      "the password comes from the environment variable TARVISK_PASSWORD.\n",
      Name, Last, Name, Last, Name, Program.AnyLevelFlags, Program.OwnFlags);
}

// With --help anywhere on the command line: what the program does (Purpose), its usage and where
// its manual page is, on standard output, and true: the program then ends with exit code 0.
inline bool ShowHelp(const TProgram& Program, const char* Purpose, int argc, char* argv[]) {
  bool Asked = false;
  for (int I = 1; I < argc; ++I) Asked = Asked || std::string_view(argv[I]) == "--help";
  if (!Asked) return false;
  std::printf("%s %s\n\n", Program.Name, Purpose);
  PrintUsage(stdout, Program);
  std::printf("\nEvery option, the exit codes and the messages: man %s\n", Program.Name);
  return true;
}

// What is wrong with URL on this command line, or nothing.
inline std::optional<std::string> Conflict(const Tarvisk::TBrokerURL& URL, bool CAFileFlag,
                                           bool ProtocolFlag, bool IdFlag, const char* LastName) {
  if (CAFileFlag && !URL.CAFile.empty()) return "cafile= and --cafile both give the CA file";
  if (ProtocolFlag && URL.Protocol) return "protocol= and --protocol both give the protocol";
  if (IdFlag && URL.ClientId) return "id= and --id both give the client identifier";
  if (!URL.Topics.empty())
    return "topic= does not belong in the URL: give it as " + std::string(LastName);
  return std::nullopt;
}

// The client's options and LAST (the argument after the broker's address), with the delivery
// flags and the program's own flags taken out of argv before; nothing after a message on
// standard error. The client identifier is --id or the URL's id, or else PROGRAM and the process
// number: unique per program, as the broker closes the older of two connections with one
// identifier. The keep-alive is on, so a quiet connection is kept.
inline std::optional<Tarvisk::TMQTTOptions> ParseCommandLine(const TProgram& Self, int argc,
                                                             char* argv[], std::string& Last,
                                                             const TDeliveryFlags& Flags) {
  using namespace Tarvisk;
  const char* Program = Self.Name;
  const char* LastName = Self.LastName;
  TMQTTOptions Options;
  std::vector<std::string_view> Words;
  bool CAFileFlag = false;
  bool ProtocolFlag = false;
  for (int I = 1; I < argc; ++I) {
    const std::string_view Word = argv[I];
    if (Word != "--cafile" && Word != "--protocol") {
      Words.push_back(Word);
      continue;
    }
    const std::string_view Value = I + 1 < argc ? argv[++I] : "";
    if (Word == "--cafile") {
      CAFileFlag = true;
      Options.TLS.CAFile = Value;
    } else if (const auto Protocol = ProtocolNamed(Value)) {
      ProtocolFlag = true;
      Options.Protocol = *Protocol;
    } else {
      std::fprintf(stderr, "%s: --protocol takes 3.1, 3.1.1 or 5\n", Program);
      return std::nullopt;
    }
  }
  std::optional<std::string> ClientId = Flags.Id;
  if (Words.size() == 2) {
    const auto Parsed = ParseBrokerURL(Words[0]);
    if (const auto* Wrong = std::get_if<std::string>(&Parsed)) {
      std::fprintf(stderr, "%s: %s\n", Program, Wrong->c_str());
      return std::nullopt;
    }
    // Not std::get: a refusal has been handled, and main throws nothing.
    const auto& URL = *std::get_if<TBrokerURL>(&Parsed);
    if (const auto Wrong = Conflict(URL, CAFileFlag, ProtocolFlag, bool(Flags.Id), LastName)) {
      std::fprintf(stderr, "%s: %s\n", Program, Wrong->c_str());
      return std::nullopt;
    }
    ApplyBrokerURL(Options, URL);
    if (URL.ClientId) ClientId = URL.ClientId;
  } else if (Words.size() == 3 && ParsePort(Words[1], Options.Port)) {
    Options.Host = Words[0];
  } else {
    PrintUsage(stderr, Self);
    return std::nullopt;
  }
  if (Flags.SessionExpiry && !FitsLevel(Program, Options, "--session-expiry")) return std::nullopt;
  // A session kept past the connection under an identifier that changes from run to run would
  // be left orphaned on the broker.
  const bool Kept = Flags.KeepSession || !Flags.Store.empty();
  if ((Kept || Flags.SessionExpiry.value_or(0) > 0) && !ClientId) {
    std::fprintf(stderr, "%s: %s needs --id or the URL's id\n", Program,
                 !Flags.Store.empty() ? "--store"
                 : Flags.KeepSession  ? "--keep-session"
                                      : "--session-expiry");
    return std::nullopt;
  }
  Options.ConnectProperties.SessionExpiryInterval = Flags.SessionExpiry;
  Last = Words.back();
  if (const char* Password = std::getenv("TARVISK_PASSWORD")) Options.Password = Password;
  Options.ClientId = ClientId.value_or(std::string(Program) + "-" + std::to_string(::getpid()));
  Options.CleanSession = !Kept;
  Options.StoreFolder = Flags.Store;
  Options.Reconnect = Flags.Reconnect;
  Options.PingWhenIdle = true;
  return Options;
}

// One line on standard error for each change of the connection queued so far: with --reconnect
// a loss or a failed attempt with its reason, a restoration, giving up; with --keep-session a
// broker that kept no session.
inline void ReportLinkChanges(const char* Program, Tarvisk::TMQTTClient& Client) {
  using namespace Tarvisk;
  while (const auto Notice = Client.NextLinkNotice()) {
    const std::string Why = EndText(Notice->End, Client.Options.Protocol);
    const auto In = static_cast<long long>(Notice->RetryIn.count());
    const std::string What = LinkChangeText(Notice->Change);
    switch (Notice->Change) {
      case TMQTTLinkChange::LOST:
      case TMQTTLinkChange::ATTEMPT_FAILED:
        std::fprintf(stderr, "%s: %s: %s; again in %lld ms\n", Program, What.c_str(), Why.c_str(),
                     In);
        break;
      case TMQTTLinkChange::GAVE_UP:
        std::fprintf(stderr, "%s: %s: %s\n", Program, What.c_str(), Why.c_str());
        break;
      case TMQTTLinkChange::RESTORED:
      case TMQTTLinkChange::SESSION_LOST:
        std::fprintf(stderr, "%s: %s\n", Program, What.c_str());
        break;
    }
  }
}

// One line on standard error: why the client's connection ended or never started.
inline void ReportEnd(const char* Program, const Tarvisk::TMQTTClient& Client) {
  std::fprintf(stderr, "%s: %s\n", Program,
               Tarvisk::EndText(Client.End(), Client.Options.Protocol).c_str());
}

}  // namespace Example
