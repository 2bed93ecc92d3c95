/*
 * Puts the end of a connection into words, judges whether connecting again may help, and turns a
 * broker address into options. The texts and the retry decision both start from a TMQTTEnd: Reason
 * picks the case, and Code refines it where the broker or the system gave a number. ParseBrokerURL
 * cuts an address into scheme, authority, path and query and passes one TBrokerURL down the Read
 * functions, which fill it piece by piece. The first refusal ends the parse and the half-filled
 * URL is dropped, so ApplyBrokerURL is meant for a result that came back whole.
 */
#include "MQTTOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "MQTTPacket.h"
#include "MQTTProperties.h"
#include "MQTTPropertyCodec.h"

namespace Tarvisk {

namespace {

// A CONNACK's code read as a level-5 reason code: a refusal from 0x80 up. Below, a broker that
// answered a level-5 CONNECT in 3.1.1's two bytes, whose return codes keep their words.
bool IsReasonCode(int32_t Code, TMQTTProtocol Protocol) {
  // The protocol matters as much as the number: 0x87 is a reason code at level 5, while below it
  // the same value is only an unknown return code, "return code 135".
  return Protocol == TMQTTProtocol::MQTT5 && Code >= 0x80 && Code <= 0xFF;
}

// The protocol's words for a reason code in lower case, as they read inside a sentence.
std::string CodeWords(int32_t Code, TMQTTMessageType Packet) {
  std::string Words(ReasonCodeText(static_cast<TMQTTReasonCode>(Code), Packet));
  // A code without words still has to read as part of a sentence, so the callers need no check for
  // an empty text.
  if (Words.empty()) return "unknown reason";
  // Folded by hand over A to Z, so that the result does not depend on the program's locale and
  // other bytes stay as they are.
  std::transform(Words.begin(), Words.end(), Words.begin(),
                 [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C; });
  return Words;
}

// The words of a reason alone; EndText adds the detail.
std::string ReasonWords(const TMQTTEnd& End, TMQTTProtocol Protocol) {
  // Code has no fixed unit: it is a CONNACK or DISCONNECT code for the broker's refusals and
  // disconnects, seconds for ACK_OVERDUE and an errno value for NETWORK_ERROR. Whoever fills a
  // TMQTTEnd must match it to Reason, or the text misleads.
  switch (End.Reason) {
    case TMQTTEndReason::NONE:
      return "running";
    case TMQTTEndReason::STOPPED:
      return "stopped by the program";
    case TMQTTEndReason::NO_SUCH_HOST:
      return "no such host";
    case TMQTTEndReason::REFUSED:
      return "connection refused";
    case TMQTTEndReason::TIMED_OUT:
      return "timed out";
    case TMQTTEndReason::BROKER_REFUSED:
      return "broker refused: " + ConnAckText(End.Code, Protocol);
    case TMQTTEndReason::BROKER_DISCONNECTED:
      return "broker disconnected: " +
             ReasonCodeWords(static_cast<uint8_t>(End.Code), TMQTTMessageType::DISCONNECT);
    case TMQTTEndReason::BROKER_CLOSED:
      return "broker closed the connection";
    case TMQTTEndReason::BROKER_SILENT:
      return "broker went silent";
    case TMQTTEndReason::WRITE_STALLED:
      return "a write stalled";
    case TMQTTEndReason::ACK_OVERDUE:
      return "the broker acknowledged nothing for " + std::to_string(End.Code) + " s";
    case TMQTTEndReason::WRONG_THREAD:
      return "called from a thread other than the main thread";
    case TMQTTEndReason::PROTOCOL_ERROR:
      return "broker sent bytes that are not MQTT";
    case TMQTTEndReason::NETWORK_ERROR:
      // The words are copied at once, since strerror may reuse its buffer at a later call.
      return "network error: " + std::string(std::strerror(End.Code));
    case TMQTTEndReason::BAD_OPTIONS:
      return "bad options";
    case TMQTTEndReason::TLS_UNKNOWN_ISSUER:
      return "TLS: certificate issuer unknown";
    case TMQTTEndReason::TLS_EXPIRED:
      // The detail tells expired from not yet valid.
      return "TLS: certificate outside its validity period";
    case TMQTTEndReason::TLS_WRONG_HOST:
      return "TLS: certificate is for another host";
    case TMQTTEndReason::TLS_HANDSHAKE:
      return "TLS: handshake failed";
    case TMQTTEndReason::TLS_PLAIN_PEER:
      return "TLS: the broker does not speak TLS on this port";
    case TMQTTEndReason::TLS_ON_PLAIN_PORT:
      return "the broker speaks TLS on this port: use mqtts://";
    case TMQTTEndReason::AUTH_DECLINED:
      return "the authenticator declined the broker's challenge";
    case TMQTTEndReason::WEBSOCKET_REFUSED:
      return "no WebSocket";
    case TMQTTEndReason::WEBSOCKET_CLOSED:
      return "broker closed the WebSocket";
    case TMQTTEndReason::WEBSOCKET_ERROR:
      return "the WebSocket failed";
    case TMQTTEndReason::HTTP_ON_MQTT_PORT:
      return "the broker answered in HTTP: is this a WebSocket port? try ws://";
  }
  // Every enumerator returns above, so only a value outside the enumeration gets here. With no
  // default in the switch, a compiler that warns of unhandled enumerators can point out a new
  // reason that has no words yet.
  return "unknown end";
}

}  // namespace

std::string ConnAckMeaning(int32_t ReturnCode, TMQTTProtocol Protocol) {
  // Reason codes go first and leave the table to the low codes. At level 5, 0x87 takes this way,
  // while 5 falls through to "not authorised" as at 3.1.1.
  if (IsReasonCode(ReturnCode, Protocol)) return CodeWords(ReturnCode, TMQTTMessageType::CONNACK);
  // Both levels give codes 1 to 5 the same meaning.
  static constexpr std::array<const char*, 6> Meanings = {
      "accepted",           "unacceptable protocol version", "identifier rejected",
      "server unavailable", "bad user name or password",     "not authorised"};
  if (ReturnCode >= 0 && static_cast<size_t>(ReturnCode) < Meanings.size())
    return Meanings[static_cast<size_t>(ReturnCode)];
  // Anything beyond the table is named by its number: 7 gives "return code 7".
  return "return code " + std::to_string(ReturnCode);
}

std::string ReasonCodeWords(uint8_t Code, TMQTTMessageType Packet) {
  return CodeWords(Code, Packet) + " (" + HexCode(Code) + ")";
}

std::string ConnAckText(int32_t ReturnCode, TMQTTProtocol Protocol) {
  // The code is written in the base its protocol uses, hexadecimal for reason codes and decimal
  // for return codes. A code without a meaning therefore shows its number twice: "return code 7
  // (7)".
  return ConnAckMeaning(ReturnCode, Protocol) + " (" +
         (IsReasonCode(ReturnCode, Protocol) ? HexCode(static_cast<uint32_t>(ReturnCode))
                                             : std::to_string(ReturnCode)) +
         ")";
}

std::string EndText(const TMQTTEnd& End, TMQTTProtocol Protocol) {
  // Protocol bears only on BROKER_REFUSED, whose code reads differently by level; the other
  // reasons ignore it.
  std::string Text = ReasonWords(End, Protocol);
  if (!End.Detail.empty()) Text += ": " + End.Detail;
  return Text;
}

namespace {

// The refusals that pass by themselves: CONNACK 3, "server unavailable", and at level 5 its like
// and a broker that is busy or takes connections only so fast.
bool PassingRefusal(int32_t Code) {
  using enum TMQTTReasonCode;
  constexpr int32_t ServerUnavailable = 3;
  // Tested before the reason codes, because 3 is a CONNACK return code of the older levels and no
  // level is passed in here.
  if (Code == ServerUnavailable) return true;
  // Code is wider than the one byte a reason code has. Turning away other values first keeps the
  // cast from making a listed code out of them.
  if (Code < 0 || Code > 0xFF) return false;
  switch (static_cast<TMQTTReasonCode>(Code)) {
    case SERVER_UNAVAILABLE:
    case SERVER_BUSY:
    case CONNECTION_RATE_EXCEEDED:
      return true;
    default:
      return false;
  }
}

// A broker's DISCONNECT is worth a new connection when what it tells of passes with time (a
// restart, load, a rate, a connection that lived its time, a keep-alive lost on the way), not when
// only the program or its settings can mend it: another client took the identifier (two clients
// would take it from each other for ever), the broker wants another server, an administrator cut
// the client off, or the program sent what the broker refuses (it would send it again).
bool PassingDisconnect(int32_t Code) {
  using enum TMQTTReasonCode;
  if (Code < 0 || Code > 0xFF) return false;
  switch (static_cast<TMQTTReasonCode>(Code)) {
    // An orderly DISCONNECT that gives no particular reason; it came from the broker, not from the
    // program, so connecting again is fair.
    case SUCCESS:
    case UNSPECIFIED_ERROR:
    case IMPLEMENTATION_SPECIFIC_ERROR:
    case SERVER_BUSY:
    case SERVER_SHUTTING_DOWN:
    case KEEP_ALIVE_TIMEOUT:
    case MESSAGE_RATE_TOO_HIGH:
    case QUOTA_EXCEEDED:
    case CONNECTION_RATE_EXCEEDED:
    case MAXIMUM_CONNECT_TIME:
      return true;
    // Codes not listed count as lasting, unknown ones included, so a client does not hammer a
    // broker for a reason nobody has judged.
    default:
      return false;
  }
}

}  // namespace

// The one table of what is retried: a switch without default, so that a new reason must be placed.
bool WorthRetrying(const TMQTTEnd& End) {
  switch (End.Reason) {
    case TMQTTEndReason::NO_SUCH_HOST:
    case TMQTTEndReason::REFUSED:
    case TMQTTEndReason::TIMED_OUT:
    case TMQTTEndReason::BROKER_CLOSED:
    case TMQTTEndReason::BROKER_SILENT:
    case TMQTTEndReason::WRITE_STALLED:
    case TMQTTEndReason::ACK_OVERDUE:
    case TMQTTEndReason::PROTOCOL_ERROR:
    case TMQTTEndReason::NETWORK_ERROR:
    case TMQTTEndReason::WEBSOCKET_CLOSED:
    case TMQTTEndReason::WEBSOCKET_ERROR:
      return true;
    case TMQTTEndReason::BROKER_REFUSED:
      // A refusal and a DISCONNECT are the two ends that Reason alone cannot decide; each has its
      // own list of codes, since the same code may pass in one packet and not in the other.
      return PassingRefusal(End.Code);
    case TMQTTEndReason::BROKER_DISCONNECTED:
      return PassingDisconnect(End.Code);
    case TMQTTEndReason::NONE:
    case TMQTTEndReason::STOPPED:
    case TMQTTEndReason::BAD_OPTIONS:
    case TMQTTEndReason::WRONG_THREAD:
    case TMQTTEndReason::TLS_UNKNOWN_ISSUER:
    case TMQTTEndReason::TLS_EXPIRED:
    case TMQTTEndReason::TLS_WRONG_HOST:
    case TMQTTEndReason::TLS_HANDSHAKE:
    case TMQTTEndReason::TLS_PLAIN_PEER:
    case TMQTTEndReason::TLS_ON_PLAIN_PORT:
    case TMQTTEndReason::AUTH_DECLINED:
    case TMQTTEndReason::WEBSOCKET_REFUSED:
    case TMQTTEndReason::HTTP_ON_MQTT_PORT:
      return false;
  }
  return false;
}

// The match is exact: "5.0", "3.10" and an empty name all give nothing.
std::optional<TMQTTProtocol> ProtocolNamed(std::string_view Name) {
  if (Name == "3.1") return TMQTTProtocol::MQTT31;
  if (Name == "3.1.1") return TMQTTProtocol::MQTT311;
  if (Name == "5") return TMQTTProtocol::MQTT5;
  return std::nullopt;
}

// ---- Broker URLs ----

namespace {

constexpr std::string_view SchemeMark = "://";
// The longest name DNS can carry, without its closing dot.
constexpr size_t MaxHostLength = 253;

using TRefusal = std::optional<std::string>;
using TNamesSeen = std::vector<std::string_view>;

constexpr std::string_view DecodedControl = "control characters do not belong in the address";

bool IsControl(char C) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // hence below 0x20, and be taken for a control character.
  return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
}

bool IsHex(char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}

// Expects a character IsHex has accepted. Digits sort before letters in ASCII, so one comparison
// tells them apart; OR-ing 0x20 folds the case, and 'F' becomes 'f' and then 5 + 10 = 15.
int HexValue(char C) {
  if (C <= '9') return C - '0';
  return (C | 0x20) - 'a' + 10;
}

bool HoldsControl(std::string_view Text) {
  for (const char C : Text) {
    if (IsControl(C)) return true;
  }
  return false;
}

// Percent escapes decoded; nothing when one is malformed.
std::optional<std::string> Unescaped(std::string_view Text) {
  std::string Result;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '%') {
      Result += Text[I];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end is malformed, while "%40" gives 4 * 16
    // + 0 = 64, an '@'.
    if (I + 2 >= Text.size() || !IsHex(Text[I + 1]) || !IsHex(Text[I + 2])) return {};
    Result += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
    // Together with the loop's own step this passes the whole escape, so decoded text is never
    // decoded again: "%2540" gives "%40", not "@". A '+' is no space here and stays a '+'.
    I += 2;
  }
  return Result;
}

