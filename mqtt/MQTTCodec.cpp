/*
 * Turns MQTT packets into bytes and back for the protocol level a codec holds in FLevel. On the
 * way out, Encode passes a packet to EncodeChecked, which asks the matching Problem overload for
 * an objection, runs WriteBody once to count and once to write, and gives an empty buffer on
 * refusal. On the way in, the Decode methods take the fixed header byte and the bytes after the
 * remaining length, and give a packet or a decode error. The free functions at the end choose
 * between this codec at level 5 and the simpler packet builders below it.
 */
#include "MQTTCodec.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "MQTTPacket.h"

namespace Tarvisk {

using enum TMQTTMessageType;

// The switch has no default, so a compiler can warn when an enumerator is added and not handled.
// The return after it serves a value outside the enumeration, which falls back to the lowest
// level.
TMQTTLevel LevelOf(TMQTTProtocol Protocol) {
  switch (Protocol) {
    case TMQTTProtocol::MQTT31:
      return TMQTTLevel::MQTT31;
    case TMQTTProtocol::MQTT311:
      return TMQTTLevel::MQTT311;
    case TMQTTProtocol::MQTT5:
      return TMQTTLevel::MQTT5;
  }
  return TMQTTLevel::MQTT31;
}

namespace {

// A session kept below level 5 lasts until the broker is told otherwise.
constexpr uint32_t NeverExpires = 0xFFFFFFFF;

}  // namespace

// Builds the packet without regard to the level. That works because WriteBody writes properties at
// level 5 only, so the session expiry and Receive Maximum filled in here never reach an older
// broker.
TMQTTConnect ConnectOf(const TMQTTOptions& Options) {
  TMQTTConnect Connect;
  Connect.ClientId = Options.ClientId;
  Connect.CleanStart = Options.CleanSession;
  Connect.KeepAlive = Options.KeepAlive;
  Connect.UserName = Options.UserName;
  Connect.Password = Options.Password;
  if (auto Will = WillOf(Options))
    Connect.Will = TMQTTConnectWill{std::move(Will->Topic), std::move(Will->Payload), 0,
                                    Will->Retain, Options.WillProperties};
  Connect.Properties = Options.ConnectProperties;
  // Absent means 0.
  auto& Expiry = Connect.Properties.SessionExpiryInterval;
  // This follows the copy of ConnectProperties, which would otherwise overwrite it. With
  // CleanSession and no interval given the result is 0 and the property is left out; without
  // CleanSession it is 0xFFFFFFFF and is sent.
  Expiry = SessionExpiryOf(Options);
  if (Expiry == 0u) Expiry.reset();
  // A Receive Maximum the user gave wins over the window. A window of 0 becomes 1, because MQTT 5
  // forbids a Receive Maximum of 0.
  if (Options.AcknowledgeByProgram && !Connect.Properties.ReceiveMaximum)
    Connect.Properties.ReceiveMaximum = std::max<uint16_t>(Options.ReceiveWindow, 1);
  return Connect;
}

// An interval given outright wins, even a 0 together with CleanSession off. Only when there is
// none does CleanSession decide.
uint32_t SessionExpiryOf(const TMQTTOptions& Options) {
  if (const auto& Given = Options.ConnectProperties.SessionExpiryInterval) return *Given;
  return Options.CleanSession ? 0 : NeverExpires;
}

// Looks at the options as the user gave them, not at the result of ConnectOf. The expiry that
// ConnectOf derives for a kept session therefore does not count as a property, and such a session
// stays possible below level 5.
std::optional<std::string> ConnectPropertiesProblem(const TMQTTOptions& Options, TMQTTLevel Level) {
  // Will properties count only when there is a will to carry them and they differ from the
  // defaults. Left over without a will, they are ignored and not reported.
  const bool WillProperties = WillOf(Options) && Options.WillProperties != TMQTTWillProperties{};
  if (Level != TMQTTLevel::MQTT5) {
    if (!Options.ConnectProperties.Empty() || WillProperties)
      return "properties need protocol level 5";
    return std::nullopt;
  }
  if (auto Problem = PropertiesProblem(Options.ConnectProperties, TMQTTMessageType::CONNECT))
    return Problem;
  if (WillProperties) return PropertiesProblem(Options.WillProperties);
  return std::nullopt;
}

namespace {

// Strings and binary fields go out behind a two-byte length, so a longer text has no encoding. The
// Problem overloads ask this before a text reaches Prefixed.
bool FitsPrefix(std::string_view Text) {
  return Text.size() <= MaxEncodedStringLength;
}

// The whole first byte of every fixed header but PUBLISH's: PUBREL, SUBSCRIBE and UNSUBSCRIBE
// have flags 0010, the others 0000.
uint8_t FixedHeaderOf(TMQTTMessageType Type) {
  const bool FlagOne = Type == PUBREL || Type == SUBSCRIBE || Type == UNSUBSCRIBE;
  // The QoS occupies bits 1 and 2 of the header, so passing 1 as the QoS yields the flags 0010.
  // PUBREL is type 6, which gives 0x62.
  return MakeFixedHeader(Type, false, FlagOne ? 1 : 0, false);
}

std::string Named(TMQTTMessageType Type, std::string_view Words) {
  return std::string(PacketName(Type)).append(Words);
}

// The encoding side's check of a reason code against the packet type. It names the code in
// hexadecimal; the decoding side makes the same test but reports a protocol error.
std::optional<std::string> ReasonProblem(TMQTTMessageType Type, TMQTTReasonCode Code) {
  if (CarriesReasonCode(Type, Code)) return std::nullopt;
  return Named(Type, " does not carry reason code " + HexCode(static_cast<uint8_t>(Code)));
}

bool NoProperties(const TMQTTProperties& Properties) {
  return Properties.Empty();
}

// ---- Layouts: everything after the remaining length ----

constexpr uint8_t UserNameFlag = 0x80;
constexpr uint8_t PasswordFlag = 0x40;
constexpr uint8_t WillRetainFlag = 0x20;
constexpr uint8_t WillFlag = 0x04;
constexpr uint8_t CleanStartFlag = 0x02;
constexpr unsigned WillQoSShift = 3;

// A persistent session with a user name and a retained will at QoS 1 gives 0x80 | 0x20 | 0x08 |
// 0x04 = 0xAC. The QoS must be at most 2, which Problem ensures: a 4 shifted by three would land
// on the will's retain flag.
uint8_t ConnectFlags(const TMQTTConnect& Packet) {
  unsigned Flags = Packet.CleanStart ? CleanStartFlag : 0u;
  if (Packet.Will)
    Flags |= WillFlag | (Packet.Will->Retain ? WillRetainFlag : 0u) |
             static_cast<unsigned>(Packet.Will->QoS) << WillQoSShift;
  if (Packet.UserName) Flags |= UserNameFlag;
  if (Packet.Password) Flags |= PasswordFlag;
  return static_cast<uint8_t>(Flags);
}

// The order of the fields is fixed by the protocol, and DecodeConnect reads them in the same
// order. The optional fields carry no mark of their own; the reader knows of them only from the
// flags byte, so the conditions here must agree with ConnectFlags.
void WriteBody(TWireWriter& Writer, const TMQTTConnect& Packet, TMQTTLevel Level) {
  const bool Level5 = Level == TMQTTLevel::MQTT5;
  Writer.Prefixed(Level == TMQTTLevel::MQTT31 ? "MQIsdp" : "MQTT");
  Writer.Byte(static_cast<uint8_t>(Level));
  Writer.Byte(ConnectFlags(Packet));
  Writer.Word(Packet.KeepAlive);
  if (Level5) WriteProperties(Writer, Packet.Properties);
  Writer.Prefixed(Packet.ClientId);
  if (const auto& Will = Packet.Will) {
    // The will's own properties stand directly before its topic, separate from those of the
    // connection written above.
    if (Level5) WriteProperties(Writer, Will->Properties);
    Writer.Prefixed(Will->Topic);
    Writer.Prefixed(Will->Payload);
  }
  if (Packet.UserName) Writer.Prefixed(*Packet.UserName);
  // The password is the last field: once it is in, the buffer is full.
  if (Packet.Password) Writer.Prefixed(*Packet.Password);
}

// A PUBLISH up to its payload.
void WritePublishHead(TWireWriter& Writer, std::string_view Topic, uint8_t QoS, uint16_t PacketId,
                      const TMQTTProperties& Properties, TMQTTLevel Level) {
  // PublishSize and AppendPublish count with this same function before anything is written, so a
  // field added here is included in the remaining length without further change.
  Writer.Prefixed(Topic);
  // At QoS 0 there is no acknowledgement to match and the field is absent altogether, so a
  // PacketId passed in is ignored.
  if (QoS > 0) Writer.Word(PacketId);
  if (Level == TMQTTLevel::MQTT5) WriteProperties(Writer, Properties);
}

void WriteBody(TWireWriter& Writer, const TMQTTPublish& Packet, TMQTTLevel Level) {
  WritePublishHead(Writer, Packet.Topic, Packet.QoS, Packet.PacketId, Packet.Properties, Level);
  // The payload has no length of its own. It runs to the end of the packet, so nothing may be
  // written after it.
  Writer.Raw(BytesOf(Packet.Payload));
}

// The end of the acknowledgements, DISCONNECT and AUTH at level 5, in its shortest form: nothing
// for success without properties, the reason code alone without properties.
void WriteReasonAndProperties(TWireWriter& Writer, TMQTTReasonCode Reason,
                              const TMQTTProperties& Properties) {
  // Properties come after the reason code, so a success that has properties must still write its 0
  // byte. For a PUBACK, success alone leaves a remaining length of 2, and a bare failure code
  // makes it 3.
  const bool Bare = NoProperties(Properties);
  if (Bare && Reason == TMQTTReasonCode::SUCCESS) return;
  Writer.Byte(static_cast<uint8_t>(Reason));
  if (!Bare) WriteProperties(Writer, Properties);
}

// One layout serves PUBACK, PUBREC, PUBREL and PUBCOMP. Below level 5 it is the packet identifier
// alone, and the reason code and properties are not sent.
template <TMQTTMessageType Type>
void WriteBody(TWireWriter& Writer, const TMQTTPublicationAck<Type>& Packet, TMQTTLevel Level) {
  Writer.Word(Packet.PacketId);
  if (Level == TMQTTLevel::MQTT5)
    WriteReasonAndProperties(Writer, Packet.ReasonCode, Packet.Properties);
}

constexpr unsigned NoLocalBit = 0x04;
constexpr unsigned RetainAsPublishedBit = 0x08;
constexpr unsigned RetainHandlingShift = 4;

// QoS 1 with No Local and retain handling 2 gives 0x01 | 0x04 | 0x20 = 0x25 at level 5. Below it
// the upper bits are reserved, so the byte is the QoS alone and the other options have no effect.
uint8_t SubscriptionOptions(const TMQTTSubscription& Subscription, TMQTTLevel Level) {
  unsigned Options = Subscription.MaximumQoS;
  if (Level == TMQTTLevel::MQTT5)
    Options |= (Subscription.NoLocal ? NoLocalBit : 0u) |
               (Subscription.RetainAsPublished ? RetainAsPublishedBit : 0u) |
               static_cast<unsigned>(Subscription.RetainHandling) << RetainHandlingShift;
  return static_cast<uint8_t>(Options);
}

void WriteBody(TWireWriter& Writer, const TMQTTSubscribe& Packet, TMQTTLevel Level) {
  Writer.Word(Packet.PacketId);
  if (Level == TMQTTLevel::MQTT5) WriteProperties(Writer, Packet.Properties);
  // Each filter is followed at once by its options byte. The broker answers with one code for each
  // filter in this order, so the order of Subscriptions is what ties the SUBACK to them.
  for (const TMQTTSubscription& Subscription : Packet.Subscriptions) {
    Writer.Prefixed(Subscription.Filter);
    Writer.Byte(SubscriptionOptions(Subscription, Level));
  }
}

void WriteBody(TWireWriter& Writer, const TMQTTUnsubscribe& Packet, TMQTTLevel Level) {
  Writer.Word(Packet.PacketId);
  if (Level == TMQTTLevel::MQTT5) WriteProperties(Writer, Packet.Properties);
  for (const std::string& Filter : Packet.Filters) Writer.Prefixed(Filter);
}

// PINGREQ has nothing after its remaining length of 0. The empty overload lets EncodeChecked treat
// it like the others, and the packet comes out as two bytes.
void WriteBody(TWireWriter&, const TMQTTPingReq&, TMQTTLevel) {}

void WriteBody(TWireWriter& Writer, const TMQTTDisconnect& Packet, TMQTTLevel Level) {
  if (Level == TMQTTLevel::MQTT5)
    WriteReasonAndProperties(Writer, Packet.ReasonCode, Packet.Properties);
}

// The level is not looked at because Problem refuses AUTH below level 5 before the writer is
// reached.
void WriteBody(TWireWriter& Writer, const TMQTTAuth& Packet, TMQTTLevel) {
  WriteReasonAndProperties(Writer, Packet.ReasonCode, Packet.Properties);
}

uint8_t FixedHeaderOf(const TMQTTConnect&) {
  return FixedHeaderOf(CONNECT);
}
// PUBLISH is the one packet whose header flags come from its fields. These overloads let
// EncodeChecked obtain the first byte from the packet's type without a switch.
uint8_t FixedHeaderOf(const TMQTTPublish& Packet) {
  return MakeFixedHeader(PUBLISH, Packet.Dup, Packet.QoS, Packet.Retain);
}
template <TMQTTMessageType Type>
uint8_t FixedHeaderOf(const TMQTTPublicationAck<Type>&) {
  return FixedHeaderOf(Type);
}
uint8_t FixedHeaderOf(const TMQTTSubscribe&) {
  return FixedHeaderOf(SUBSCRIBE);
}
uint8_t FixedHeaderOf(const TMQTTUnsubscribe&) {
  return FixedHeaderOf(UNSUBSCRIBE);
}
uint8_t FixedHeaderOf(const TMQTTPingReq&) {
  return FixedHeaderOf(PINGREQ);
}
uint8_t FixedHeaderOf(const TMQTTDisconnect&) {
  return FixedHeaderOf(DISCONNECT);
}
uint8_t FixedHeaderOf(const TMQTTAuth&) {
  return FixedHeaderOf(AuthMessageType);
}

// Holds the rules that do not depend on DUP or the payload, so that Problem and PublishSize accept
// the same publications. Below level 5 the properties are not examined, as they are not written.
std::optional<std::string> PublishProblem(std::string_view Topic, uint8_t QoS,
                                          const TMQTTProperties& Properties, TMQTTLevel Level) {
  if (!FitsPrefix(Topic)) return "the topic is too long";
  if (QoS > 2) return "the QoS is over 2";
  if (Level != TMQTTLevel::MQTT5) return std::nullopt;
  // A broker sets them, one for each subscription a publication matched.
  if (!Properties.SubscriptionIdentifiers.empty())
    return "a client's PUBLISH carries no Subscription Identifier";
  return PropertiesProblem(Properties, PUBLISH);
}

}  // namespace

// ---- Encoding ----

std::optional<std::string> TMQTTCodec::Problem(const TMQTTConnect& Packet) const {
  if (!FitsPrefix(Packet.ClientId)) return "the client identifier is too long";
  if (Packet.UserName && !FitsPrefix(*Packet.UserName)) return "the user name is too long";
  // Level 5 allows a password alone; below, it would be dropped unsaid.
  if (Packet.Password && !Packet.UserName && !Level5()) return "a password needs a user name";
  if (Packet.Password && !FitsPrefix(*Packet.Password)) return "the password is too long";
  if (const auto& Will = Packet.Will) {
    if (!FitsPrefix(Will->Topic) || !FitsPrefix(Will->Payload)) return "the will is too long";
    if (Will->QoS > 2) return "the will's QoS is over 2";
    if (Level5())
      if (auto Problem = PropertiesProblem(Will->Properties)) return Problem;
  }
  return Level5() ? PropertiesProblem(Packet.Properties, CONNECT) : std::nullopt;
}

std::optional<std::string> TMQTTCodec::Problem(const TMQTTPublish& Packet) const {
  // DUP marks a repeated delivery, and a publication at QoS 0 is never repeated. AppendPublish
  // needs no such test because it writes DUP as false.
  if (Packet.Dup && Packet.QoS == 0) return "DUP at QoS 0";
  return PublishProblem(Packet.Topic, Packet.QoS, Packet.Properties, FLevel);
}

// Below level 5 there is nothing to object to, since the packet goes out as its identifier alone
// whatever its reason code and properties hold.
template <TMQTTMessageType Type>
std::optional<std::string> TMQTTCodec::Problem(const TMQTTPublicationAck<Type>& Packet) const {
  if (!Level5()) return std::nullopt;
  if (auto Problem = ReasonProblem(Type, Packet.ReasonCode)) return Problem;
  return PropertiesProblem(Packet.Properties, Type);
}

std::optional<std::string> TMQTTCodec::Problem(const TMQTTSubscribe& Packet) const {
  if (Packet.Subscriptions.empty()) return "SUBSCRIBE needs a filter";
  for (const TMQTTSubscription& Subscription : Packet.Subscriptions) {
    if (!FitsPrefix(Subscription.Filter)) return "a filter is too long";
    if (Subscription.MaximumQoS > 2) return "a subscription's QoS is over 2";
    // The enumeration's last value is 2, and the field has two bits. A number cast to the type
    // could be larger and spill into the reserved bits of the options byte.
    if (Subscription.RetainHandling > TMQTTRetainHandling::DO_NOT_SEND)
      return "a subscription's retain handling is over 2";
    // MQTT 5 makes this combination a protocol error. Below level 5 the No Local bit is not
    // written, so the filter is let through there.
    if (Level5() && Subscription.NoLocal && Subscription.Filter.starts_with("$share/"))
      return "No Local on a shared subscription";
  }
  return Level5() ? PropertiesProblem(Packet.Properties, SUBSCRIBE) : std::nullopt;
}

std::optional<std::string> TMQTTCodec::Problem(const TMQTTUnsubscribe& Packet) const {
  if (Packet.Filters.empty()) return "UNSUBSCRIBE needs a filter";
  if (!std::all_of(Packet.Filters.begin(), Packet.Filters.end(), FitsPrefix))
    return "a filter is too long";
  return Level5() ? PropertiesProblem(Packet.Properties, UNSUBSCRIBE) : std::nullopt;
}

std::optional<std::string> TMQTTCodec::Problem(const TMQTTPingReq&) const {
  return std::nullopt;
}

std::optional<std::string> TMQTTCodec::Problem(const TMQTTDisconnect& Packet) const {
  if (!Level5()) return std::nullopt;
  if (auto Problem = ReasonProblem(DISCONNECT, Packet.ReasonCode)) return Problem;
  return PropertiesProblem(Packet.Properties, DISCONNECT);
}

std::optional<std::string> TMQTTCodec::Problem(const TMQTTAuth& Packet) const {
  if (!Level5()) return "AUTH needs level 5";
  // The method is mandatory in AUTH, so it is tested here separately; DecodeAuth demands it from
  // the peer as well.
  if (!Packet.Properties.AuthenticationMethod) return "AUTH needs an Authentication Method";
  if (auto Problem = ReasonProblem(AuthMessageType, Packet.ReasonCode)) return Problem;
  return PropertiesProblem(Packet.Properties, AuthMessageType);
}

// An empty result means the packet was refused, and cannot be mistaken for a packet, since even
// PINGREQ takes two bytes. To learn the reason, call Problem with the same packet.
template <class TPacket>
TBytes TMQTTCodec::EncodeChecked(const TPacket& Packet) const {
  if (Problem(Packet)) return {};
  // A writer without a buffer only counts. The remaining length comes before the body and itself
  // takes a varying number of bytes, so the body's size must be known first.
  TWireWriter Counter;
  WriteBody(Counter, Packet, FLevel);
  const size_t Remaining = Counter.Size();
  if (Remaining > static_cast<size_t>(MaxRemainingLength)) return {};
  TBytes Out;
  // At level 3.1.1, a QoS 0 PUBLISH of "hi" to "a/b" has a body of 2 + 3 + 2 = 7 bytes. With one
  // byte of header and one of length, 9 are reserved, and the buffer need not grow while the
  // fields go in.
  Out.reserve(1 + VarIntSize(Remaining) + Remaining);
  TWireWriter Writer(Out);
  Writer.Byte(FixedHeaderOf(Packet));
  Writer.VarInt(Remaining);
  WriteBody(Writer, Packet, FLevel);
  // Fails if the counting and the writing pass differ, as they would if a WriteBody gave different
  // output on its second run. The length already written would then be wrong.
  assert(Out.size() == 1 + VarIntSize(Remaining) + Remaining);
  return Out;
}

TBytes TMQTTCodec::Encode(const TMQTTConnect& Packet) const {
  return EncodeChecked(Packet);
}
TBytes TMQTTCodec::Encode(const TMQTTPublish& Packet) const {
  return EncodeChecked(Packet);
}
template <TMQTTMessageType Type>
TBytes TMQTTCodec::Encode(const TMQTTPublicationAck<Type>& Packet) const {
  return EncodeChecked(Packet);
}
TBytes TMQTTCodec::Encode(const TMQTTSubscribe& Packet) const {
  return EncodeChecked(Packet);
}
TBytes TMQTTCodec::Encode(const TMQTTUnsubscribe& Packet) const {
  return EncodeChecked(Packet);
}
TBytes TMQTTCodec::Encode(const TMQTTPingReq& Packet) const {
  return EncodeChecked(Packet);
}
TBytes TMQTTCodec::Encode(const TMQTTDisconnect& Packet) const {
  return EncodeChecked(Packet);
}
TBytes TMQTTCodec::Encode(const TMQTTAuth& Packet) const {
  return EncodeChecked(Packet);
}

// The template bodies are in this source file, so other sources can link only to the instances
// named here. A new acknowledgement type needs a line for Problem and one for Encode.
template std::optional<std::string> TMQTTCodec::Problem(const TMQTTPubAck&) const;
template std::optional<std::string> TMQTTCodec::Problem(const TMQTTPubRec&) const;
template std::optional<std::string> TMQTTCodec::Problem(const TMQTTPubRel&) const;
template std::optional<std::string> TMQTTCodec::Problem(const TMQTTPubComp&) const;
template TBytes TMQTTCodec::Encode(const TMQTTPubAck&) const;
template TBytes TMQTTCodec::Encode(const TMQTTPubRec&) const;
template TBytes TMQTTCodec::Encode(const TMQTTPubRel&) const;
template TBytes TMQTTCodec::Encode(const TMQTTPubComp&) const;

// Gives the size of the whole packet, or 0 if it cannot be encoded. A real packet is never that
// small, so 0 is free to mean refusal.
size_t TMQTTCodec::PublishSize(std::string_view Topic, size_t PayloadSize, uint8_t QoS,
                               const TMQTTProperties& Properties) const {
  if (PublishProblem(Topic, QoS, Properties, FLevel)) return 0;
  TWireWriter Head;
  // The identifier's value does not affect the size, so 0 stands in for it; its two bytes are
  // counted when QoS is above 0.
  WritePublishHead(Head, Topic, QoS, 0, Properties, FLevel);
  const auto Max = static_cast<size_t>(MaxRemainingLength);
  // Subtracting from the limit, after the head is known to fit, avoids adding a huge PayloadSize
  // to the head's size, which could wrap round to a small number and pass.
  if (Head.Size() > Max || PayloadSize > Max - Head.Size()) return 0;
  const size_t Remaining = Head.Size() + PayloadSize;
  return 1 + VarIntSize(Remaining) + Remaining;
}

// Adds a packet behind whatever Out already holds. The caller must have had a nonzero PublishSize
// for the same arguments, since nothing is reported here and the assertion vanishes with NDEBUG.
// Topic and Payload must not point into Out, because growing it would leave them dangling.
void TMQTTCodec::AppendPublish(TBytes& Out, std::string_view Topic, std::string_view Payload,
                               bool Retain, uint8_t QoS, uint16_t PacketId,
                               const TMQTTProperties& Properties) const {
  assert(PublishSize(Topic, Payload.size(), QoS, Properties) != 0);
  TWireWriter Head;
  WritePublishHead(Head, Topic, QoS, PacketId, Properties, FLevel);
  const size_t Remaining = Head.Size() + Payload.size();
  // Doubling, so that a buffer that gathers many packets grows as a vector does on its own.
  const size_t Needed = Out.size() + 1 + VarIntSize(Remaining) + Remaining;
  // With 990 bytes held in a capacity of 1000, a packet of 20 needs 1010, and 2000 are reserved.
  // Reserving just 1010 could force a reallocation, with a copy of the whole buffer, for every
  // packet added.
  if (Needed > Out.capacity()) Out.reserve(std::max(Needed, 2 * Out.capacity()));
  TWireWriter Writer(Out);
  Writer.Byte(MakeFixedHeader(PUBLISH, false, QoS, Retain));
  Writer.VarInt(Remaining);
  WritePublishHead(Writer, Topic, QoS, PacketId, Properties, FLevel);
  Writer.Raw(BytesOf(Payload));
}

// ---- Decoding ----

namespace {

TMQTTDecodeError CutShort(TMQTTMessageType Type) {
  return Malformed(Named(Type, " is cut short"));
}

// The level-5 reason code of a 3.1 or 3.1.1 CONNACK return code of the same meaning.
TMQTTReasonCode ReasonOfReturnCode(uint8_t ReturnCode) {
  using enum TMQTTReasonCode;
  // The return code is the index, so the order of the entries matters: 0 is success and 5 is
  // NOT_AUTHORIZED. A code past the end, such as 6, becomes UNSPECIFIED_ERROR.
  static constexpr TMQTTReasonCode Reasons[] = {SUCCESS,
                                                UNSUPPORTED_PROTOCOL_VERSION,
                                                CLIENT_IDENTIFIER_NOT_VALID,
                                                SERVER_UNAVAILABLE,
                                                BAD_USER_NAME_OR_PASSWORD,
                                                NOT_AUTHORIZED};
  return ReturnCode < std::size(Reasons) ? Reasons[ReturnCode] : UNSPECIFIED_ERROR;
}

std::string TextOf(TByteView Bytes) {
  return {Bytes.begin(), Bytes.end()};
}

// At level 5, the fixed flags of every packet but PUBLISH.
std::optional<TMQTTDecodeError> HeaderError(TMQTTMessageType Type, uint8_t FixedHeader) {
  // The caller must already have chosen the decoder by the upper four bits. What is left to
  // compare is the lower four, so a PUBREL must arrive as exactly 0x62.
  assert(static_cast<TMQTTMessageType>(FixedHeader >> 4) == Type);
  if (FixedHeader != FixedHeaderOf(Type)) return Malformed(Named(Type, " with reserved flags set"));
  return std::nullopt;
}

// An identifier of 0 is a protocol error at level 5 only; below it the value is handed on as
// received.
TDecoded<uint16_t> ReadPacketId(TWireReader& Reader, TMQTTMessageType Type, bool Level5) {
  const auto Id = Reader.Word();
  if (!Id) return CutShort(Type);
  if (Level5 && *Id == 0) return ProtocolError(Named(Type, " with packet identifier 0"));
  return *Id;
}

// The reason code and properties that end the acknowledgements, DISCONNECT and AUTH at level 5,
// either left out for success without properties, or the properties left out.
std::optional<TMQTTDecodeError> ReadReasonAndProperties(TWireReader& Reader, TMQTTMessageType Type,
                                                        TMQTTReasonCode& Reason,
                                                        TMQTTProperties& Properties) {
  // With no byte left, Reason and Properties keep the values the caller's packet started with. On
  // an error they may be partly filled, and the callers then return the error and drop the packet.
  const auto Code = Reader.Byte();
  if (!Code) return std::nullopt;
  Reason = static_cast<TMQTTReasonCode>(*Code);
  if (!CarriesReasonCode(Type, Reason))
    return ProtocolError(Named(Type, " with reason code " + HexCode(*Code)));
  if (Reader.Left() == 0) return std::nullopt;
  auto Read = ReadProperties(Reader, Type);
  if (!Read) return Read.Error();
  Properties = std::move(*Read);
  // The properties have their own length, so bytes can remain after them. These packets have no
  // payload at level 5, and the remainder makes the packet malformed.
  if (Reader.Left() != 0) return Malformed(Named(Type, " goes on after its properties"));
  return std::nullopt;
}

// Reason codes to the end of the packet, one for each filter.
TDecoded<std::vector<TMQTTReasonCode>> ReadReasonCodes(TWireReader& Reader, TMQTTMessageType Type,
                                                       bool Level5) {
  std::vector<TMQTTReasonCode> Codes;
  // A reason code takes one byte, so what is left in the packet is exactly the number of codes.
  Codes.reserve(Reader.Left());
  while (const auto Code = Reader.Byte()) {
    Codes.push_back(static_cast<TMQTTReasonCode>(*Code));
    if (Level5 && !CarriesReasonCode(Type, Codes.back()))
      return ProtocolError(Named(Type, " with reason code " + HexCode(*Code)));
  }
  // Below level 5 neither the values nor an empty list is refused here, and the codes are handed
  // on as received.
  if (Level5 && Codes.empty()) return ProtocolError(Named(Type, " without a reason code"));
  return Codes;
}

// A UTF-8 string field; at level 5 it must be well-formed.
TDecoded<std::string> ReadText(TWireReader& Reader, TMQTTMessageType Type, bool Level5) {
  const auto Text = Reader.Prefixed();
  if (!Text) return CutShort(Type);
  if (Level5 && !IsMQTTText(*Text)) return Malformed(Named(Type, " with text that is no UTF-8"));
  return TextOf(*Text);
}

}  // namespace

TDecoded<TMQTTConnAck> TMQTTCodec::DecodeConnAck(uint8_t FixedHeader, TByteView Data) const {
  TMQTTConnAck Packet;
  if (!Level5()) {
    // The size test comes before Data is indexed. A third byte is tolerated and not looked at; the
    // flags and the return code are the first two.
    if (Data.size() != 2 && Data.size() != 3) return Malformed("CONNACK of another length");
    Packet.SessionPresent = (Data[0] & 0x01) != 0;
    Packet.ReturnCode = Data[1];
    Packet.ReasonCode = ReasonOfReturnCode(Data[1]);
    return Packet;
  }
  if (auto Error = HeaderError(CONNACK, FixedHeader)) return *std::move(Error);
  TWireReader Reader(Data);
  const auto Flags = Reader.Byte();
  const auto Code = Reader.Byte();
  if (!Flags || !Code) return CutShort(CONNACK);
  if ((*Flags & 0xFE) != 0) return Malformed("CONNACK with reserved acknowledge flags set");
  Packet.SessionPresent = (*Flags & 0x01) != 0;
  // ReturnCode keeps the byte as it arrived, while ReasonCode may be a translation of it. The two
  // differ for an old-style refusal: 1 becomes UNSUPPORTED_PROTOCOL_VERSION.
  Packet.ReturnCode = *Code;
  if (Reader.Left() == 0) {
    // The two bytes of a broker that does not speak level 5, e.g. 0x01 for its "unacceptable
    // protocol version".
    Packet.ReasonCode =
        *Code <= 5 ? ReasonOfReturnCode(*Code) : static_cast<TMQTTReasonCode>(*Code);
  } else {
    Packet.ReasonCode = static_cast<TMQTTReasonCode>(*Code);
    auto Properties = ReadProperties(Reader, CONNACK);
    if (!Properties) return Properties.Error();
    Packet.Properties = std::move(*Properties);
    if (Reader.Left() != 0) return Malformed("CONNACK goes on after its properties");
  }
  // Tests both branches above. A two-byte answer with 0x84 is taken as a level 5 code, whereas one
  // with 0x07 is neither an old return code nor a valid reason and ends here.
  if (!CarriesReasonCode(CONNACK, Packet.ReasonCode))
    return ProtocolError("CONNACK with reason code " + HexCode(*Code));
  if (Packet.SessionPresent && Packet.ReasonCode != TMQTTReasonCode::SUCCESS)
    return ProtocolError("CONNACK with a session present and a refusal");
  return Packet;
}

// Takes Data by value so that a caller can move the packet in, and its storage can go on to become
// the payload.
TDecoded<TMQTTPublish> TMQTTCodec::DecodePublish(uint8_t FixedHeader, std::string Data) const {
  TMQTTPublish Packet;
  if (auto Error = DecodePublishInto(FixedHeader, std::move(Data), Packet))
    return *std::move(Error);
  return Packet;
}

// Fills Packet field by field and may leave it half filled on an error. At QoS 0 PacketId is not
// touched, nor are Properties and PropertiesRead when the list is empty, so a caller that reuses a
// Packet must reset them first.
std::optional<TMQTTDecodeError> TMQTTCodec::DecodePublishInto(uint8_t FixedHeader, std::string Data,
                                                              TMQTTPublish& Packet) const {
  // For a first byte of 0x3B the lower bits are 1011: DUP set, QoS 1 and RETAIN set.
  Packet.QoS = static_cast<uint8_t>((FixedHeader >> 1) & 0x03);
  Packet.Retain = (FixedHeader & 0x01) != 0;
  Packet.Dup = (FixedHeader & 0x08) != 0;
  if (Packet.QoS == 3) return Malformed("PUBLISH at QoS 3");
  TWireReader Reader(BytesOf(Data));
  const auto Topic = Reader.Prefixed();
  if (!Topic) return CutShort(PUBLISH);
  if (Level5() && !IsMQTTText(*Topic)) return Malformed("PUBLISH with text that is no UTF-8");
  // Topic is a view into Data, so it must be copied before the head is erased from Data below.
  Packet.Topic.assign(reinterpret_cast<const char*>(Topic->data()), Topic->size());
  if (Packet.QoS > 0) {
    const auto Id = ReadPacketId(Reader, PUBLISH, Level5());
    if (!Id) return Id.Error();
    Packet.PacketId = *Id;
  }
  // Most publications carry no property: an empty list costs a byte and nothing more.
  if (Level5() && !Reader.Skip(0)) {
    auto Properties = ReadProperties(Reader, PUBLISH);
    if (!Properties) return Properties.Error();
    Packet.Properties = std::move(*Properties);
    // Tells a packet that had a property list to read from one whose list was empty or absent.
    Packet.PropertiesRead = true;
  }
  if (Level5() && Packet.Topic.empty() && !Packet.Properties.TopicAlias)
    return ProtocolError("PUBLISH without a topic or a Topic Alias");
  // Offset is the length of the head: 5 for the topic "a/b" at QoS 0 below level 5. Erasing it
  // moves the payload to the front of the same storage, which is then handed over without a second
  // buffer. Reader must not be used afterwards.
  Data.erase(0, Reader.Offset());
  Packet.Payload = std::move(Data);
  return std::nullopt;
}

// Shared by the acknowledgements that have the same layout; Type also selects the expected header
// flags, the valid reason codes and the names in the messages. Below level 5 only the identifier
// is read.
template <TMQTTMessageType Type>
TDecoded<TMQTTPublicationAck<Type>> TMQTTCodec::DecodeAck(uint8_t FixedHeader,
                                                          TByteView Data) const {
  if (Level5())
    if (auto Error = HeaderError(Type, FixedHeader)) return *std::move(Error);
  TWireReader Reader(Data);
  const auto Id = ReadPacketId(Reader, Type, Level5());
  if (!Id) return Id.Error();
  TMQTTPublicationAck<Type> Packet;
  Packet.PacketId = *Id;
  if (Level5())
    if (auto Error = ReadReasonAndProperties(Reader, Type, Packet.ReasonCode, Packet.Properties))
      return *std::move(Error);
  return Packet;
}

TDecoded<TMQTTPubAck> TMQTTCodec::DecodePubAck(uint8_t FixedHeader, TByteView Data) const {
  return DecodeAck<PUBACK>(FixedHeader, Data);
}
TDecoded<TMQTTPubRec> TMQTTCodec::DecodePubRec(uint8_t FixedHeader, TByteView Data) const {
  return DecodeAck<PUBREC>(FixedHeader, Data);
}
TDecoded<TMQTTPubRel> TMQTTCodec::DecodePubRel(uint8_t FixedHeader, TByteView Data) const {
  return DecodeAck<PUBREL>(FixedHeader, Data);
}
TDecoded<TMQTTPubComp> TMQTTCodec::DecodePubComp(uint8_t FixedHeader, TByteView Data) const {
  return DecodeAck<PUBCOMP>(FixedHeader, Data);
}

TDecoded<TMQTTSubAck> TMQTTCodec::DecodeSubAck(uint8_t FixedHeader, TByteView Data) const {
  if (Level5())
    if (auto Error = HeaderError(SUBACK, FixedHeader)) return *std::move(Error);
  TWireReader Reader(Data);
  const auto Id = ReadPacketId(Reader, SUBACK, Level5());
  if (!Id) return Id.Error();
  TMQTTSubAck Packet;
  Packet.PacketId = *Id;
  // The properties stand between the identifier and the codes. They must be consumed first, or
  // ReadReasonCodes would take their bytes for reason codes.
  if (Level5()) {
    auto Properties = ReadProperties(Reader, SUBACK);
    if (!Properties) return Properties.Error();
    Packet.Properties = std::move(*Properties);
  }
  auto Codes = ReadReasonCodes(Reader, SUBACK, Level5());
  if (!Codes) return Codes.Error();
  Packet.ReasonCodes = std::move(*Codes);
  return Packet;
}

TDecoded<TMQTTUnsubAck> TMQTTCodec::DecodeUnsubAck(uint8_t FixedHeader, TByteView Data) const {
  if (Level5())
    if (auto Error = HeaderError(UNSUBACK, FixedHeader)) return *std::move(Error);
  TWireReader Reader(Data);
  const auto Id = ReadPacketId(Reader, UNSUBACK, Level5());
  if (!Id) return Id.Error();
  TMQTTUnsubAck Packet;
  Packet.PacketId = *Id;
  // Below level 5 UNSUBACK confirms by its identifier alone, so ReasonCodes stays empty. A caller
  // cannot expect one entry for each filter there.
  if (!Level5()) return Packet;
  auto Properties = ReadProperties(Reader, UNSUBACK);
  if (!Properties) return Properties.Error();
  Packet.Properties = std::move(*Properties);
  auto Codes = ReadReasonCodes(Reader, UNSUBACK, true);
  if (!Codes) return Codes.Error();
  Packet.ReasonCodes = std::move(*Codes);
  return Packet;
}

TDecoded<TMQTTPingResp> TMQTTCodec::DecodePingResp(uint8_t FixedHeader, TByteView Data) const {
  // Below level 5 the arrival is enough, and neither flags nor length is examined.
  if (!Level5()) return TMQTTPingResp{};
  if (auto Error = HeaderError(PINGRESP, FixedHeader)) return *std::move(Error);
  if (!Data.empty()) return Malformed("PINGRESP with a remaining length");
  return TMQTTPingResp{};
}

TDecoded<TMQTTDisconnect> TMQTTCodec::DecodeDisconnect(uint8_t FixedHeader, TByteView Data) const {
  TMQTTDisconnect Packet;
  // Below level 5 DISCONNECT has no reason to carry, so the packet returned holds its default
  // fields.
  if (!Level5()) {
    if (!Data.empty()) return Malformed("DISCONNECT with a remaining length");
    return Packet;
  }
  if (auto Error = HeaderError(DISCONNECT, FixedHeader)) return *std::move(Error);
  TWireReader Reader(Data);
  if (auto Error =
          ReadReasonAndProperties(Reader, DISCONNECT, Packet.ReasonCode, Packet.Properties))
    return *std::move(Error);
  return Packet;
}

TDecoded<TMQTTAuth> TMQTTCodec::DecodeAuth(uint8_t FixedHeader, TByteView Data) const {
  // Type 15 became AUTH with level 5 and is reserved before it, so the error speaks of the type
  // and not of AUTH.
  if (!Level5()) return Malformed("a packet of the reserved type 15");
  if (auto Error = HeaderError(AuthMessageType, FixedHeader)) return *std::move(Error);
  TMQTTAuth Packet;
  TWireReader Reader(Data);
  if (auto Error =
          ReadReasonAndProperties(Reader, AuthMessageType, Packet.ReasonCode, Packet.Properties))
    return *std::move(Error);
  if (!Packet.Properties.AuthenticationMethod)
    return ProtocolError("AUTH without an Authentication Method");
  return Packet;
}

TDecoded<TMQTTConnect> TMQTTCodec::DecodeConnect(uint8_t FixedHeader, TByteView Data) const {
  if (Level5())
    if (auto Error = HeaderError(CONNECT, FixedHeader)) return *std::move(Error);
  TWireReader Reader(Data);
  const auto Name = Reader.Prefixed();
  const auto LevelByte = Reader.Byte();
  const auto Flags = Reader.Byte();
  const auto KeepAlive = Reader.Word();
  // The reads above give no value when the data runs out, so one test covers the four of them.
  // None may be dereferenced before it.
  if (!Name || !LevelByte || !Flags || !KeepAlive) return CutShort(CONNECT);
  const std::string_view Expected = FLevel == TMQTTLevel::MQTT31 ? "MQIsdp" : "MQTT";
  // Name and level must both match this codec's, and are tested before the flags. The error has a
  // reason code of its own, so a caller can tell a client of another level from a malformed
  // packet.
  if (TextOf(*Name) != Expected || *LevelByte != static_cast<uint8_t>(FLevel))
    return TMQTTDecodeError{TMQTTReasonCode::UNSUPPORTED_PROTOCOL_VERSION,
                            "CONNECT of another protocol level"};
  // For flags of 0xEE, shifting right by three gives 0x1D, whose low two bits are 1. The will is
  // at QoS 1, and the remaining bits are user name, password, will retain, will and clean start.
  const auto WillQoS = static_cast<uint8_t>((*Flags >> WillQoSShift) & 0x03);
  const bool HasWill = (*Flags & WillFlag) != 0;
  if ((*Flags & 0x01) != 0) return Malformed("CONNECT with its reserved flag set");
  if (WillQoS == 3) return Malformed("a will at QoS 3");
  // ConnectFlags sets these bits only together with the will flag, and this holds the peer to the
  // same.
  if (!HasWill && (WillQoS != 0 || (*Flags & WillRetainFlag) != 0))
    return Malformed("a will's QoS or retain flag without a will");
  if (!Level5() && (*Flags & PasswordFlag) != 0 && (*Flags & UserNameFlag) == 0)
    return Malformed("a password without a user name");
  TMQTTConnect Packet;
  Packet.CleanStart = (*Flags & CleanStartFlag) != 0;
  Packet.KeepAlive = *KeepAlive;
  if (Level5()) {
    auto Properties = ReadProperties(Reader, CONNECT);
    if (!Properties) return Properties.Error();
    Packet.Properties = std::move(*Properties);
  }
  auto ClientId = ReadText(Reader, CONNECT, Level5());
  if (!ClientId) return ClientId.Error();
  Packet.ClientId = std::move(*ClientId);
  // From here on the flags alone say which fields follow. A field skipped or read out of order
  // would make the next read take the wrong bytes as its length.
  if (HasWill) {
    TMQTTConnectWill Will;
    Will.QoS = WillQoS;
    Will.Retain = (*Flags & WillRetainFlag) != 0;
    if (Level5()) {
      auto Properties = ReadWillProperties(Reader);
      if (!Properties) return Properties.Error();
      Will.Properties = std::move(*Properties);
    }
    auto Topic = ReadText(Reader, CONNECT, Level5());
    if (!Topic) return Topic.Error();
    Will.Topic = std::move(*Topic);
    const auto Payload = Reader.Prefixed();
    if (!Payload) return CutShort(CONNECT);
    Will.Payload = TextOf(*Payload);
    Packet.Will = std::move(Will);
  }
  if ((*Flags & UserNameFlag) != 0) {
    auto UserName = ReadText(Reader, CONNECT, Level5());
    if (!UserName) return UserName.Error();
    Packet.UserName = std::move(*UserName);
  }
  if ((*Flags & PasswordFlag) != 0) {
    const auto Password = Reader.Prefixed();
    if (!Password) return CutShort(CONNECT);
    Packet.Password = TextOf(*Password);
  }
  // The fields announced by the flags must use up the packet; anything beyond them means flags and
  // contents disagree.
  if (Reader.Left() != 0) return Malformed("CONNECT goes on after its payload");
  return Packet;
}

// ---- The packets the client writes ----

TBytes SubscribePacket(TMQTTLevel Level, uint16_t PacketId, std::string_view Filter, uint8_t QoS) {
  // The plain form goes through the full one with default options and no properties, so the choice
  // by level is made in one place.
  return SubscribePacket(Level, PacketId, {.Filter = std::string(Filter), .MaximumQoS = QoS},
                         NoProperties());
}

TBytes SubscribePacket(TMQTTLevel Level, uint16_t PacketId, const TMQTTSubscription& Subscription,
                       const TMQTTProperties& Properties) {
  // Below level 5 only the filter and the QoS are passed on. No Local, the retain options and
  // Properties are dropped without an error.
  if (Level != TMQTTLevel::MQTT5)
    return MakeSubscribePacket(MessageIdBytes(PacketId), Subscription.Filter,
                               Subscription.MaximumQoS);
  TMQTTSubscribe Packet;
  Packet.PacketId = PacketId;
  Packet.Subscriptions.push_back(Subscription);
  Packet.Properties = Properties;
  return TMQTTCodec(Level).Encode(Packet);
}

// At level 5 a filter too long for its length prefix gives an empty buffer, since Encode refuses
// it; the result should be tested before it is sent.
TBytes UnsubscribePacket(TMQTTLevel Level, uint16_t PacketId, std::string_view Filter) {
  if (Level != TMQTTLevel::MQTT5) return MakeUnsubscribePacket(MessageIdBytes(PacketId), Filter);
  TMQTTUnsubscribe Packet;
  Packet.PacketId = PacketId;
  Packet.Filters.emplace_back(Filter);
  return TMQTTCodec(Level).Encode(Packet);
}

TBytes PublicationAckPacket(TMQTTLevel Level, TMQTTMessageType Type, uint16_t PacketId,
                            TMQTTReasonCode Reason) {
  // A level 5 success without properties has the same bytes as the older form, a header and the
  // identifier. The shorter path therefore serves it as well, and only a failure needs the codec.
  if (Level != TMQTTLevel::MQTT5 || Reason == TMQTTReasonCode::SUCCESS)
    return MakeAckPacket(Type, PacketId);
  const TMQTTCodec Codec(Level);
  switch (Type) {
    case PUBACK:
      return Codec.Encode(TMQTTPubAck{PacketId, Reason, {}});
    case PUBREC:
      return Codec.Encode(TMQTTPubRec{PacketId, Reason, {}});
    case PUBREL:
      return Codec.Encode(TMQTTPubRel{PacketId, Reason, {}});
    case PUBCOMP:
      return Codec.Encode(TMQTTPubComp{PacketId, Reason, {}});
    // Reached only for a failure reason at level 5 with a type that is no acknowledgement. Empty
    // means there is nothing to send, as it does when Encode refuses a reason the type does not
    // carry.
    default:
      return {};
  }
}

// Gives one shared empty list that is built on first use and lasts until the program ends, so the
// reference can be passed on freely. C++ makes the first use by several threads at once well
// defined.
const TMQTTProperties& NoProperties() {
  static const TMQTTProperties None;
  return None;
}

// A null Properties means none. Below level 5 the pointer is not looked at, so properties given
// there do not affect the size.
size_t PublishPacketSize(TMQTTLevel Level, std::string_view Topic, size_t PayloadSize, uint8_t QoS,
                         const TMQTTProperties* Properties) {
  if (Level != TMQTTLevel::MQTT5) return PublishPacketSize(Topic, PayloadSize, QoS);
  return TMQTTCodec(Level).PublishSize(Topic, PayloadSize, QoS,
                                       Properties ? *Properties : NoProperties());
}

// Ask PublishPacketSize first with the same arguments: at level 5 this goes to AppendPublish,
// which does not report a publication that cannot be encoded.
void AppendPublishPacket(TMQTTLevel Level, TBytes& Out, std::string_view Topic,
                         std::string_view Payload, bool Retain, uint8_t QoS, uint16_t PacketId,
                         const TMQTTProperties* Properties) {
  if (Level != TMQTTLevel::MQTT5)
    return AppendPublishPacket(Out, Topic, Payload, Retain, QoS, PacketId);
  TMQTTCodec(Level).AppendPublish(Out, Topic, Payload, Retain, QoS, PacketId,
                                  Properties ? *Properties : NoProperties());
}

TBytes MakePublishPacket(TMQTTLevel Level, std::string_view Topic, std::string_view Payload,
                         bool Retain, uint8_t QoS, uint16_t PacketId,
                         const TMQTTProperties* Properties) {
  if (Level != TMQTTLevel::MQTT5) return MakePublishPacket(Topic, Payload, Retain, QoS, PacketId);
  // This is the check AppendPublish relies on. It turns a topic that is too long or a QoS of 3
  // into an empty result before anything is appended.
  if (PublishPacketSize(Level, Topic, Payload.size(), QoS, Properties) == 0) return {};
  TBytes Packet;
  AppendPublishPacket(Level, Packet, Topic, Payload, Retain, QoS, PacketId, Properties);
  return Packet;
}

}  // namespace Tarvisk
