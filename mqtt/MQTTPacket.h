#pragma once

// The MQTT 3.1 and 3.1.1 packet codec: building the packets the client sends and decoding the
// fields of the packets it receives. Pure computation on byte arrays: no socket, thread or clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTOptions.h"
#include "MQTTTypes.h"

namespace Tarvisk {

using TUTF8Text = std::vector<uint8_t>;
using TRemainingLength = std::vector<uint8_t>;
using TByteView = std::span<const uint8_t>;

// The bytes of a received packet's data, which is held in a string.
inline TByteView BytesOf(std::string_view Data) {
  return {reinterpret_cast<const uint8_t*>(Data.data()), Data.size()};
}

// The largest remaining length that four length bytes can carry.
constexpr int32_t MaxRemainingLength = 268'435'455;
// The largest string a two-byte length prefix can describe.
constexpr size_t MaxEncodedStringLength = 65'535;

// The default will: "<ClientId> died" on "lwt".
inline constexpr std::string_view WillTopic = "lwt";
inline constexpr std::string_view WillSuffix = " died";

// A topic a broker takes in PUBLISH (and as a will's topic): not empty, no wildcard.
bool IsPublishTopic(std::string_view Topic);
// A filter a broker takes in SUBSCRIBE and UNSUBSCRIBE: not empty, '#' only as the whole last
// level, '+' only as a whole level.
bool IsTopicFilter(std::string_view Filter);

// ---- Encoding ----

uint8_t MakeFixedHeader(TMQTTMessageType MessageType, bool Dup, uint8_t QoS, bool Retain);
TUTF8Text EncodeString(std::string_view Text, bool WithLength);
TRemainingLength EncodeRemainingLength(int32_t Length);
// Protocol name and level, the connect flags, the keep-alive.
TBytes ConnectVariableHeader(TMQTTProtocol Protocol, uint8_t ConnectFlags, uint16_t KeepAlive);
// The two-byte identifier field: bits 8-15 of Id, then bits 0-7.
TBytes MessageIdBytes(int32_t Id);
void CopyBytes(TBytes& Destination, TByteView Source, int32_t Start);
void AppendBytes(TUTF8Text& Destination, TByteView Source);
TBytes AssemblePacket(uint8_t FixedHeader, TByteView Payload,
                      const TRemainingLength& RemainingLength, const TBytes& VariableHeader);

// Whole packets. A string longer than a length prefix can hold, or a packet longer than the
// largest remaining length, cannot be encoded: those builders return an empty array, which no
// caller can mistake for a packet.
// What keeps Options from making a CONNECT (e.g. "the will's topic is not a topic", "a password
// needs a user name"), or nothing. Never names a password's content.
std::optional<std::string> ConnectProblem(const TMQTTOptions& Options);
// The will CONNECT carries for the options, if any.
std::optional<TMQTTWill> WillOf(const TMQTTOptions& Options);
// CONNECT at the options' level, with their identifier, will, credentials and keep-alive; empty
// when ConnectProblem finds one. Every buffer it used for the password is overwritten before it
// is freed; the packet holds the password, and the caller overwrites it (Wipe.h) when done.
TBytes MakeConnectPacket(const TMQTTOptions& Options);
TBytes MakePublishPacket(std::string_view Topic, std::string_view Payload, bool Retain);
// At QoS 1 or 2 the identifier follows the topic.
TBytes MakePublishPacket(std::string_view Topic, std::string_view Payload, bool Retain, uint8_t QoS,
                         uint16_t MessageID);
// The size of that PUBLISH, or 0 when it cannot be made (a topic over 65,535 bytes, or more than
// the largest remaining length).
size_t PublishPacketSize(std::string_view Topic, size_t PayloadSize, uint8_t QoS);
// Appends that PUBLISH to Out, whose capacity it grows at most once: the payload copied once,
// straight into place. Only for a size that PublishPacketSize gives.
void AppendPublishPacket(TBytes& Out, std::string_view Topic, std::string_view Payload, bool Retain,
                         uint8_t QoS, uint16_t MessageID);
// Writes the identifier into a PUBLISH at QoS 1 or 2 built by MakePublishPacket.
void SetPublishMessageId(TBytes& PublishPacket, uint16_t MessageID);
// The same publication sent again: DUP set, everything else unchanged.
void MarkDuplicate(TBytes& PublishPacket);
// PUBACK, PUBREC, PUBREL or PUBCOMP for one identifier (PUBREL with its QoS 1 flag).
TBytes MakeAckPacket(TMQTTMessageType MessageType, uint16_t MessageID);
// Requests QoS 0 unless told otherwise.
TBytes MakeSubscribePacket(const TBytes& MessageIdField, std::string_view TopicFilter,
                           uint8_t QoS = 0);
TBytes MakeUnsubscribePacket(const TBytes& MessageIdField, std::string_view TopicFilter);
TBytes MakePingReqPacket();
TBytes MakeDisconnectPacket();

// ---- Decoding ----

// A big-endian 16-bit value from the first two bytes.
int32_t DecodeWord(TByteView Bytes);

// The remaining length being summed from its length bytes, least significant group first.
struct TLengthDecoder {
  int32_t Sum = 0;
  int32_t Multiplier = 1;
  int32_t Count = 0;
  enum TResult { MORE, DONE, TOO_LONG };
  // Adds one length byte. TOO_LONG once a fifth length byte arrives.
  TResult Add(uint8_t Byte);
};

struct TConnAckFields {
  int32_t ReturnCode = 0;
  // 3.1.1: the broker kept a session for this identifier. Always false in 3.1, where the byte is
  // reserved.
  bool SessionPresent = false;
  // Level 5: the CONNACK's properties; none when it carried none.
  std::shared_ptr<const TMQTTProperties> Properties{};
};
struct TPublishFields {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
  uint8_t QoS = 0;
  bool Dup = false;
  // At QoS 1 and 2 only; taken off the front of the payload.
  uint16_t MessageID = 0;
  // Level 5: none when the publication carried none (a Topic Alias is resolved, not kept).
  std::shared_ptr<const TMQTTProperties> Properties{};
  // Set by the client when the program acknowledges it (TMQTTReceipts); 0: none.
  uint64_t Receipt = 0;
};
// An acknowledgement as the receive thread read it (PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK,
// UNSUBACK): its identifier, its reason code (at level 5 the first; a SUBACK's return code below;
// 0 for the rest below level 5), and at level 5 its properties, none when it carried none.
struct TAckFields {
  TMQTTMessageType Type = TMQTTMessageType::Reserved0;
  uint16_t MessageID = 0;
  uint8_t Reason = 0;
  std::shared_ptr<const TMQTTProperties> Properties{};
};
struct TSubAckFields {
  int32_t MessageID = 0;
  int32_t GrantedQoS = 0;
};

// Each returns nothing when Data is too short for the packet's fields.
std::optional<TConnAckFields> DecodeConnAck(TByteView Data);
// Takes the packet's data: the payload is that very buffer, its front (the topic and, at QoS 1
// and 2, the identifier) removed in place, so that a payload is never copied, however large.
// Also nothing for QoS 3, which no broker may send.
std::optional<TPublishFields> DecodePublish(uint8_t FixedHeader, std::string Data);
std::optional<TSubAckFields> DecodeSubAck(TByteView Data);
// The identifier of UNSUBACK, PUBACK, PUBREC, PUBREL and PUBCOMP.
std::optional<int32_t> DecodeMessageId(TByteView Data);

}  // namespace Tarvisk