// What an HTTP request target holds besides letters, digits and percent escapes (RFC 3986's
// unreserved and sub-delims, ':', '@', '/' and the query's '?').
constexpr std::string_view PathPunctuation = "-._~!$&'()*+,;=:@/?";

bool IsPathCharacter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
         PathPunctuation.find(C) != std::string_view::npos;
}

bool IsNameCharacter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '.' || C == '_';
}

// Only letters are folded: OR-ing 0x20 into any byte would make "\x1a" a ':'.
bool EqualsNoCase(std::string_view Text, std::string_view Lower) {
  if (Text.size() != Lower.size()) return false;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I] >= 'A' && Text[I] <= 'Z' ? static_cast<char>(Text[I] + 32) : Text[I];
    if (C != Lower[I]) return false;
  }
  return true;
}

std::optional<int32_t> PortNumber(std::string_view Digits) {
  // Five digits reach 99999 at most, so the sum below cannot overflow. Leading zeros count as
  // digits: "00080" is port 80, "000080" is refused.
  if (Digits.empty() || Digits.size() > 5) return {};
  int32_t Port = 0;
  for (const char C : Digits) {
    if (C < '0' || C > '9') return {};
    Port = Port * 10 + (C - '0');
  }
  if (Port < 1 || Port > 65535) return {};
  return Port;
}

