#include "u_brokeraddress.h"

#include "u_main.h"

using namespace Tarvisk;

namespace {

constexpr std::string_view SchemeMark = "://";

// Where the part that may hold a user (and wrongly a password) begins.
size_t AuthorityStart(std::string_view Address) {
  const size_t Scheme = Address.find(SchemeMark);
  return Scheme == std::string_view::npos ? 0 : Scheme + SchemeMark.size();
}

// The position of the password's ':' and of the '@' that ends it, when the address holds one.
struct TPasswordSpan {
  size_t Colon;
  size_t At;
};

std::optional<TPasswordSpan> PasswordSpan(std::string_view Address) {
  const size_t Start = AuthorityStart(Address);
  const size_t At = Address.rfind('@');
  if (At == std::string_view::npos || At < Start) return std::nullopt;
  const size_t Colon = Address.find(':', Start);
  if (Colon >= At) return std::nullopt;
  return TPasswordSpan{Colon, At};
}

}  // namespace

std::variant<TBrokerURL, std::string> ReadBrokerAddress(std::string_view Address) {
  if (Address.find(SchemeMark) != std::string_view::npos) return ParseBrokerURL(Address);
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
  return A.TLS == B.TLS && A.UserName == B.UserName && A.Host == B.Host && A.Port == B.Port;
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
