#pragma once

// The packets of MQTT 3.1, 3.1.1 and 5 as structs, one for each packet type, and the codec that
// reads and writes them at one protocol level. The code that uses a packet reads its fields, never
// the level: a field the level lacks (a reason code, properties, subscription options but the QoS)
// is not written below level 5, and reads as its default. Pure computation on byte arrays: no
// socket, thread or clock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTOptions.h"
#include "MQTTProperties.h"
#include "MQTTPropertyCodec.h"

namespace Tarvisk {

// The protocol level a connection speaks; the value is the level byte of its CONNECT.
enum class TMQTTLevel : uint8_t { MQTT31 = 3, MQTT311 = 4, MQTT5 = 5 };

// The level that CONNECT announces for the options' protocol.
TMQTTLevel LevelOf(TMQTTProtocol Protocol);

// ---- The packets ----

// The will CONNECT carries: what the broker publishes for the client when its connection ends
// without DISCONNECT.
struct TMQTTConnectWill {
  std::string Topic;
  std::string Payload;
  uint8_t QoS = 0;
  bool Retain = false;
  TMQTTWillProperties Properties;
};

struct TMQTTConnect {
  std::string ClientId;
  // Clean Start at level 5, Clean Session below.
  bool CleanStart = true;
  uint16_t KeepAlive = DefaultKeepAliveSeconds;
  std::optional<TMQTTConnectWill> Will;
  std::optional<std::string> UserName;
  // Below level 5 only after a user name.
  std::optional<std::string> Password;
  TMQTTProperties Properties;
};

struct TMQTTConnAck {
  bool SessionPresent = false;
  // The answer at level 5's reckoning, whatever the level: a 3.1 or 3.1.1 return code (and the
  // two-byte CONNACK of a broker that does not speak level 5) read as the reason code of the same
  // meaning, e.g. 5 as NOT_AUTHORIZED.
  TMQTTReasonCode ReasonCode = TMQTTReasonCode::SUCCESS;
  // The code as the broker sent it, for the words of its own level (ConnAckMeaning).
  uint8_t ReturnCode = 0;
  TMQTTProperties Properties;
};

struct TMQTTPublish {
  // At level 5 empty when Properties.TopicAlias stands for the topic.
  std::string Topic;
  std::string Payload;
  uint8_t QoS = 0;
  bool Retain = false;
  bool Dup = false;
  // At QoS 1 and 2 only.
  uint16_t PacketId = 0;
  TMQTTProperties Properties;
  // Decoded: the property list was not empty, so Properties may hold some (most publications
  // carry none, and the receive path need not look).
  bool PropertiesRead = false;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP: one shape, four packet types.
template <TMQTTMessageType Type>
struct TMQTTPublicationAck {
  static constexpr TMQTTMessageType MessageType = Type;
  uint16_t PacketId = 0;
  TMQTTReasonCode ReasonCode = TMQTTReasonCode::SUCCESS;
  TMQTTProperties Properties;
};
using TMQTTPubAck = TMQTTPublicationAck<TMQTTMessageType::PUBACK>;
using TMQTTPubRec = TMQTTPublicationAck<TMQTTMessageType::PUBREC>;
using TMQTTPubRel = TMQTTPublicationAck<TMQTTMessageType::PUBREL>;
using TMQTTPubComp = TMQTTPublicationAck<TMQTTMessageType::PUBCOMP>;

struct TMQTTSubscribe {
  uint16_t PacketId = 0;
  std::vector<TMQTTSubscription> Subscriptions;
  TMQTTProperties Properties;
};

// One reason code for each filter, in SUBSCRIBE's order (below level 5, the return codes 0, 1, 2
// and 0x80, which mean the same).
struct TMQTTSubAck {
  uint16_t PacketId = 0;
  std::vector<TMQTTReasonCode> ReasonCodes;
  TMQTTProperties Properties;
};

struct TMQTTUnsubscribe {
  uint16_t PacketId = 0;
  std::vector<std::string> Filters;
  TMQTTProperties Properties;
};

// Level 5: one reason code for each filter, in UNSUBSCRIBE's order; below, none.
struct TMQTTUnsubAck {
  uint16_t PacketId = 0;
  std::vector<TMQTTReasonCode> ReasonCodes;
  TMQTTProperties Properties;
};

struct TMQTTPingReq {};
struct TMQTTPingResp {};

struct TMQTTDisconnect {
  TMQTTReasonCode ReasonCode = TMQTTReasonCode::SUCCESS;
  TMQTTProperties Properties;
};

// Level 5 only.
struct TMQTTAuth {
  TMQTTReasonCode ReasonCode = TMQTTReasonCode::SUCCESS;
  TMQTTProperties Properties;
};

// The CONNECT that the options make: their identifier, clean session, keep-alive, will
// (DEFAULT_WILL: "<ClientId> died" on "lwt"), credentials and level 5's properties (with
// CleanSession off and no Session Expiry Interval given, 0xFFFFFFFF; with AcknowledgeByProgram
// and no Receive Maximum given, the receive window). The password is copied: the caller
// overwrites the struct's (Wipe.h) when done.
TMQTTConnect ConnectOf(const TMQTTOptions& Options);

// What keeps the options' properties (CONNECT's and the will's) from a CONNECT at Level, or
// nothing: any property below level 5, one that CONNECT or a will cannot carry.
std::optional<std::string> ConnectPropertiesProblem(const TMQTTOptions& Options, TMQTTLevel Level);

// The Session Expiry Interval a CONNECT of these options asks for: 0 when it sends none.
uint32_t SessionExpiryOf(const TMQTTOptions& Options);

// ---- The codec ----

// Reads and writes the packets at one protocol level. A value: copy it to each thread that needs
// it; it holds nothing but the level.
//
// Encoding gives the packet's bytes, or empty bytes, which no caller can mistake for a packet,
// when Problem finds one or the packet is longer than the largest remaining length. A packet that
// holds a password is built in a buffer reserved once, so that no copy of it is left in a freed
// block; the caller overwrites the packet when done.
//
// Decoding takes the fixed header's first byte and the packet's data (what follows the remaining
// length). It never reads past the data, and refuses a packet it cannot take with the reason a
// DISCONNECT gives for it (MALFORMED_PACKET or PROTOCOL_ERROR): at level 5 every rule of the
// protocol that one packet shows (reserved flags, identifiers of 0, reason codes, properties).
// Below level 5 it takes what today's decoders take.
class TMQTTCodec {
 public:
  explicit TMQTTCodec(TMQTTLevel Level) : FLevel(Level) {}
  TMQTTLevel Level() const { return FLevel; }