// HOST[:PORT] into URL.
TRefusal ReadHostAndPort(std::string_view Text, TBrokerURL& URL) {
  std::string_view PortText;
  if (!Text.empty() && Text.front() == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string_view::npos) return "an IPv6 address lacks its ']'";
    // The host is kept without its brackets, the form inet_pton takes: "[::1]:8883" gives "::1"
    // and leaves ":8883" for the port.
    URL.Host = std::string(Text.substr(1, Close - 1));
    in6_addr Address{};
    // The parsed address is thrown away; the call only checks the text. Empty brackets fail here
    // too.
    if (inet_pton(AF_INET6, URL.Host.c_str(), &Address) != 1)
      return "not an IPv6 address: " + URL.Host;
    Text.remove_prefix(Close + 1);
    if (!Text.empty() && Text.front() != ':') return "bad port";
    if (!Text.empty()) PortText = Text.substr(1);
    // A colon promises a port, so "[::1]:" is refused instead of quietly getting the default.
    if (!Text.empty() && PortText.empty()) return "bad port";
  } else {
    const size_t Colon = Text.find(':');
    const std::string_view Host = Text.substr(0, Colon);
    if (Colon != std::string_view::npos) {
      PortText = Text.substr(Colon + 1);
      // Looked at before the port is read, so that a bare "::1" (empty host, port text ":1") is
      // told about brackets and not about a bad port or a missing host.
      if (PortText.find(':') != std::string_view::npos)
        return "an IPv6 address belongs in brackets";
      if (PortText.empty()) return "bad port";
    }
    if (Host.empty()) return "no host";
    if (Host.size() > MaxHostLength) return "the host name is longer than 253 bytes";
    for (const char C : Host) {
      if (!IsNameCharacter(C)) return "not a host name: " + std::string(Host);
    }
    URL.Host = std::string(Host);
  }
  if (URL.Host.empty()) return "no host";
  // An empty PortText can only mean that no colon was written, as both branches refuse a colon
  // with nothing after it. URL.Port then keeps the scheme's default, which the caller must have
  // set beforehand.
  if (!PortText.empty()) {
    const auto Port = PortNumber(PortText);
    if (!Port) return "bad port";
    URL.Port = *Port;
  }
  return {};
}

