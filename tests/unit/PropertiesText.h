#pragma once

// Properties as text for the codec's tests, so that a failure shows what was decoded:
// {Topic Alias=7, User Property=k:v}.

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "MQTTProperties.h"
#include "MQTTPropertyCodec.h"

namespace Tarvisk {

namespace PropertiesText {

template <class T>
std::string ValueText(const T& Value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(static_cast<unsigned long>(Value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value;
  } else if constexpr (std::is_same_v<T, TBytes>) {
    std::string Text;
    for (const uint8_t Byte : Value) {
      char Pair[4];
      std::snprintf(Pair, sizeof Pair, Text.empty() ? "%02X" : " %02X", Byte);
      Text += Pair;
    }
    return "[" + Text + "]";
  } else {
    static_assert(std::is_same_v<T, TMQTTUserProperty>);
    return Value.Name + ":" + Value.Value;
  }
}

template <class T>
void Add(std::string& Text, const char* Name, const std::optional<T>& Value) {
  if (Value) Text += (Text.empty() ? "" : ", ") + std::string(Name) + "=" + ValueText(*Value);
}

template <class T>
void Add(std::string& Text, const char* Name, const std::vector<T>& Values) {
  for (const T& Value : Values)
    Text += (Text.empty() ? "" : ", ") + std::string(Name) + "=" + ValueText(Value);
}

}  // namespace PropertiesText

inline std::string Describe(const TMQTTProperties& P) {
  using PropertiesText::Add;
  std::string Text;
  Add(Text, "Payload Format Indicator", P.PayloadFormatIndicator);
  Add(Text, "Message Expiry Interval", P.MessageExpiryInterval);
  Add(Text, "Content Type", P.ContentType);
  Add(Text, "Response Topic", P.ResponseTopic);
  Add(Text, "Correlation Data", P.CorrelationData);
  Add(Text, "Subscription Identifier", P.SubscriptionIdentifiers);
  Add(Text, "Session Expiry Interval", P.SessionExpiryInterval);
  Add(Text, "Assigned Client Identifier", P.AssignedClientIdentifier);
  Add(Text, "Server Keep Alive", P.ServerKeepAlive);
  Add(Text, "Authentication Method", P.AuthenticationMethod);
  Add(Text, "Authentication Data", P.AuthenticationData);
  Add(Text, "Request Problem Information", P.RequestProblemInformation);
  Add(Text, "Request Response Information", P.RequestResponseInformation);
  Add(Text, "Response Information", P.ResponseInformation);
  Add(Text, "Server Reference", P.ServerReference);
  Add(Text, "Reason String", P.ReasonString);
  Add(Text, "Receive Maximum", P.ReceiveMaximum);
  Add(Text, "Topic Alias Maximum", P.TopicAliasMaximum);
  Add(Text, "Topic Alias", P.TopicAlias);
  Add(Text, "Maximum QoS", P.MaximumQoS);
  Add(Text, "Retain Available", P.RetainAvailable);
  Add(Text, "User Property", P.UserProperties);
  Add(Text, "Maximum Packet Size", P.MaximumPacketSize);
  Add(Text, "Wildcard Subscription Available", P.WildcardSubscriptionAvailable);
  Add(Text, "Subscription Identifier Available", P.SubscriptionIdentifierAvailable);
  Add(Text, "Shared Subscription Available", P.SharedSubscriptionAvailable);
  return "{" + Text + "}";
}

inline std::string Describe(const TMQTTWillProperties& P) {
  using PropertiesText::Add;
  std::string Text;
  Add(Text, "Payload Format Indicator", P.PayloadFormatIndicator);
  Add(Text, "Message Expiry Interval", P.MessageExpiryInterval);
  Add(Text, "Content Type", P.ContentType);
  Add(Text, "Response Topic", P.ResponseTopic);
  Add(Text, "Correlation Data", P.CorrelationData);
  Add(Text, "Will Delay Interval", P.WillDelayInterval);
  Add(Text, "User Property", P.UserProperties);
  return "{" + Text + "}";
}

// GoogleTest prints them so.
inline void PrintTo(TMQTTReasonCode Code, std::ostream* Out) {
  *Out << HexCode(static_cast<uint8_t>(Code));
}
inline void PrintTo(const TMQTTProperties& Properties, std::ostream* Out) {
  *Out << Describe(Properties);
}
inline void PrintTo(const TMQTTWillProperties& Properties, std::ostream* Out) {
  *Out << Describe(Properties);
}

}  // namespace Tarvisk
