#include "MQTTOptions.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <utility>

namespace Tarvisk {

std::string ConnAckMeaning(int32_t ReturnCode, TMQTTProtocol) {
  // Both levels give codes 1 to 5 the same meaning.
  static constexpr std::array<const char*, 6> Meanings = {
      "accepted",           "unacceptable protocol version", "identifier rejected",
      "server unavailable", "bad user name or password",     "not authorised"};
  if (ReturnCode >= 0 && static_cast<size_t>(ReturnCode) < Meanings.size())
    return Meanings[static_cast<size_t>(ReturnCode)];
  return "return code " + std::to_string(ReturnCode);
}

void WipeBytes(void* Data, size_t Size) {
  explicit_bzero(Data, Size);
}

void WipePassword(std::optional<std::string>& Password) {
  if (!Password) return;
  // The whole capacity: a shorter password set later leaves the longer one's tail behind it.
  Password->resize(Password->capacity());
  WipeBytes(Password->data(), Password->size());
  Password.reset();
}

// The one table of what is retried: a switch without default, so that a new reason must be placed.
bool WorthRetrying(const TMQTTEnd& End) {
  // CONNACK 3, "server unavailable", is the only refusal that passes by itself.
  constexpr int32_t ServerUnavailable = 3;
  switch (End.Reason) {
    case TMQTTEndReason::NO_SUCH_HOST:
    case TMQTTEndReason::REFUSED:
    case TMQTTEndReason::TIMED_OUT:
    case TMQTTEndReason::BROKER_CLOSED:
    case TMQTTEndReason::BROKER_SILENT:
    case TMQTTEndReason::WRITE_STALLED:
    case TMQTTEndReason::PROTOCOL_ERROR:
    case TMQTTEndReason::NETWORK_ERROR:
      return true;
    case TMQTTEndReason::BROKER_REFUSED:
      return End.Code == ServerUnavailable;
    case TMQTTEndReason::NONE:
    case TMQTTEndReason::STOPPED:
    case TMQTTEndReason::BAD_OPTIONS:
    case TMQTTEndReason::TLS_UNKNOWN_ISSUER:
    case TMQTTEndReason::TLS_EXPIRED:
    case TMQTTEndReason::TLS_WRONG_HOST:
    case TMQTTEndReason::TLS_HANDSHAKE:
    case TMQTTEndReason::TLS_PLAIN_PEER:
    case TMQTTEndReason::TLS_ON_PLAIN_PORT:
      return false;
  }
  return false;
}

std::string EndText(const TMQTTEnd& End, TMQTTProtocol Protocol) {
  const auto WithDetail = [&End](std::string Text) {
    if (!End.Detail.empty()) Text += ": " + End.Detail;
    return Text;
  };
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
      return "broker refused: " + ConnAckMeaning(End.Code, Protocol) + " (" +
             std::to_string(End.Code) + ")";
    case TMQTTEndReason::BROKER_CLOSED:
      return "broker closed the connection";
    case TMQTTEndReason::BROKER_SILENT:
      return "broker went silent";
    case TMQTTEndReason::WRITE_STALLED:
      return "a write stalled";
    case TMQTTEndReason::PROTOCOL_ERROR:
      return "broker sent bytes that are not MQTT";
    case TMQTTEndReason::NETWORK_ERROR:
      return "network error: " + std::string(std::strerror(End.Code));
    case TMQTTEndReason::BAD_OPTIONS:
      return WithDetail("bad options");
    case TMQTTEndReason::TLS_UNKNOWN_ISSUER:
      return "TLS: certificate issuer unknown";
    case TMQTTEndReason::TLS_EXPIRED:
      // The TLS library tells expired from not yet valid.
      return End.Detail.empty() ? "TLS: certificate has expired" : "TLS: " + End.Detail;
    case TMQTTEndReason::TLS_WRONG_HOST:
      return "TLS: certificate is for another host";
    case TMQTTEndReason::TLS_HANDSHAKE:
      return WithDetail("TLS: handshake failed");
    case TMQTTEndReason::TLS_PLAIN_PEER:
      return "TLS: the broker does not speak TLS on this port";
    case TMQTTEndReason::TLS_ON_PLAIN_PORT:
      return "the broker speaks TLS on this port: use mqtts://";
  }
  return "unknown end";
}

