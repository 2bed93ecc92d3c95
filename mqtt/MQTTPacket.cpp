#include "MQTTPacket.h"

#include <cassert>
#include <cstring>

namespace Tarvisk {

uint8_t MakeFixedHeader(TMQTTMessageType MessageType, bool Dup, uint8_t QoS, bool Retain) {
  return static_cast<uint8_t>((static_cast<unsigned>(MessageType) << 4) | (Dup ? 0x08u : 0u) |
                              (static_cast<unsigned>(QoS) << 1) | (Retain ? 0x01u : 0u));
}

TUTF8Text EncodeString(std::string_view Text, bool WithLength) {
  TUTF8Text Result;
  Result.reserve(Text.size() + 2);
  if (WithLength) {
    assert(Text.size() <= MaxEncodedStringLength);
    Result.push_back(static_cast<uint8_t>(Text.size() >> 8));
    Result.push_back(static_cast<uint8_t>(Text.size() & 0xFF));
  }
  Result.insert(Result.end(), Text.begin(), Text.end());
  return Result;
}

TRemainingLength EncodeRemainingLength(int32_t Length) {
  if (Length <= 0) return {0};
  TRemainingLength Result;
  while (Length > 0) {
    auto Digit = static_cast<uint8_t>(Length % 128);
    Length /= 128;
    if (Length > 0) Digit |= 0x80;
    Result.push_back(Digit);
  }
  return Result;
}

bool IsPublishTopic(std::string_view Topic) {
  return !Topic.empty() && Topic.find_first_of("+#") == std::string_view::npos;
}

TBytes ConnectVariableHeader(TMQTTProtocol Protocol, uint8_t ConnectFlags, uint16_t KeepAlive) {
  const bool V311 = Protocol == TMQTTProtocol::MQTT311;
  TBytes Result = EncodeString(V311 ? "MQTT" : "MQIsdp", true);
  const uint8_t Level = V311 ? 4 : 3;
  Result.insert(Result.end(), {Level, ConnectFlags, static_cast<uint8_t>(KeepAlive >> 8),
                               static_cast<uint8_t>(KeepAlive & 0xFF)});
  return Result;
}

TBytes MessageIdBytes(int32_t Id) {
  return {static_cast<uint8_t>((Id >> 8) & 0xFF), static_cast<uint8_t>(Id & 0xFF)};
}

void CopyBytes(TBytes& Destination, TByteView Source, int32_t Start) {
  assert(Start >= 0 && static_cast<size_t>(Start) + Source.size() <= Destination.size());
  if (!Source.empty()) std::memcpy(Destination.data() + Start, Source.data(), Source.size());
}

void AppendBytes(TUTF8Text& Destination, TByteView Source) {
  Destination.insert(Destination.end(), Source.begin(), Source.end());
}

TBytes AssemblePacket(uint8_t FixedHeader, TByteView Payload,
                      const TRemainingLength& RemainingLength, const TBytes& VariableHeader) {
  TBytes Result;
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
  if (Length > static_cast<size_t>(MaxRemainingLength)) return {};
  return AssemblePacket(FixedHeader, Payload, EncodeRemainingLength(static_cast<int32_t>(Length)),
                        VariableHeader);
}

TBytes MakeTopicFilterPacket(TMQTTMessageType MessageType, const TBytes& MessageIdField,
                             std::string_view TopicFilter, bool WithQoS) {
  if (!FitsLengthPrefix(TopicFilter)) return {};
  TUTF8Text Payload;
  AppendBytes(Payload, EncodeString(TopicFilter, true));
  if (WithQoS) Payload.push_back(0);  // requested QoS 0
  return FinishPacket(MakeFixedHeader(MessageType, false, 1, false), MessageIdField, Payload);
}

}  // namespace

namespace {

// The will CONNECT carries, if any.
std::optional<TMQTTWill> WillOf(const TMQTTOptions& Options) {
  switch (Options.WillChoice) {
    case TWillChoice::DEFAULT_WILL:
      return TMQTTWill{std::string(WillTopic), Options.ClientId + std::string(WillSuffix), false};
    case TWillChoice::NO_WILL:
      return std::nullopt;
    case TWillChoice::OWN_WILL:
      return Options.Will;
  }
  return std::nullopt;
}

// Connect flags: user name, password, will retain, will QoS (0), will, clean session.
constexpr unsigned UserNameFlag = 0x80;
constexpr unsigned PasswordFlag = 0x40;
constexpr unsigned WillRetainFlag = 0x20;
constexpr unsigned WillFlag = 0x04;
constexpr unsigned CleanSessionFlag = 0x02;

}  // namespace