  // What keeps the packet from being encoded at this level, or nothing: a string longer than its
  // length prefix, a QoS over 2, a password alone below level 5, no filter, properties
  // PropertiesProblem refuses, a reason code the packet may not carry, AUTH below level 5 or
  // without an Authentication Method. Topics and filters are the caller's to check (IsPublishTopic,
  // IsTopicFilter): at level 5 an empty topic stands for a Topic Alias.
  std::optional<std::string> Problem(const TMQTTConnect& Packet) const;
  std::optional<std::string> Problem(const TMQTTPublish& Packet) const;
  template <TMQTTMessageType Type>
  std::optional<std::string> Problem(const TMQTTPublicationAck<Type>& Packet) const;
  std::optional<std::string> Problem(const TMQTTSubscribe& Packet) const;
  std::optional<std::string> Problem(const TMQTTUnsubscribe& Packet) const;
  std::optional<std::string> Problem(const TMQTTPingReq& Packet) const;
  std::optional<std::string> Problem(const TMQTTDisconnect& Packet) const;
  std::optional<std::string> Problem(const TMQTTAuth& Packet) const;

  TBytes Encode(const TMQTTConnect& Packet) const;
  TBytes Encode(const TMQTTPublish& Packet) const;
  template <TMQTTMessageType Type>
  TBytes Encode(const TMQTTPublicationAck<Type>& Packet) const;
  TBytes Encode(const TMQTTSubscribe& Packet) const;
  TBytes Encode(const TMQTTUnsubscribe& Packet) const;
  TBytes Encode(const TMQTTPingReq& Packet) const;
  TBytes Encode(const TMQTTDisconnect& Packet) const;
  TBytes Encode(const TMQTTAuth& Packet) const;