// ---- Broker URLs ----

namespace {

bool IsHex(char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}

int HexValue(char C) {
  if (C <= '9') return C - '0';
  return (C | 0x20) - 'a' + 10;
}

// Percent escapes decoded (a user name may hold '@' as %40); nothing when one is malformed.
std::optional<std::string> Unescaped(std::string_view Text) {
  std::string Result;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '%') {
      Result += Text[I];
      continue;
    }
    if (I + 2 >= Text.size() || !IsHex(Text[I + 1]) || !IsHex(Text[I + 2])) return {};
    Result += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
    I += 2;
  }
  return Result;
}

bool IsNameCharacter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '.' || C == '_';
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I) {
    if ((Text[I] | 0x20) != Prefix[I]) return false;
  }
  return true;
}

std::optional<int32_t> PortNumber(std::string_view Digits) {
  if (Digits.empty() || Digits.size() > 5) return {};
  int32_t Port = 0;
  for (const char C : Digits) {
    if (C < '0' || C > '9') return {};
    Port = Port * 10 + (C - '0');
  }
  if (Port < 1 || Port > 65535) return {};
  return Port;
}

}  // namespace

std::variant<TBrokerURL, std::string> ParseBrokerURL(std::string_view Text) {
  TBrokerURL URL;
  if (StartsWithNoCase(Text, "mqtts://")) {
    URL.TLS = true;
    URL.Port = DefaultTLSPort;
    Text.remove_prefix(8);
  } else if (StartsWithNoCase(Text, "mqtt://")) {
    Text.remove_prefix(7);
  } else {
    return std::string("the address must begin with mqtt:// or mqtts://");
  }
  // One closing slash is how many write an address; a path is something else.
  if (!Text.empty() && Text.back() == '/') Text.remove_suffix(1);
  for (const char C : Text) {
    if (static_cast<unsigned char>(C) <= ' ' || C == 0x7F) {
      return std::string("spaces and control characters do not belong in the address");
    }
  }
  if (Text.find_first_of("/?#") != std::string_view::npos)
    return std::string("a path does not belong in the address");

  if (const size_t At = Text.rfind('@'); At != std::string_view::npos) {
    const std::string_view User = Text.substr(0, At);
    if (User.find(':') != std::string_view::npos)
      return std::string("a password does not belong in the address");
    auto Name = Unescaped(User);
    if (!Name || Name->empty()) return std::string("the user name is empty or malformed");
    URL.UserName = std::move(*Name);
    Text.remove_prefix(At + 1);
  }

  std::string_view PortText;
  if (!Text.empty() && Text.front() == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string_view::npos) return std::string("an IPv6 address lacks its ']'");
    URL.Host = std::string(Text.substr(1, Close - 1));
    in6_addr Address{};
    if (inet_pton(AF_INET6, URL.Host.c_str(), &Address) != 1)
      return std::string("not an IPv6 address: " + URL.Host);
    Text.remove_prefix(Close + 1);
    if (!Text.empty() && Text.front() != ':') return std::string("bad port");
    if (!Text.empty()) PortText = Text.substr(1);
    if (!Text.empty() && PortText.empty()) return std::string("bad port");
  } else {
    const size_t Colon = Text.find(':');
    const std::string_view Host = Text.substr(0, Colon);
    if (Colon != std::string_view::npos) {
      PortText = Text.substr(Colon + 1);
      if (PortText.find(':') != std::string_view::npos)
        return std::string("an IPv6 address belongs in brackets");
      if (PortText.empty()) return std::string("bad port");
    }
    if (Host.empty()) return std::string("no host");
    for (const char C : Host) {
      if (!IsNameCharacter(C)) return std::string("not a host name: " + std::string(Host));
    }
    URL.Host = std::string(Host);
  }
  if (URL.Host.empty()) return std::string("no host");
  if (!PortText.empty()) {
    const auto Port = PortNumber(PortText);
    if (!Port) return std::string("bad port");
    URL.Port = *Port;
  }
  return URL;
}

void ApplyBrokerURL(TMQTTOptions& Options, const TBrokerURL& URL) {
  Options.Host = URL.Host;
  Options.Port = URL.Port;
  Options.UserName = URL.UserName;
  Options.TLS.Enabled = URL.TLS;
}

}  // namespace Tarvisk