std::optional<std::string> ConnectProblem(const TMQTTOptions& Options) {
  if (!FitsLengthPrefix(Options.ClientId)) return "the client identifier is too long";
  if (Options.UserName && !FitsLengthPrefix(*Options.UserName)) return "the user name is too long";
  if (Options.UserName && Options.Password && !FitsLengthPrefix(*Options.Password))
    return "the password is too long";
  if (const auto Will = WillOf(Options)) {
    if (!IsPublishTopic(Will->Topic)) return "the will's topic is empty or holds a wildcard";
    if (!FitsLengthPrefix(Will->Topic) || !FitsLengthPrefix(Will->Payload))
      return "the will is too long";
  }
  return std::nullopt;
}

TBytes MakeConnectPacket(const TMQTTOptions& Options) {
  if (ConnectProblem(Options)) return {};
  unsigned Flags = CleanSessionFlag;
  TUTF8Text Payload;
  AppendBytes(Payload, EncodeString(Options.ClientId, true));
  if (const auto Will = WillOf(Options)) {
    Flags |= WillFlag | (Will->Retain ? WillRetainFlag : 0u);
    AppendBytes(Payload, EncodeString(Will->Topic, true));
    AppendBytes(Payload, EncodeString(Will->Payload, true));
  }
  // Both levels send a password only after a user name.
  if (Options.UserName) {
    Flags |= UserNameFlag;
    AppendBytes(Payload, EncodeString(*Options.UserName, true));
    if (Options.Password) {
      Flags |= PasswordFlag;
      AppendBytes(Payload, EncodeString(*Options.Password, true));
    }
  }
  return FinishPacket(
      MakeFixedHeader(TMQTTMessageType::CONNECT, false, 0, false),
      ConnectVariableHeader(Options.Protocol, static_cast<uint8_t>(Flags), Options.KeepAlive),
      Payload);
}

TBytes MakePublishPacket(std::string_view Topic, std::string_view Payload, bool Retain) {
  if (!FitsLengthPrefix(Topic)) return {};
  TUTF8Text Body;
  AppendBytes(Body, EncodeString(Payload, false));
  return FinishPacket(MakeFixedHeader(TMQTTMessageType::PUBLISH, false, 0, Retain),
                      EncodeString(Topic, true), Body);
}

TBytes MakeSubscribePacket(const TBytes& MessageIdField, std::string_view TopicFilter) {
  return MakeTopicFilterPacket(TMQTTMessageType::SUBSCRIBE, MessageIdField, TopicFilter, true);
}

TBytes MakeUnsubscribePacket(const TBytes& MessageIdField, std::string_view TopicFilter) {
  return MakeTopicFilterPacket(TMQTTMessageType::UNSUBSCRIBE, MessageIdField, TopicFilter, false);
}

TBytes MakePingReqPacket() {
  return {MakeFixedHeader(TMQTTMessageType::PINGREQ, false, 0, false), 0};
}

TBytes MakeDisconnectPacket() {
  return {MakeFixedHeader(TMQTTMessageType::DISCONNECT, false, 0, false), 0};
}

int32_t DecodeWord(TByteView Bytes) {
  assert(Bytes.size() >= 2);
  return Bytes[0] * 256 + Bytes[1];
}

TLengthDecoder::TResult TLengthDecoder::Add(uint8_t Byte) {
  // Four length bytes carry at most 268,435,455; a fifth is a broken stream.
  if (++Count > 4) return TOO_LONG;
  Sum += (Byte & 0x7F) * Multiplier;
  if (Byte < 0x80) return DONE;
  Multiplier *= 128;
  return MORE;
}

std::optional<int32_t> DecodeConnAck(TByteView Data) {
  if (Data.size() != 2 && Data.size() != 3) return std::nullopt;
  return Data[1];
}

std::optional<TPublishFields> DecodePublish(uint8_t FixedHeader, std::string Data) {
  const TByteView Bytes = BytesOf(Data);
  if (Bytes.size() < 2) return std::nullopt;
  const auto TopicLength = static_cast<size_t>(DecodeWord(Bytes));
  if (TopicLength > Bytes.size() - 2) return std::nullopt;
  const size_t PayloadStart = 2 + TopicLength;
  std::string Topic = Data.substr(2, TopicLength);
  Data.erase(0, PayloadStart);
  return TPublishFields{std::move(Topic), std::move(Data), (FixedHeader & 0x01) != 0};
}

std::optional<TSubAckFields> DecodeSubAck(TByteView Data) {
  if (Data.size() < 2) return std::nullopt;
  return TSubAckFields{DecodeWord(Data), Data.size() > 2 ? Data[2] : 0};
}

std::optional<int32_t> DecodeUnsubAck(TByteView Data) {
  if (Data.size() < 2) return std::nullopt;
  return DecodeWord(Data);
}

}  // namespace Tarvisk