// [USER@]HOST[:PORT] into URL.
TRefusal ReadAuthority(std::string_view Authority, TBrokerURL& URL) {
  // The last '@' ends the user, so that a raw one inside the name lands in User and gets its own
  // message below. "ann%40home@host" gives the user "ann@home" and the host "host". Without an '@'
  // UserName stays unset, which differs from an empty name: that is refused.
  if (const size_t At = Authority.rfind('@'); At != std::string_view::npos) {
    const std::string_view User = Authority.substr(0, At);
    // Checked on the raw text, before decoding, like the '@' after it: only a literal ':' or '@'
    // is a separator.
    if (User.find(':') != std::string_view::npos)
      return "a password does not belong in the address";
    if (User.find('@') != std::string_view::npos) return "an '@' in the user name is written %40";
    auto Name = Unescaped(User);
    if (!Name || Name->empty()) return "the user name is empty or malformed";
    if (HoldsControl(*Name)) return std::string(DecodedControl);
    URL.UserName = std::move(*Name);
    Authority.remove_prefix(At + 1);
  }
  return ReadHostAndPort(Authority, URL);
}

// One NAME=VALUE pair of the query into URL. Seen holds the names met so far.
TRefusal ReadParameter(std::string_view Pair, TBrokerURL& URL, TNamesSeen& Seen) {
  if (Pair.empty()) return "an empty parameter (a '&' too many, or none after '?')";
  // Only the first '=' separates, so "topic=a=b" has the value "a=b". Without one, the whole pair
  // is the name, and a known name is then refused for lacking a value.
  const size_t Equals = Pair.find('=');
  const std::string_view Name = Pair.substr(0, Equals);
  const bool Path = Name == "cafile" || Name == "cert" || Name == "key";
  // Names are compared as written, without decoding or case folding. This check also means that
  // the last branch below can only be "topic".
  if (!Path && Name != "protocol" && Name != "id" && Name != "topic")
    return "unknown parameter: " + std::string(Name);
  if (Name != "topic" && std::find(Seen.begin(), Seen.end(), Name) != Seen.end())
    return std::string(Name) + " is given twice";
  Seen.push_back(Name);
  if (Equals == std::string_view::npos || Equals + 1 == Pair.size())
    return std::string(Name) + " has no value";
  auto Value = Unescaped(Pair.substr(Equals + 1));
  if (!Value) return std::string(Name) + " has a malformed escape";
  if (HoldsControl(*Value)) return std::string(DecodedControl);
  // front() is valid because the value was not empty before decoding, and each escape leaves one
  // byte. The check follows decoding, so a '/' written as %2F counts.
  if (Path && Value->front() != '/') return std::string(Name) + " must be an absolute path";
  if (Name == "cafile") {
    URL.CAFile = std::move(*Value);
  } else if (Name == "cert") {
    URL.CertFile = std::move(*Value);
  } else if (Name == "key") {
    URL.KeyFile = std::move(*Value);
  } else if (Name == "protocol") {
    const auto Protocol = ProtocolNamed(*Value);
    if (!Protocol) return std::string(ProtocolRefusal);
    URL.Protocol = *Protocol;
  } else if (Name == "id") {
    URL.ClientId = std::move(*Value);
  } else {
    if (!IsTopicFilter(*Value)) return "not a topic filter: " + *Value;
    URL.Topics.push_back(std::move(*Value));
  }
  return {};
}

