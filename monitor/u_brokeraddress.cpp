#include "u_brokeraddress.h"

#include "u_main.h"

using namespace Tarvisk;

namespace {

constexpr std::string_view SchemeMark = "://";

// The position of the password's ':' and of the '@' that ends it, when the address holds one.
// Only the authority holds a user: a ':' or an '@' in a parameter's value is no password.
struct TPasswordSpan {
  size_t Colon;
  size_t At;
};

std::optional<TPasswordSpan> PasswordSpan(std::string_view Address) {
  const std::string_view Authority = BrokerURLAuthority(Address);
  const size_t At = Authority.rfind('@');
  if (At == std::string_view::npos) return std::nullopt;
  const size_t Colon = Authority.find(':');
  if (Colon >= At) return std::nullopt;
  const auto Start = static_cast<size_t>(Authority.data() - Address.data());
  return TPasswordSpan{Start + Colon, Start + At};
}

}  // namespace

bool IsURL(std::string_view Address) {
  return Address.find(SchemeMark) != std::string_view::npos;
}

std::variant<TBrokerURL, std::string> ReadBrokerAddress(std::string_view Address) {
  if (IsURL(Address)) {
    // Cut, a URL could name another file or filter, or end inside an escape.
    if (Address.size() > MaxBrokerIPLength) return std::string(URLTooLong);
    return ParseBrokerURL(Address);
  }
  TBrokerURL Plain;
  Plain.Host = std::string(Address);
  Plain.Port = BrokerPort;
  return Plain;
}

bool HoldsPassword(std::string_view Address) {
  return PasswordSpan(Address).has_value();
}

std::string WithoutPassword(std::string_view Address) {
  std::string Result(Address);
  if (const auto Span = PasswordSpan(Address)) Result.erase(Span->Colon, Span->At - Span->Colon);
  return Result;
}

bool SameAccount(const TBrokerURL& A, const TBrokerURL& B) {
  const bool SameEndpoint =
      A.Transport == B.Transport && (A.Transport != TMQTTTransport::WebSocket || A.Path == B.Path);
  return A.TLS == B.TLS && SameEndpoint && A.UserName == B.UserName && A.Host == B.Host &&
         A.Port == B.Port;
}

std::string AccountName(const TBrokerURL& URL) {
  const bool IPv6 = URL.Host.find(':') != std::string::npos;
  const std::string Host = IPv6 ? "[" + URL.Host + "]" : URL.Host;
  return URL.UserName ? *URL.UserName + "@" + Host : Host;
}

TMQTTOptions MonitorOptions(const TBrokerURL& URL) {
  TMQTTOptions Options;
  Options.ClientId = ClientIdentifier;
  Options.Protocol = TMQTTProtocol::MQTT31;
  Options.WillChoice = TWillChoice::DEFAULT_WILL;
  Options.PingWhenIdle = false;
  ApplyBrokerURL(Options, URL);
  return Options;
}

std::vector<std::string> MonitorTopics(const TBrokerURL& URL) {
  if (URL.Topics.empty()) return {SubscriptionFilter};
  return URL.Topics;
}
