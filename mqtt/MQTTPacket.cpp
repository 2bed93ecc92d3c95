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

TBytes ConnectVariableHeader(uint16_t KeepAlive) {
  TBytes Result = EncodeString("MQIsdp", true);
  const uint8_t Version = 3;
  // Will flag and clean session; no user name, password or will retain; will QoS 0.
  const uint8_t ConnectFlags = 0x06;
  Result.insert(Result.end(), {Version, ConnectFlags, static_cast<uint8_t>(KeepAlive >> 8),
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

TBytes MakeConnectPacket(std::string_view ClientId, uint16_t KeepAliveSeconds) {
  const std::string WillMessage = std::string(ClientId) + std::string(WillSuffix);
  if (!FitsLengthPrefix(WillMessage)) return {};
  TUTF8Text Payload;
  AppendBytes(Payload, EncodeString(ClientId, true));
  AppendBytes(Payload, EncodeString(WillTopic, true));
  AppendBytes(Payload, EncodeString(WillMessage, true));
  return FinishPacket(MakeFixedHeader(TMQTTMessageType::CONNECT, false, 0, false),
                      ConnectVariableHeader(KeepAliveSeconds), Payload);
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

std::optional<TPublishFields> DecodePublish(uint8_t FixedHeader, TByteView Data) {
  if (Data.size() < 2) return std::nullopt;
  const auto TopicLength = static_cast<size_t>(DecodeWord(Data));
  if (TopicLength > Data.size() - 2) return std::nullopt;
  const auto Text = [](TByteView Bytes) {
    return std::string(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  };
  return TPublishFields{Text(Data.subspan(2, TopicLength)), Text(Data.subspan(2 + TopicLength)),
                        (FixedHeader & 0x01) != 0};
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