TRefusal ReadQuery(std::string_view Query, TBrokerURL& URL) {
  TNamesSeen Seen;
  for (;;) {
    const size_t Amp = Query.find('&');
    if (auto Wrong = ReadParameter(Query.substr(0, Amp), URL, Seen)) return Wrong;
    // Stopping only after the pair is read gives a trailing '&' one more round with an empty pair,
    // which is refused; "id=a&topic=b" takes two rounds.
    if (Amp == std::string_view::npos) break;
    Query.remove_prefix(Amp + 1);
  }
  // Judged after the last pair, since cert and key may come in either order.
  if (URL.CertFile.empty() != URL.KeyFile.empty())
    return URL.CertFile.empty() ? "key needs cert" : "cert needs key";
  // CertFile stands for the key as well: past the check above, both are given or neither is.
  if (!URL.TLS && !(URL.CAFile.empty() && URL.CertFile.empty()))
    return URL.Transport == TMQTTTransport::WebSocket ? "cafile, cert and key need wss://"
                                                      : "cafile, cert and key need mqtts://";
  return {};
}

}  // namespace

// Checks without changing anything: an escape is decoded only to see what it stands for, and the
// path stays as written. A '?' passes here, so a path set directly may carry a query;
// ParseBrokerURL has cut its path at the '?' before calling.
std::optional<std::string> WebSocketPathProblem(std::string_view Path) {
  if (Path.empty() || Path.front() != '/') return "the WebSocket path must begin with '/'";
  for (size_t I = 0; I < Path.size(); ++I) {
    if (Path[I] == '%') {
      if (I + 2 >= Path.size() || !IsHex(Path[I + 1]) || !IsHex(Path[I + 2]))
        return "the WebSocket path has a malformed escape";
      const char Decoded = static_cast<char>(HexValue(Path[I + 1]) * 16 + HexValue(Path[I + 2]));
      if (Decoded == ' ' || IsControl(Decoded))
        return "the WebSocket path holds an escaped space or control character";
      I += 2;
    } else if (!IsPathCharacter(Path[I])) {
      return "the WebSocket path holds a character an HTTP path cannot: write it as an escape";
    }
  }
  return std::nullopt;
}

