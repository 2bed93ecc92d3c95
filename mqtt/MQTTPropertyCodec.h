#pragma once

// The data types of MQTT's wire (integers of one, two and four bytes, the Variable Byte Integer,
// UTF-8 strings, binary data) and MQTT 5's property lists, read and written through one table of
// the properties: identifier, type, the packets that may carry each. Pure computation on byte
// arrays: no socket, thread or clock.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "MQTTPacket.h"
#include "MQTTProperties.h"

namespace Tarvisk {

// Packet types as a set of bits, one for each type's value.
constexpr uint32_t PacketSet(std::initializer_list<TMQTTMessageType> Types) {
  uint32_t Set = 0;
  for (const TMQTTMessageType Type : Types) Set |= 1u << static_cast<unsigned>(Type);
  return Set;
}

// The packet type's name, e.g. "PUBACK", for the words of a refusal.
std::string_view PacketName(TMQTTMessageType Type);
// A code in hexadecimal, e.g. "0x81", for the words of a refusal.
std::string HexCode(uint32_t Code);

// Why a received packet is refused, with the reason code a DISCONNECT gives for it:
// MALFORMED_PACKET when it cannot be read as the protocol lays it out (a length past the end, a
// Variable Byte Integer of five bytes, an unknown property, text that is no UTF-8),
// PROTOCOL_ERROR when it can but breaks a rule (a property twice, one the packet may not carry, a
// zero where none is allowed, a reason code the packet may not carry). What is a few words for a
// log, never a packet's content.
struct TMQTTDecodeError {
  TMQTTReasonCode Reason = TMQTTReasonCode::MALFORMED_PACKET;
  std::string What;
};

TMQTTDecodeError Malformed(std::string What);
TMQTTDecodeError ProtocolError(std::string What);

// A decoded value, or why there is none: used like an optional, with Error() when it is empty.
template <class TValue>
class TDecoded {
 public:
  // Implicit, so that a decoder returns either as it is.
  TDecoded(TValue&& Value) : FResult(std::in_place_index<0>, std::move(Value)) {}
  TDecoded(const TValue& Value) : FResult(std::in_place_index<0>, Value) {}
  TDecoded(TMQTTDecodeError Error) : FResult(std::move(Error)) {}
  explicit operator bool() const { return FResult.index() == 0; }
  TValue& operator*() { return std::get<0>(FResult); }
  const TValue& operator*() const { return std::get<0>(FResult); }
  TValue* operator->() { return &std::get<0>(FResult); }
  const TValue* operator->() const { return &std::get<0>(FResult); }
  const TMQTTDecodeError& Error() const { return std::get<1>(FResult); }

 private:
  std::variant<TValue, TMQTTDecodeError> FResult;
};

// A cursor over received bytes. Every read checks that its bytes are there and returns nothing,
// moving nowhere, when they are not; the views it returns point into the bytes it was given.
class TWireReader {
 public:
  explicit TWireReader(TByteView Bytes) : FBytes(Bytes) {}
  std::optional<uint8_t> Byte();
  std::optional<uint16_t> Word();
  std::optional<uint32_t> Four();
  // Nothing also for one of five bytes or more.
  std::optional<uint32_t> VarInt();
  // A two-byte length, then that many bytes (a UTF-8 string, binary data).
  std::optional<TByteView> Prefixed();
  std::optional<TByteView> Take(size_t Count);
  // Takes the next byte when it is Value.
  bool Skip(uint8_t Value) {
    if (Left() == 0 || FBytes[FAt] != Value) return false;
    ++FAt;
    return true;
  }
  size_t Left() const { return FBytes.size() - FAt; }
  size_t Offset() const { return FAt; }

 private:
  TByteView FBytes;
  size_t FAt = 0;
};

// Well-formed UTF-8 as MQTT takes it: no surrogate, no overlong form, nothing above U+10FFFF, and
// no U+0000.
bool IsMQTTText(TByteView Text);

// Appends the wire's data types to a buffer or, made without one, only counts their bytes: one
// description of a layout gives a packet's size, so that its buffer is reserved once, and then its
// bytes. A string or binary value must fit its two-byte length (the callers check).
class TWireWriter {
 public:
  TWireWriter() = default;
  explicit TWireWriter(TBytes& Out) : FOut(&Out) {}
  void Byte(uint8_t Value);
  void Word(uint16_t Value);
  void Four(uint32_t Value);
  void VarInt(size_t Value);
  void Raw(TByteView Bytes);
  void Prefixed(TByteView Bytes);
  void Prefixed(std::string_view Text) { Prefixed(BytesOf(Text)); }
  // The bytes written or counted.
  size_t Size() const { return FSize; }

 private:
  TBytes* FOut = nullptr;
  size_t FSize = 0;
};

// The bytes of a Variable Byte Integer of that value (1 to 4 up to MaxRemainingLength).
size_t VarIntSize(size_t Value);

// ---- Property lists: a Variable Byte Integer length, then the properties ----

// What keeps the properties from going out in a packet of type Packet (or with a will): a
// property the packet may not carry, or one that the protocol forbids a value of (a byte other
// than 0 or 1, a zero where none is allowed, a string longer than its length prefix, more than
// one Subscription Identifier in SUBSCRIBE, Authentication Data without a method); or nothing.
std::optional<std::string> PropertiesProblem(const TMQTTProperties& Properties,
                                             TMQTTMessageType Packet);
std::optional<std::string> PropertiesProblem(const TMQTTWillProperties& Properties);

// Writes every property present, in the order of their identifiers, after the list's length.
// Only for properties PropertiesProblem passes.
void WriteProperties(TWireWriter& Writer, const TMQTTProperties& Properties);
void WriteProperties(TWireWriter& Writer, const TMQTTWillProperties& Properties);

// Reads a property list of a packet of type Packet (or of a will) off the reader: nothing read
// past the list's length, nor the list past the reader's end.
TDecoded<TMQTTProperties> ReadProperties(TWireReader& Reader, TMQTTMessageType Packet);
TDecoded<TMQTTWillProperties> ReadWillProperties(TWireReader& Reader);

}  // namespace Tarvisk