  // A PUBLISH straight into a buffer, the payload copied once, as a program's publication goes
  // into the writer's: its size, 0 when Problem refuses it or it is too long; then the packet
  // appended to Out, whose capacity grows at most once. Only for a size PublishSize gives. The
  // identifier (SetPublishMessageId) and DUP (MarkDuplicate) can be set in the bytes afterwards.
  size_t PublishSize(std::string_view Topic, size_t PayloadSize, uint8_t QoS,
                     const TMQTTProperties& Properties) const;
  void AppendPublish(TBytes& Out, std::string_view Topic, std::string_view Payload, bool Retain,
                     uint8_t QoS, uint16_t PacketId, const TMQTTProperties& Properties) const;

  // The packets a client reads.
  TDecoded<TMQTTConnAck> DecodeConnAck(uint8_t FixedHeader, TByteView Data) const;
  // The payload is Data itself, its front removed in place, so that a payload is never copied.
  TDecoded<TMQTTPublish> DecodePublish(uint8_t FixedHeader, std::string Data) const;
  // The same into a packet the caller holds (fresh, as default-constructed), for the receive
  // path: no decoded value to move or free. What refuses it, or nothing.
  std::optional<TMQTTDecodeError> DecodePublishInto(uint8_t FixedHeader, std::string Data,
                                                    TMQTTPublish& Packet) const;
  TDecoded<TMQTTPubAck> DecodePubAck(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTPubRec> DecodePubRec(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTPubRel> DecodePubRel(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTPubComp> DecodePubComp(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTSubAck> DecodeSubAck(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTUnsubAck> DecodeUnsubAck(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTPingResp> DecodePingResp(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTDisconnect> DecodeDisconnect(uint8_t FixedHeader, TByteView Data) const;
  TDecoded<TMQTTAuth> DecodeAuth(uint8_t FixedHeader, TByteView Data) const;
  // A broker's side, for test brokers and tools: a CONNECT of another level (or protocol name) is
  // refused with UNSUPPORTED_PROTOCOL_VERSION.
  TDecoded<TMQTTConnect> DecodeConnect(uint8_t FixedHeader, TByteView Data) const;

 private:
  bool Level5() const { return FLevel == TMQTTLevel::MQTT5; }
  template <TMQTTMessageType Type>
  TDecoded<TMQTTPublicationAck<Type>> DecodeAck(uint8_t FixedHeader, TByteView Data) const;
  template <class TPacket>
  TBytes EncodeChecked(const TPacket& Packet) const;

  TMQTTLevel FLevel;
};

// ---- The packets the client writes, at its connection's level ----
//
// Below level 5 today's builders (MQTTPacket.h), so that those bytes never change; at level 5 the
// codec's layouts, without properties. PUBACK, PUBREC, PUBREL, PUBCOMP, PINGREQ and DISCONNECT
// need nothing of their own: today's bytes are level 5's shortest forms (success, no properties).
// A PUBLISH keeps its identifier right after the topic at every level, so SetPublishMessageId and
// MarkDuplicate work on either.

TBytes SubscribePacket(TMQTTLevel Level, uint16_t PacketId, std::string_view Filter, uint8_t QoS);
// With its options and properties, which below level 5 must be the QoS alone.
TBytes SubscribePacket(TMQTTLevel Level, uint16_t PacketId, const TMQTTSubscription& Subscription,
                       const TMQTTProperties& Properties);
TBytes UnsubscribePacket(TMQTTLevel Level, uint16_t PacketId, std::string_view Filter);
// PUBACK, PUBREC, PUBREL or PUBCOMP with a reason code: at level 5 the code (the short form for
// SUCCESS), below level 5 today's four bytes whatever the code.
TBytes PublicationAckPacket(TMQTTLevel Level, TMQTTMessageType Type, uint16_t PacketId,
                            TMQTTReasonCode Reason);

// An empty set of properties that lives for ever.
const TMQTTProperties& NoProperties();
// Properties only at level 5 (none: null); below, they are not written.
size_t PublishPacketSize(TMQTTLevel Level, std::string_view Topic, size_t PayloadSize, uint8_t QoS,
                         const TMQTTProperties* Properties = nullptr);
void AppendPublishPacket(TMQTTLevel Level, TBytes& Out, std::string_view Topic,
                         std::string_view Payload, bool Retain, uint8_t QoS, uint16_t PacketId,
                         const TMQTTProperties* Properties = nullptr);
TBytes MakePublishPacket(TMQTTLevel Level, std::string_view Topic, std::string_view Payload,
                         bool Retain, uint8_t QoS, uint16_t PacketId,
                         const TMQTTProperties* Properties = nullptr);

}  // namespace Tarvisk
