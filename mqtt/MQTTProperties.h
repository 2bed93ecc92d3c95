#pragma once

// What MQTT 5 adds to a packet's fields, as a program meets it: the named properties a packet or
// a will carries, and the reason codes with the protocol's words for them. Plain values: the
// codec (MQTTCodec.h) reads and writes them, and says which packet may carry which.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTTypes.h"

namespace Tarvisk {

// AUTH, the packet type MQTT 5 gives the value that 3.1.1 reserved.
inline constexpr TMQTTMessageType AuthMessageType = TMQTTMessageType::Reserved15;

// A User Property: a name and a value, both UTF-8 text.
struct TMQTTUserProperty {
  std::string Name;
  std::string Value;
  bool operator==(const TMQTTUserProperty&) const = default;
};
// In the order they came or go, repeats kept: the protocol gives their order a meaning.
using TMQTTUserProperties = std::vector<TMQTTUserProperty>;

// The properties of one packet, each named after the protocol's property. An absent property is
// an empty optional or an empty list, so a packet without properties holds nothing on the heap.
// Which packets may carry which is the codec's table (PropertiesProblem says when one may not).
// The comments give the meaning the protocol gives a property's absence.
struct TMQTTProperties {
  // PUBLISH: 0 the payload is bytes, 1 it is UTF-8 text.
  std::optional<uint8_t> PayloadFormatIndicator;
  // PUBLISH: seconds the broker keeps the message for a subscriber; absent: for ever.
  std::optional<uint32_t> MessageExpiryInterval;
  std::optional<std::string> ContentType;
  std::optional<std::string> ResponseTopic;
  std::optional<TBytes> CorrelationData;
  // PUBLISH: one for each of the client's subscriptions it matched (a broker may send several);
  // SUBSCRIBE: at most one. 1 to 268,435,455.
  std::vector<uint32_t> SubscriptionIdentifiers;
  // CONNECT, CONNACK, DISCONNECT: seconds; absent: 0, the session ends with the connection;
  // 0xFFFFFFFF: it never expires.
  std::optional<uint32_t> SessionExpiryInterval;
  std::optional<std::string> AssignedClientIdentifier;
  // CONNACK: the keep-alive the broker wants in place of the one CONNECT asked for.
  std::optional<uint16_t> ServerKeepAlive;
  std::optional<std::string> AuthenticationMethod;
  std::optional<TBytes> AuthenticationData;
  // CONNECT: absent: true.
  std::optional<bool> RequestProblemInformation;
  // CONNECT: absent: false.
  std::optional<bool> RequestResponseInformation;
  std::optional<std::string> ResponseInformation;
  std::optional<std::string> ServerReference;
  std::optional<std::string> ReasonString;
  // CONNECT, CONNACK: publications at QoS 1 and 2 the sender takes at once; absent: 65,535.
  // Never 0.
  std::optional<uint16_t> ReceiveMaximum;
  // CONNECT, CONNACK: absent: 0, no topic aliases.
  std::optional<uint16_t> TopicAliasMaximum;
  // PUBLISH: never 0.
  std::optional<uint16_t> TopicAlias;
  // CONNACK: 0 or 1; absent: 2.
  std::optional<uint8_t> MaximumQoS;
  // CONNACK: absent: true.
  std::optional<bool> RetainAvailable;
  TMQTTUserProperties UserProperties;
  // CONNECT, CONNACK: the largest packet the sender takes, in bytes; absent: no limit. Never 0.
  std::optional<uint32_t> MaximumPacketSize;
  // CONNACK: absent: true.
  std::optional<bool> WildcardSubscriptionAvailable;
  std::optional<bool> SubscriptionIdentifierAvailable;
  std::optional<bool> SharedSubscriptionAvailable;
  bool operator==(const TMQTTProperties&) const = default;
  // No property at all: cheaper than comparing with an empty set.
  bool Empty() const;
};

// The properties of a will, sent in CONNECT with it.
struct TMQTTWillProperties {
  // Seconds the broker waits after the connection ended before it publishes the will; absent: 0.
  std::optional<uint32_t> WillDelayInterval;
  std::optional<uint8_t> PayloadFormatIndicator;
  std::optional<uint32_t> MessageExpiryInterval;
  std::optional<std::string> ContentType;
  std::optional<std::string> ResponseTopic;
  std::optional<TBytes> CorrelationData;
  TMQTTUserProperties UserProperties;
  bool operator==(const TMQTTWillProperties&) const = default;
};

// The broker's words on a refusal or a DISCONNECT, for a line of text: its Reason String, then
// "server reference " and the server it names, each with control bytes escaped (\x0A) and cut
// after 200 bytes ("..."): a broker's texts are outside input. Empty when it sent neither.
std::string ReasonDetail(const TMQTTProperties& Properties);
// One text of the broker's, escaped and cut as ReasonDetail does.
std::string BrokerText(std::string_view Text);

// One property as text, for a line of a program's: the protocol's name and the value, of a kind
// the program may show each its own way. NUMBER: decimal (a yes/no property 0 or 1); TEXT: a
// string as it came (the caller escapes or quotes it); BINARY: lower-case hex; PAIR: a user
// property, Key its name and Value its value, both as they came.
struct TMQTTPropertyText {
  enum TKind : uint8_t { NUMBER, TEXT, BINARY, PAIR };
  std::string_view Name;
  TKind Kind = NUMBER;
  std::string Value;
  std::string Key{};
  bool operator==(const TMQTTPropertyText&) const = default;
};
// Every property present, in the order of the protocol's table (by identifier); repeated ones
// (user properties, Subscription Identifiers) each on their own, in their order.
std::vector<TMQTTPropertyText> PropertyTexts(const TMQTTProperties& Properties);

// Whether the broker sends the retained messages of a filter when it is subscribed.
enum class TMQTTRetainHandling : uint8_t { SEND_AT_SUBSCRIBE, SEND_IF_NEW, DO_NOT_SEND };

// One filter of SUBSCRIBE with its options; only MaximumQoS below level 5.
struct TMQTTSubscription {
  std::string Filter;
  uint8_t MaximumQoS = 0;
  // The broker does not send the client its own publications.
  bool NoLocal = false;
  // Forwarded publications keep the retain flag they were published with.
  bool RetainAsPublished = false;
  TMQTTRetainHandling RetainHandling = TMQTTRetainHandling::SEND_AT_SUBSCRIBE;
  bool operator==(const TMQTTSubscription&) const = default;
};

// The reason codes of MQTT 5. 0x00 is "Success", "Normal disconnection" in DISCONNECT and
// "Granted QoS 0" in SUBACK; values below 0x80 tell of success, the others of failure.
enum class TMQTTReasonCode : uint8_t {
  SUCCESS = 0x00,
  GRANTED_QOS_1 = 0x01,
  GRANTED_QOS_2 = 0x02,
  DISCONNECT_WITH_WILL_MESSAGE = 0x04,
  NO_MATCHING_SUBSCRIBERS = 0x10,
  NO_SUBSCRIPTION_EXISTED = 0x11,
  CONTINUE_AUTHENTICATION = 0x18,
  RE_AUTHENTICATE = 0x19,
  UNSPECIFIED_ERROR = 0x80,
  MALFORMED_PACKET = 0x81,
  PROTOCOL_ERROR = 0x82,
  IMPLEMENTATION_SPECIFIC_ERROR = 0x83,
  UNSUPPORTED_PROTOCOL_VERSION = 0x84,
  CLIENT_IDENTIFIER_NOT_VALID = 0x85,
  BAD_USER_NAME_OR_PASSWORD = 0x86,
  NOT_AUTHORIZED = 0x87,
  SERVER_UNAVAILABLE = 0x88,
  SERVER_BUSY = 0x89,
  BANNED = 0x8A,
  SERVER_SHUTTING_DOWN = 0x8B,
  BAD_AUTHENTICATION_METHOD = 0x8C,
  KEEP_ALIVE_TIMEOUT = 0x8D,
  SESSION_TAKEN_OVER = 0x8E,
  TOPIC_FILTER_INVALID = 0x8F,
  TOPIC_NAME_INVALID = 0x90,
  PACKET_IDENTIFIER_IN_USE = 0x91,
  PACKET_IDENTIFIER_NOT_FOUND = 0x92,
  RECEIVE_MAXIMUM_EXCEEDED = 0x93,
  TOPIC_ALIAS_INVALID = 0x94,
  PACKET_TOO_LARGE = 0x95,
  MESSAGE_RATE_TOO_HIGH = 0x96,
  QUOTA_EXCEEDED = 0x97,
  ADMINISTRATIVE_ACTION = 0x98,
  PAYLOAD_FORMAT_INVALID = 0x99,
  RETAIN_NOT_SUPPORTED = 0x9A,
  QOS_NOT_SUPPORTED = 0x9B,
  USE_ANOTHER_SERVER = 0x9C,
  SERVER_MOVED = 0x9D,
  SHARED_SUBSCRIPTIONS_NOT_SUPPORTED = 0x9E,
  CONNECTION_RATE_EXCEEDED = 0x9F,
  MAXIMUM_CONNECT_TIME = 0xA0,
  SUBSCRIPTION_IDENTIFIERS_NOT_SUPPORTED = 0xA1,
  WILDCARD_SUBSCRIPTIONS_NOT_SUPPORTED = 0xA2,
};

// The protocol's words for Code in a packet of type Packet, e.g. "Not authorized", "Normal
// disconnection" (0x00 in DISCONNECT). A code the packet may not carry still reads as its name
// elsewhere; a value that is no reason code reads as empty.
std::string_view ReasonCodeText(TMQTTReasonCode Code, TMQTTMessageType Packet);

// Whether the protocol lets a packet of type Packet carry Code (e.g. PUBACK 0x10, not 0x81).
bool CarriesReasonCode(TMQTTMessageType Packet, TMQTTReasonCode Code);

}  // namespace Tarvisk
