/*
 * Turns options, topics and identifiers into complete MQTT wire packets, and received packet data
 * back into fields. CONNECT, SUBSCRIBE and UNSUBSCRIBE are built as separate payloads that
 * FinishPacket measures and AssemblePacket joins, while PUBLISH is sized first and written
 * straight into its output buffer. Lengths are checked before anything is written, because the
 * low-level writers merely assert them; input too long to encode gives an empty array. On the
 * receiving side TLengthDecoder sums the length bytes one at a time, and the decoders then take
 * the data that follows them. That decoder's running sum is the one state kept between calls.
 */
#include "MQTTPacket.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "Wipe.h"

namespace Tarvisk {

// The type fills the high four bits, then DUP, two QoS bits and RETAIN: type 3 with DUP, QoS 1 and
// RETAIN gives 0x30 | 0x08 | 0x02 | 0x01 = 0x3B. QoS must stay within 0 to 2, since 4 would spill
// into the DUP bit.
uint8_t MakeFixedHeader(TMQTTMessageType MessageType, bool Dup, uint8_t QoS, bool Retain) {
  return static_cast<uint8_t>((static_cast<unsigned>(MessageType) << 4) | (Dup ? 0x08u : 0u) |
                              (static_cast<unsigned>(QoS) << 1) | (Retain ? 0x01u : 0u));
}

namespace {

// Text with its two-byte length prefix, written straight into Destination: a password goes into
// CONNECT's payload without a buffer of its own in between.
void AppendString(TUTF8Text& Destination, std::string_view Text) {
  // Callers must have checked the length: the prefix keeps 16 bits, so 65,536 bytes would be
  // announced as 0 and the reader would lose its place in the packet.
  assert(Text.size() <= MaxEncodedStringLength);
  Destination.push_back(static_cast<uint8_t>(Text.size() >> 8));
  Destination.push_back(static_cast<uint8_t>(Text.size() & 0xFF));
  Destination.insert(Destination.end(), Text.begin(), Text.end());
}

}  // namespace

// The length limit applies only with the prefix; without it the bytes are copied as they are,
// whatever their number.
TUTF8Text EncodeString(std::string_view Text, bool WithLength) {
  TUTF8Text Result;
  Result.reserve(Text.size() + 2);
  if (WithLength) {
    AppendString(Result, Text);
  } else {
    Result.insert(Result.end(), Text.begin(), Text.end());
  }
  return Result;
}

namespace {
// Seven bits a byte, the lowest first; the top bit says that another byte follows.
void AppendRemainingLength(TBytes& Destination, size_t Length) {
  // 321 gives 321 % 128 = 65 with 2 left over, so 0xC1, then 0x02. The test comes at the end so
  // that a length of 0 still yields its one byte.
  do {
    auto Digit = static_cast<uint8_t>(Length % 128);
    Length /= 128;
    if (Length > 0) Digit |= 0x80;
    Destination.push_back(Digit);
  } while (Length > 0);
}
}  // namespace

TRemainingLength EncodeRemainingLength(int32_t Length) {
  TRemainingLength Result;
  // A negative length counts as 0; cast to size_t unclamped, it would become a huge number.
  AppendRemainingLength(Result, static_cast<size_t>(std::max(Length, 0)));
  return Result;
}

bool IsPublishTopic(std::string_view Topic) {
  return !Topic.empty() && Topic.find_first_of("+#") == std::string_view::npos;
}

// Walks the filter level by level: "a/+/#" passes, "a+/b" fails because '+' shares its level, and
// "a/#/b" fails because '#' is not last. Empty levels are accepted, as in "a//b" or "a/".
bool IsTopicFilter(std::string_view Filter) {
  if (Filter.empty()) return false;
  for (size_t Start = 0;;) {
    const size_t End = Filter.find('/', Start);
    // On the last level End is npos, and the oversized count makes substr stop at the end of the
    // filter.
    const std::string_view Level = Filter.substr(Start, End - Start);
    const bool Last = End == std::string_view::npos;
    if (Level.find_first_of("#+") != std::string_view::npos && Level.size() != 1) return false;
    if (Level == "#" && !Last) return false;
    if (Last) return true;
    Start = End + 1;
  }
}

TBytes ConnectVariableHeader(TMQTTProtocol Protocol, uint8_t ConnectFlags, uint16_t KeepAlive) {
  // 3.1 alone has its own name; the level byte counts from 3.
  const bool V31 = Protocol == TMQTTProtocol::MQTT31;
  TBytes Result = EncodeString(V31 ? "MQIsdp" : "MQTT", true);
  // The enumerators' numeric values are part of the wire format here: reordering them changes the
  // level byte sent.
  const auto Level = static_cast<uint8_t>(3 + static_cast<int>(Protocol));
  Result.insert(Result.end(), {Level, ConnectFlags, static_cast<uint8_t>(KeepAlive >> 8),
                               static_cast<uint8_t>(KeepAlive & 0xFF)});
  return Result;
}

// Bits above 15 are dropped: 258 gives 01 02, and 65,537 gives 00 01.
TBytes MessageIdBytes(int32_t Id) {
  return {static_cast<uint8_t>((Id >> 8) & 0xFF), static_cast<uint8_t>(Id & 0xFF)};
}

// Overwrites bytes in place and never grows Destination, which must already reach Start plus the
// source's size.
void CopyBytes(TBytes& Destination, TByteView Source, int32_t Start) {
  assert(Start >= 0 && static_cast<size_t>(Start) + Source.size() <= Destination.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!Source.empty()) std::memcpy(Destination.data() + Start, Source.data(), Source.size());
}

// Source must not view Destination itself, since growing the vector would leave the view dangling.
void AppendBytes(TUTF8Text& Destination, TByteView Source) {
  Destination.insert(Destination.end(), Source.begin(), Source.end());
}

TBytes AssemblePacket(uint8_t FixedHeader, TByteView Payload,
                      const TRemainingLength& RemainingLength, const TBytes& VariableHeader) {
  TBytes Result;
  // The exact size is reserved up front so the buffer never moves while it fills; for CONNECT a
  // move would leave the password behind in a freed block.
  Result.reserve(1 + RemainingLength.size() + VariableHeader.size() + Payload.size());
  Result.push_back(FixedHeader);
  AppendBytes(Result, RemainingLength);
  AppendBytes(Result, VariableHeader);
  AppendBytes(Result, Payload);
  return Result;
}

namespace {

bool FitsLengthPrefix(std::string_view Text) {
  return Text.size() <= MaxEncodedStringLength;
}

// The common tail of every packet with a variable header: length, then assembly.
TBytes FinishPacket(uint8_t FixedHeader, const TBytes& VariableHeader, const TUTF8Text& Payload) {
  const size_t Length = VariableHeader.size() + Payload.size();
  // Checked while the length is still a size_t, before the narrowing to int32_t below could change
  // it.
  if (Length > static_cast<size_t>(MaxRemainingLength)) return {};
  return AssemblePacket(FixedHeader, Payload, EncodeRemainingLength(static_cast<int32_t>(Length)),
                        VariableHeader);
}

// Only the filter's length is checked here; the placement of wildcards is left to IsTopicFilter,
// which the caller has to ask. QoS decides whether an options byte follows the filter: SUBSCRIBE
// has one, UNSUBSCRIBE does not.
TBytes MakeTopicFilterPacket(TMQTTMessageType MessageType, const TBytes& MessageIdField,
                             std::string_view TopicFilter, std::optional<uint8_t> QoS) {
  if (!FitsLengthPrefix(TopicFilter)) return {};
  TUTF8Text Payload;
  AppendBytes(Payload, EncodeString(TopicFilter, true));
  if (QoS) Payload.push_back(*QoS);
  // The QoS 1 here is not the requested QoS: MQTT fixes the low four header bits of both packet
  // types at 0010.
  return FinishPacket(MakeFixedHeader(MessageType, false, 1, false), MessageIdField, Payload);
}

}  // namespace

std::optional<TMQTTWill> WillOf(const TMQTTOptions& Options) {
  switch (Options.WillChoice) {
    case TWillChoice::DEFAULT_WILL:
      return TMQTTWill{std::string(WillTopic), Options.ClientId + std::string(WillSuffix), false};
    case TWillChoice::NO_WILL:
      return std::nullopt;
    case TWillChoice::OWN_WILL:
      return Options.Will;
  }
  // Reached when no case matches the value, which then counts as no will.
  return std::nullopt;
}

namespace {

// Connect flags: user name, password, will retain, will QoS (0), will, clean session.
constexpr unsigned UserNameFlag = 0x80;
constexpr unsigned PasswordFlag = 0x40;
constexpr unsigned WillRetainFlag = 0x20;
constexpr unsigned WillFlag = 0x04;
constexpr unsigned CleanSessionFlag = 0x02;

}  // namespace

// Reports the first problem found. MakeConnectPacket relies on these checks to keep every string
// it appends within its length prefix.
std::optional<std::string> ConnectProblem(const TMQTTOptions& Options) {
  if (!FitsLengthPrefix(Options.ClientId)) return "the client identifier is too long";
  if (Options.UserName && !FitsLengthPrefix(*Options.UserName)) return "the user name is too long";
  // MQTT sends a password only after a user name; one given alone would be dropped unsaid, and
  // the broker's refusal would not tell why.
  if (Options.Password && !Options.UserName) return "a password needs a user name";
  if (Options.Password && !FitsLengthPrefix(*Options.Password)) return "the password is too long";
  if (Options.Transport == TMQTTTransport::WebSocket) {
    if (auto Wrong = WebSocketPathProblem(Options.WebSocketPath)) return Wrong;
  }
  // The will is checked as it will be sent, so the default one counts its suffix: an identifier of
  // 65,531 bytes fits by itself, but with the five bytes of " died" it reaches 65,536 and is
  // refused.
  if (const auto Will = WillOf(Options)) {
    if (!IsPublishTopic(Will->Topic)) return "the will's topic is empty or holds a wildcard";
    if (!FitsLengthPrefix(Will->Topic) || !FitsLengthPrefix(Will->Payload))
      return "the will is too long";
  }
  return std::nullopt;
}

// The password is the payload's last field: once it is in, the buffer never grows again, so no
// copy of it is left behind in a block given up for a larger one. The payload is overwritten
// before it is freed; the packet is the caller's to overwrite.
TBytes MakeConnectPacket(const TMQTTOptions& Options) {
  if (ConnectProblem(Options)) return {};
  // Each flag is set together with the field it announces, as the broker reads the payload by
  // these flags. A clean session with a will that is not retained, a user name and a password
  // gives 0x02 | 0x04 | 0x80 | 0x40 = 0xC6. MQTT fixes the field order: identifier, will topic,
  // will payload, user name, password.
  unsigned Flags = Options.CleanSession ? CleanSessionFlag : 0u;
  TUTF8Text Payload;
  AppendString(Payload, Options.ClientId);
  if (const auto Will = WillOf(Options)) {
    Flags |= WillFlag | (Will->Retain ? WillRetainFlag : 0u);
    AppendString(Payload, Will->Topic);
    AppendString(Payload, Will->Payload);
  }
  // ConnectProblem refuses a password without a user name.
  if (Options.UserName) {
    Flags |= UserNameFlag;
    AppendString(Payload, *Options.UserName);
  }
  if (Options.Password) {
    Flags |= PasswordFlag;
    AppendString(Payload, *Options.Password);
  }
  TBytes Packet = FinishPacket(
      MakeFixedHeader(TMQTTMessageType::CONNECT, false, 0, false),
      ConnectVariableHeader(Options.Protocol, static_cast<uint8_t>(Flags), Options.KeepAlive),
      Payload);
  // Must come after FinishPacket, which copies these bytes into the packet.
  Wipe(Payload);
  return Packet;
}

TBytes MakePublishPacket(std::string_view Topic, std::string_view Payload, bool Retain) {
  return MakePublishPacket(Topic, Payload, Retain, 0, 0);
}

TBytes MakePublishPacket(std::string_view Topic, std::string_view Payload, bool Retain, uint8_t QoS,
                         uint16_t MessageID) {
  // AppendPublishPacket asserts that the size is valid, so an impossible packet has to be turned
  // away here.
  const size_t Size = PublishPacketSize(Topic, Payload.size(), QoS);
  if (Size == 0) return {};
  TBytes Packet;
  AppendPublishPacket(Packet, Topic, Payload, Retain, QoS, MessageID);
  return Packet;
}

namespace {
// The remaining length of a PUBLISH: the topic with its prefix, the identifier, the payload.
size_t PublishRemainingLength(std::string_view Topic, size_t PayloadSize, uint8_t QoS) {
  return 2 + Topic.size() + (QoS > 0 ? 2 : 0) + PayloadSize;
}
}  // namespace

// Topic "a/b" with 10 payload bytes at QoS 1 leaves 2 + 3 + 2 + 10 = 17 bytes remaining; one
// length byte and the fixed header make 19.
size_t PublishPacketSize(std::string_view Topic, size_t PayloadSize, uint8_t QoS) {
  const size_t Remaining = PublishRemainingLength(Topic, PayloadSize, QoS);
  if (!FitsLengthPrefix(Topic) || Remaining > static_cast<size_t>(MaxRemainingLength)) return 0;
  // Each further length byte adds seven bits, so the steps lie at powers of 128. They must agree
  // with what AppendRemainingLength writes, or the reserved size would be wrong.
  const size_t LengthBytes = Remaining < 128         ? 1
                             : Remaining < 16'384    ? 2
                             : Remaining < 2'097'152 ? 3
                                                     : 4;
  return 1 + LengthBytes + Remaining;
}

// Topic and Payload must not point into Out, as the reserve may move its bytes before they are
// copied.
void AppendPublishPacket(TBytes& Out, std::string_view Topic, std::string_view Payload, bool Retain,
                         uint8_t QoS, uint16_t MessageID) {
  assert(QoS <= 2 && PublishPacketSize(Topic, Payload.size(), QoS) != 0);
  // Doubling, so that a buffer that gathers many packets grows as a vector does on its own.
  const size_t Needed = Out.size() + PublishPacketSize(Topic, Payload.size(), QoS);
  // With 90 bytes held, a capacity of 100 and a 19-byte packet, 109 are needed and 200 are
  // reserved.
  if (Needed > Out.capacity()) Out.reserve(std::max(Needed, 2 * Out.capacity()));
  Out.push_back(MakeFixedHeader(TMQTTMessageType::PUBLISH, false, QoS, Retain));
  AppendRemainingLength(Out, PublishRemainingLength(Topic, Payload.size(), QoS));
  AppendString(Out, Topic);
  if (QoS > 0)
    Out.insert(Out.end(),
               {static_cast<uint8_t>(MessageID >> 8), static_cast<uint8_t>(MessageID & 0xFF)});
  Out.insert(Out.end(), Payload.begin(), Payload.end());
}

// For topic "a/b" and a one-byte length, At goes from 1 to 2, then past the prefix and the topic
// to 7, where the identifier lies. At QoS 0 those positions belong to the payload, which would be
// overwritten.
void SetPublishMessageId(TBytes& PublishPacket, uint16_t MessageID) {
  // The identifier follows the fixed header, its length bytes and the topic.
  size_t At = 1;
  while (At < PublishPacket.size() && (PublishPacket[At] & 0x80) != 0) ++At;
  // The loop stops on the last length byte, the one without the top bit; this steps past it.
  At += 1;
  assert(At + 2 <= PublishPacket.size());
  At += 2 + static_cast<size_t>(DecodeWord(TByteView(PublishPacket).subspan(At)));
  assert(At + 2 <= PublishPacket.size());
  PublishPacket[At] = static_cast<uint8_t>(MessageID >> 8);
  PublishPacket[At + 1] = static_cast<uint8_t>(MessageID & 0xFF);
}

// Touches only the first byte, 0x32 becoming 0x3A, so the lengths stay valid and a repeated call
// changes nothing.
void MarkDuplicate(TBytes& PublishPacket) {
  assert(!PublishPacket.empty());
  PublishPacket[0] |= 0x08;
}

TBytes MakeAckPacket(TMQTTMessageType MessageType, uint16_t MessageID) {
  const uint8_t QoS = MessageType == TMQTTMessageType::PUBREL ? 1 : 0;
  // The remaining length is a fixed 2, the identifier being all that follows.
  TBytes Packet = {MakeFixedHeader(MessageType, false, QoS, false), 2};
  AppendBytes(Packet, MessageIdBytes(MessageID));
  return Packet;
}

TBytes MakeSubscribePacket(const TBytes& MessageIdField, std::string_view TopicFilter,
                           uint8_t QoS) {
  return MakeTopicFilterPacket(TMQTTMessageType::SUBSCRIBE, MessageIdField, TopicFilter, QoS);
}

TBytes MakeUnsubscribePacket(const TBytes& MessageIdField, std::string_view TopicFilter) {
  return MakeTopicFilterPacket(TMQTTMessageType::UNSUBSCRIBE, MessageIdField, TopicFilter,
                               std::nullopt);
}

TBytes MakePingReqPacket() {
  return {MakeFixedHeader(TMQTTMessageType::PINGREQ, false, 0, false), 0};
}

TBytes MakeDisconnectPacket() {
  return {MakeFixedHeader(TMQTTMessageType::DISCONNECT, false, 0, false), 0};
}

// The bytes 01 02 give 258. The result lies within 0 to 65,535, so callers can cast it to uint16_t
// or size_t without loss.
int32_t DecodeWord(TByteView Bytes) {
  assert(Bytes.size() >= 2);
  return Bytes[0] * 256 + Bytes[1];
}

// The bytes 0xC1 and 0x02 give 65 and MORE, then 65 + 2 * 128 = 321 and DONE. Nothing is reset
// after DONE, so each packet needs a decoder in its initial state.
TLengthDecoder::TResult TLengthDecoder::Add(uint8_t Byte) {
  // Four length bytes carry at most 268,435,455; a fifth is a broken stream.
  if (++Count > 4) return TOO_LONG;
  Sum += (Byte & 0x7F) * Multiplier;
  if (Byte < 0x80) return DONE;
  Multiplier *= 128;
  return MORE;
}

std::optional<TConnAckFields> DecodeConnAck(TByteView Data) {
  if (Data.size() != 2 && Data.size() != 3) return std::nullopt;
  TConnAckFields Fields;
  Fields.ReturnCode = Data[1];
  Fields.SessionPresent = (Data[0] & 0x01) != 0;
  return Fields;
}

// For 00 03 "a/b" 00 07 "hi" at QoS 1 the topic takes 3 bytes, the identifier at offset 5 is 7,
// and erasing the first 7 bytes leaves "hi".
std::optional<TPublishFields> DecodePublish(uint8_t FixedHeader, std::string Data) {
  const auto QoS = static_cast<uint8_t>((FixedHeader >> 1) & 0x03);
  const TByteView Bytes = BytesOf(Data);
  if (QoS == 3 || Bytes.size() < 2) return std::nullopt;
  const auto TopicLength = static_cast<size_t>(DecodeWord(Bytes));
  const size_t IdLength = QoS > 0 ? 2 : 0;
  // The subtraction cannot wrap, as at least two bytes were required above.
  if (TopicLength + IdLength > Bytes.size() - 2) return std::nullopt;
  const uint16_t MessageID =
      QoS > 0 ? static_cast<uint16_t>(DecodeWord(Bytes.subspan(2 + TopicLength))) : 0;
  // The topic and identifier must be taken out before the erase, which shifts the bytes that Bytes
  // still views.
  std::string Topic = Data.substr(2, TopicLength);
  Data.erase(0, 2 + TopicLength + IdLength);
  return TPublishFields{
      std::move(Topic), std::move(Data), (FixedHeader & 0x01) != 0, QoS, (FixedHeader & 0x08) != 0,
      MessageID,        nullptr};
}

// Reads the first return code alone and passes it on unchanged, so a refusal arrives as 128 in
// GrantedQoS; data that ends after the identifier gives 0.
std::optional<TSubAckFields> DecodeSubAck(TByteView Data) {
  if (Data.size() < 2) return std::nullopt;
  return TSubAckFields{DecodeWord(Data), Data.size() > 2 ? Data[2] : 0};
}

std::optional<int32_t> DecodeMessageId(TByteView Data) {
  if (Data.size() < 2) return std::nullopt;
  return DecodeWord(Data);
}

}  // namespace Tarvisk