std::string_view BrokerURLAuthority(std::string_view Text) {
  const size_t Mark = Text.find(SchemeMark);
  if (Mark == std::string_view::npos) return Text;
  Text.remove_prefix(Mark + SchemeMark.size());
  // With neither '/' nor '?' the search gives npos, and substr then takes everything to the end.
  return Text.substr(0, Text.find_first_of("/?"));
}

std::variant<TBrokerURL, std::string> ParseBrokerURL(std::string_view Text) {
  TBrokerURL URL;
  const size_t Mark = Text.find(SchemeMark);
  const std::string_view Scheme = Text.substr(0, Mark);
  const bool WebSocket = EqualsNoCase(Scheme, "ws") || EqualsNoCase(Scheme, "wss");
  // The test for a missing mark is needed beside the names: without "://" Scheme is the whole
  // text, and a bare "mqtt" would pass as a scheme.
  if (Mark == std::string_view::npos ||
      !(WebSocket || EqualsNoCase(Scheme, "mqtt") || EqualsNoCase(Scheme, "mqtts")))
    return std::string(SchemeRefusal);
  URL.TLS = EqualsNoCase(Scheme, "mqtts") || EqualsNoCase(Scheme, "wss");
  if (WebSocket) {
    URL.Transport = TMQTTTransport::WebSocket;
    URL.Port = URL.TLS ? DefaultSecureWebSocketPort : DefaultWebSocketPort;
  } else {
    // The default port is set before the authority is read, which overwrites it only when the
    // address names one.
    URL.Port = URL.TLS ? DefaultTLSPort : DefaultPort;
  }
  // Runs over the whole address before it is split, so the pieces below hold no raw space or
  // control character; those hidden in escapes are caught where each piece is decoded.
  for (const char C : Text) {
    if (C == ' ' || IsControl(C))
      return std::string("spaces and control characters do not belong in the address");
  }
  const std::string_view Authority = BrokerURLAuthority(Text);
  const auto AuthorityEnd = static_cast<size_t>(Authority.data() - Text.data()) + Authority.size();
  const std::string_view Rest = Text.substr(AuthorityEnd);
  if (auto Wrong = ReadAuthority(Authority, URL)) return std::move(*Wrong);

  const size_t Question = Rest.find('?');
  const std::string_view Path = Rest.substr(0, Question);
  // An absent path keeps the default "/mqtt", whereas a lone "/" is a path of its own and replaces
  // it.
  if (WebSocket && !Path.empty()) {
    if (auto Wrong = WebSocketPathProblem(Path)) return std::move(*Wrong);
    URL.Path = std::string(Path);
  } else if (!WebSocket && !Path.empty() && Path != "/") {
    return std::string(
        "a path does not belong in the address (a topic filter is given as ?topic=)");
  }
  // A '?' with nothing after it still goes to ReadQuery, which refuses the empty parameter.
  if (Question != std::string_view::npos) {
    if (auto Wrong = ReadQuery(Rest.substr(Question + 1), URL)) return std::move(*Wrong);
  }
  return URL;
}

void ApplyBrokerURL(TMQTTOptions& Options, const TBrokerURL& URL) {
  Options.Host = URL.Host;
  Options.Port = URL.Port;
  // Assigned even when the URL has no user, which clears a name set earlier; Password is left
  // alone. A program that wants its own user name, host or port to win must set it after this
  // call.
  Options.UserName = URL.UserName;
  Options.TLS.Enabled = URL.TLS;
  Options.Transport = URL.Transport;
  Options.WebSocketPath = URL.Path;
  if (!URL.CAFile.empty()) Options.TLS.CAFile = URL.CAFile;
  // A parsed URL has both certificate and key or neither, so these two lines replace an earlier
  // pair as a whole and never mix a new certificate with an old key.
  if (!URL.CertFile.empty()) Options.TLS.CertFile = URL.CertFile;
  if (!URL.KeyFile.empty()) Options.TLS.KeyFile = URL.KeyFile;
  if (URL.Protocol) Options.Protocol = *URL.Protocol;
  if (URL.ClientId) Options.ClientId = *URL.ClientId;
}

}  // namespace Tarvisk
