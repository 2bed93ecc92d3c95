/*
 * Reads, writes, checks and prints MQTT 5 property lists. One constant table says for each
 * identifier its wire type, where it may stand, where it may repeat and whether zero is refused;
 * ForEachField pairs those rows with the struct fields, and every operation is a visitor on that
 * walk. Reading takes the list's length, cuts out that many bytes and hands each property to the
 * field whose row matches. Writing walks the fields twice, first to count the bytes and then to
 * emit them. The writers do not check a list's rules, so PropertiesProblem has to come before
 * WriteProperties.
 */
#include "MQTTPropertyCodec.h"

#include <cassert>
#include <concepts>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

namespace Tarvisk {

// For bytes that cannot be parsed: cut short, no valid text, or an unknown identifier. Input that
// parses but breaks a rule goes to ProtocolError, and the two give different reason codes.
TMQTTDecodeError Malformed(std::string What) {
  return {TMQTTReasonCode::MALFORMED_PACKET, std::move(What)};
}

TMQTTDecodeError ProtocolError(std::string What) {
  return {TMQTTReasonCode::PROTOCOL_ERROR, std::move(What)};
}

// The mask keeps the index within the sixteen names whatever value was cast to the type.
std::string_view PacketName(TMQTTMessageType Type) {
  static constexpr std::string_view Names[16] = {
      "a reserved packet", "CONNECT",   "CONNACK", "PUBLISH",     "PUBACK",   "PUBREC",  "PUBREL",
      "PUBCOMP",           "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP",
      "DISCONNECT",        "AUTH"};
  return Names[static_cast<size_t>(Type) & 0x0F];
}

// Digits come out lowest first and are put in front. The size test keeps the loop going to two
// digits, so 0 gives "0x00" and 0x1A3 gives "0x1A3"; BrokerText relies on that padding.
std::string HexCode(uint32_t Code) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Text;
  for (; Code > 0 || Text.size() < 2; Code >>= 4) Text.insert(Text.begin(), Digits[Code & 0x0F]);
  return "0x" + Text;
}

// ---- Reading ----

std::optional<uint8_t> TWireReader::Byte() {
  // As in the other reads, a failure leaves the position where it was, so the caller may still use
  // the reader.
  if (Left() < 1) return std::nullopt;
  return FBytes[FAt++];
}

std::optional<uint16_t> TWireReader::Word() {
  if (Left() < 2) return std::nullopt;
  // The high byte comes first: 0x01 0x2C reads as 300.
  const auto Value = static_cast<uint16_t>(FBytes[FAt] << 8 | FBytes[FAt + 1]);
  FAt += 2;
  return Value;
}

std::optional<uint32_t> TWireReader::Four() {
  if (Left() < 4) return std::nullopt;
  uint32_t Value = 0;
  // The value is unsigned before it is shifted, so a first byte of 0x80 or more does not overflow
  // a signed int.
  for (size_t I = 0; I < 4; ++I) Value = Value << 8 | FBytes[FAt + I];
  FAt += 4;
  return Value;
}

std::optional<uint32_t> TWireReader::VarInt() {
  // Seven bits a byte, the lowest first; the top bit says that another byte follows.
  uint32_t Value = 0;
  // 0xC1 0x02 gives 0x41 + (2 << 7) = 321. The loop ends without a result when the bytes run out
  // or when the fourth byte still announces another; the position moves only once the last byte is
  // found.
  for (size_t Count = 0; Count < 4 && Count < Left(); ++Count) {
    const uint8_t Digit = FBytes[FAt + Count];
    Value |= static_cast<uint32_t>(Digit & 0x7F) << (7 * Count);
    if ((Digit & 0x80) == 0) {
      FAt += Count + 1;
      return Value;
    }
  }
  return std::nullopt;
}

std::optional<TByteView> TWireReader::Prefixed() {
  // Word has already stepped over the length when Take finds too few bytes, so the start is kept
  // to undo that step.
  const size_t Start = FAt;
  if (const auto Length = Word())
    if (const auto Bytes = Take(*Length)) return Bytes;
  FAt = Start;
  return std::nullopt;
}

std::optional<TByteView> TWireReader::Take(size_t Count) {
  // Comparing with what is left, rather than adding Count to the position, cannot overflow for a
  // huge Count. The result is a view into the reader's input and is valid only as long as those
  // bytes are.
  if (Left() < Count) return std::nullopt;
  const TByteView Bytes = FBytes.subspan(FAt, Count);
  FAt += Count;
  return Bytes;
}

// Accepts well-formed UTF-8 without NUL, surrogates or values above 0x10FFFF. Empty text passes.
bool IsMQTTText(TByteView Text) {
  // Eight bytes at a time while they are ASCII without a NUL, as topics most often are.
  size_t At = 0;
  constexpr uint64_t Ones = 0x0101010101010101u;
  constexpr uint64_t Highs = 0x8080808080808080u;
  for (uint64_t Word = 0; Text.size() - At >= sizeof Word; At += sizeof Word) {
    // The copy avoids a misaligned read, as the text may start at any address.
    std::memcpy(&Word, Text.data() + At, sizeof Word);
    // The top bit of a byte in Word marks non-ASCII. Subtracting 1 from a zero byte gives 0xFF and
    // sets its top bit, while 0x41 gives 0x40 and does not. Byte order is irrelevant, since all
    // eight get the same test. A hit refuses nothing yet: the loop below goes on from At and
    // decides.
    if (((Word | ((Word - Ones) & ~Word)) & Highs) != 0) break;
  }
  while (At < Text.size()) {
    const uint8_t Lead = Text[At];
    if (Lead == 0) return false;
    if (Lead < 0x80) {
      ++At;
      continue;
    }
    // The lead byte gives the sequence's length and the top bits of the code point; the shortest
    // value of each length keeps out overlong forms.
    const size_t Length = (Lead & 0xE0) == 0xC0   ? 2
                          : (Lead & 0xF0) == 0xE0 ? 3
                          : (Lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
    // Length 0 means a continuation byte in lead position or a lead of 0xF8 and up. The size test
    // must come before the loop reads the following bytes.
    if (Length == 0 || Text.size() - At < Length) return false;
    // The mask strips the length marker: 0x0F remains for three bytes. 0xE2 0x82 0xAC starts with
    // 2, becomes 0x82 and ends as 0x20AC.
    uint32_t CodePoint = Lead & (0x7Fu >> Length);
    for (size_t I = 1; I < Length; ++I) {
      const uint8_t Next = Text[At + I];
      if ((Next & 0xC0) != 0x80) return false;
      CodePoint = CodePoint << 6 | (Next & 0x3Fu);
    }
    // 0xC0 0x80 would decode to 0 and so smuggle in a NUL; being below 0x80 it is refused as
    // overlong.
    const uint32_t Shortest = Length == 2 ? 0x80 : Length == 3 ? 0x800 : 0x10000;
    if (CodePoint < Shortest || CodePoint > 0x10FFFF ||
        (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
      return false;
    At += Length;
  }
  return true;
}

// ---- Writing ----

void TWireWriter::Byte(uint8_t Value) {
  // Without an output the writer only counts. WriteList needs this to learn a list's length, so
  // the size has to grow in both modes.
  if (FOut) FOut->push_back(Value);
  ++FSize;
}

void TWireWriter::Word(uint16_t Value) {
  Byte(static_cast<uint8_t>(Value >> 8));
  Byte(static_cast<uint8_t>(Value & 0xFF));
}

void TWireWriter::Four(uint32_t Value) {
  for (int Shift = 24; Shift >= 0; Shift -= 8) Byte(static_cast<uint8_t>((Value >> Shift) & 0xFF));
}

void TWireWriter::VarInt(size_t Value) {
  // A counting writer may be given more than the format can hold, so an oversized list can still
  // be measured.
  assert(!FOut || Value <= static_cast<size_t>(MaxRemainingLength));
  // The body runs at least once, so 0 is written as one byte. 321 gives 65 with the top bit set,
  // 0xC1, and then 0x02.
  do {
    auto Digit = static_cast<uint8_t>(Value % 128);
    Value /= 128;
    if (Value > 0) Digit |= 0x80;
    Byte(Digit);
  } while (Value > 0);
}

void TWireWriter::Raw(TByteView Bytes) {
  if (FOut) FOut->insert(FOut->end(), Bytes.begin(), Bytes.end());
  FSize += Bytes.size();
}

void TWireWriter::Prefixed(TByteView Bytes) {
  // The length has to fit the two-byte prefix, or the cast would drop its high bits and the reader
  // would lose its place. For properties, TextProblem and ValueProblem refuse longer values
  // beforehand.
  assert(Bytes.size() <= MaxEncodedStringLength);
  Word(static_cast<uint16_t>(Bytes.size()));
  Raw(Bytes);
}

// Must agree with TWireWriter::VarInt: 127 takes one byte, 128 two and 16,384 three.
size_t VarIntSize(size_t Value) {
  size_t Size = 1;
  for (; Value >= 128; Value /= 128) ++Size;
  return Size;
}

// ---- The property table ----

namespace {

using enum TMQTTMessageType;

// FOUR_BYTE and VARIABLE values are both uint32_t in memory, so code that handles such a value has
// to ask the row which form it has on the wire.
enum class TValueType : uint8_t {
  BYTE,
  TWO_BYTE,
  FOUR_BYTE,
  VARIABLE,
  STRING,
  BINARY,
  STRING_PAIR
};

// A will's property list: the bit past the sixteen packet types.
constexpr uint32_t WillPlace = 1u << 16;
constexpr uint32_t PublicationPlaces = PacketSet({PUBLISH}) | WillPlace;
// Every packet that has a property list, and a will.
constexpr uint32_t Everywhere =
    PacketSet({CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, SUBACK,
               UNSUBSCRIBE, UNSUBACK, DISCONNECT, AuthMessageType}) |
    WillPlace;

// Both sets are tested against the single bit of a TPlace. A new property needs a row, a struct
// field and a line in that struct's ForEachField.
struct TPropertyRow {
  uint8_t Id;
  std::string_view Name;
  TValueType Type;
  // The lists that may carry it.
  uint32_t Places;
  // The lists it may come in more than once; anywhere else a second one is a Protocol Error.
  uint32_t RepeatsIn = 0;
  // A zero is a Protocol Error.
  bool NonZero = false;
};

using enum TValueType;
// Lookups compare identifiers one by one and do not depend on the order of the rows. The order on
// the wire comes from ForEachField.
constexpr TPropertyRow PropertyTable[] = {
    {0x01, "Payload Format Indicator", BYTE, PublicationPlaces},
    {0x02, "Message Expiry Interval", FOUR_BYTE, PublicationPlaces},
    {0x03, "Content Type", STRING, PublicationPlaces},
    {0x08, "Response Topic", STRING, PublicationPlaces},
    {0x09, "Correlation Data", BINARY, PublicationPlaces},
    // A broker sends one for each subscription a publication matched.
    {0x0B, "Subscription Identifier", VARIABLE, PacketSet({PUBLISH, SUBSCRIBE}),
     PacketSet({PUBLISH}), true},
    {0x11, "Session Expiry Interval", FOUR_BYTE, PacketSet({CONNECT, CONNACK, DISCONNECT})},
    {0x12, "Assigned Client Identifier", STRING, PacketSet({CONNACK})},
    {0x13, "Server Keep Alive", TWO_BYTE, PacketSet({CONNACK})},
    {0x15, "Authentication Method", STRING, PacketSet({CONNECT, CONNACK, AuthMessageType})},
    {0x16, "Authentication Data", BINARY, PacketSet({CONNECT, CONNACK, AuthMessageType})},
    {0x17, "Request Problem Information", BYTE, PacketSet({CONNECT})},
    {0x18, "Will Delay Interval", FOUR_BYTE, WillPlace},
    {0x19, "Request Response Information", BYTE, PacketSet({CONNECT})},
    {0x1A, "Response Information", STRING, PacketSet({CONNACK})},
    {0x1C, "Server Reference", STRING, PacketSet({CONNACK, DISCONNECT})},
    {0x1F, "Reason String", STRING,
     PacketSet({CONNACK, PUBACK, PUBREC, PUBREL, PUBCOMP, SUBACK, UNSUBACK, DISCONNECT,
                AuthMessageType})},
    {0x21, "Receive Maximum", TWO_BYTE, PacketSet({CONNECT, CONNACK}), 0, true},
    {0x22, "Topic Alias Maximum", TWO_BYTE, PacketSet({CONNECT, CONNACK})},
    {0x23, "Topic Alias", TWO_BYTE, PacketSet({PUBLISH}), 0, true},
    {0x24, "Maximum QoS", BYTE, PacketSet({CONNACK})},
    {0x25, "Retain Available", BYTE, PacketSet({CONNACK})},
    {0x26, "User Property", STRING_PAIR, Everywhere, Everywhere},
    {0x27, "Maximum Packet Size", FOUR_BYTE, PacketSet({CONNECT, CONNACK}), 0, true},
    {0x28, "Wildcard Subscription Available", BYTE, PacketSet({CONNACK})},
    {0x29, "Subscription Identifier Available", BYTE, PacketSet({CONNACK})},
    {0x2A, "Shared Subscription Available", BYTE, PacketSet({CONNACK})},
};

// Evaluated at compile time only, where a missing identifier fails the build.
constexpr size_t RowOf(uint8_t Id) {
  for (size_t Row = 0; Row < std::size(PropertyTable); ++Row)
    if (PropertyTable[Row].Id == Id) return Row;
  throw "no property has this identifier";
}

// Takes the full decoded number: narrowed to a byte, 0x101 would pass for 0x01. Null means an
// unknown identifier.
const TPropertyRow* FindRow(uint32_t Id) {
  for (const TPropertyRow& Row : PropertyTable)
    if (Row.Id == Id) return &Row;
  return nullptr;
}

// Where a property list stands, for the table and for the words of a refusal.
struct TPlace {
  // Exactly one bit, either a packet type's or WillPlace.
  uint32_t Bit;
  std::string_view Name;
};

TPlace PlaceOf(TMQTTMessageType Packet) {
  return {PacketSet({Packet}), PacketName(Packet)};
}

constexpr TPlace Will{WillPlace, "a will"};

// The wire type a field's C++ type holds.
template <class TField>
consteval TValueType TypeOf() {
  // A list field counts as VARIABLE and a single uint32_t as FOUR_BYTE. A field type without a
  // branch here has no value to return, which fails the build.
  if constexpr (std::same_as<TField, std::optional<uint8_t>> ||
                std::same_as<TField, std::optional<bool>>)
    return BYTE;
  else if constexpr (std::same_as<TField, std::optional<uint16_t>>)
    return TWO_BYTE;
  else if constexpr (std::same_as<TField, std::optional<uint32_t>>)
    return FOUR_BYTE;
  else if constexpr (std::same_as<TField, std::vector<uint32_t>>)
    return VARIABLE;
  else if constexpr (std::same_as<TField, std::optional<std::string>>)
    return STRING;
  else if constexpr (std::same_as<TField, std::optional<TBytes>>)
    return BINARY;
  else if constexpr (std::same_as<TField, TMQTTUserProperties>)
    return STRING_PAIR;
}

// Hands Visit the table's row of property Id with the field that holds it; the compiler checks
// that the field holds the row's type.
template <uint8_t Id, class TField, class TVisit>
void Field(TField& Value, TVisit& Visit) {
  // The reference is to the table's own element, not a copy, so ReadList can recognise a row by
  // its address.
  constexpr const TPropertyRow& Row = PropertyTable[RowOf(Id)];
  // The const is removed because the same walk serves constant structs when writing and mutable
  // ones when reading.
  static_assert(Row.Type == TypeOf<std::remove_const_t<TField>>());
  Visit(Row, Value);
}

// The fields a publication and a will both carry, 0x01 to 0x09.
template <class TProperties, class TVisit>
void ForEachPublicationField(TProperties& Properties, TVisit& Visit) {
  Field<0x01>(Properties.PayloadFormatIndicator, Visit);
  Field<0x02>(Properties.MessageExpiryInterval, Visit);
  Field<0x03>(Properties.ContentType, Visit);
  Field<0x08>(Properties.ResponseTopic, Visit);
  Field<0x09>(Properties.CorrelationData, Visit);
}

// Each struct's fields, in the order of their identifiers, the order they are written in.
template <class TProperties, class TVisit>
requires std::same_as<std::remove_const_t<TProperties>, TMQTTProperties>
void ForEachField(TProperties& Properties, TVisit Visit) {
  // The visitor gets every field, present or not, and cannot end the walk early. Skipping absent
  // fields and ignoring the rest after a failure are the visitor's work.
  ForEachPublicationField(Properties, Visit);
  Field<0x0B>(Properties.SubscriptionIdentifiers, Visit);
  Field<0x11>(Properties.SessionExpiryInterval, Visit);
  Field<0x12>(Properties.AssignedClientIdentifier, Visit);
  Field<0x13>(Properties.ServerKeepAlive, Visit);
  Field<0x15>(Properties.AuthenticationMethod, Visit);
  Field<0x16>(Properties.AuthenticationData, Visit);
  Field<0x17>(Properties.RequestProblemInformation, Visit);
  Field<0x19>(Properties.RequestResponseInformation, Visit);
  Field<0x1A>(Properties.ResponseInformation, Visit);
  Field<0x1C>(Properties.ServerReference, Visit);
  Field<0x1F>(Properties.ReasonString, Visit);
  Field<0x21>(Properties.ReceiveMaximum, Visit);
  Field<0x22>(Properties.TopicAliasMaximum, Visit);
  Field<0x23>(Properties.TopicAlias, Visit);
  Field<0x24>(Properties.MaximumQoS, Visit);
  Field<0x25>(Properties.RetainAvailable, Visit);
  Field<0x26>(Properties.UserProperties, Visit);
  Field<0x27>(Properties.MaximumPacketSize, Visit);
  Field<0x28>(Properties.WildcardSubscriptionAvailable, Visit);
  Field<0x29>(Properties.SubscriptionIdentifierAvailable, Visit);
  Field<0x2A>(Properties.SharedSubscriptionAvailable, Visit);
}

template <class TProperties, class TVisit>
requires std::same_as<std::remove_const_t<TProperties>, TMQTTWillProperties>
void ForEachField(TProperties& Properties, TVisit Visit) {
  ForEachPublicationField(Properties, Visit);
  // 0x18 belongs between the shared fields, which end at 0x09, and the user properties at 0x26.
  Field<0x18>(Properties.WillDelayInterval, Visit);
  Field<0x26>(Properties.UserProperties, Visit);
}

template <class T>
bool Present(const std::optional<T>& Field) {
  // An optional that holds an empty string is present and is written with length 0, whereas an
  // empty list is the same as absence.
  return Field.has_value();
}
template <class T>
bool Present(const std::vector<T>& Field) {
  return !Field.empty();
}

std::string Named(const TPropertyRow& Row, std::string_view Words) {
  return std::string(Row.Name).append(Words);
}

// ---- Checking what goes out ----

std::optional<std::string> TextProblem(const TPropertyRow& Row, std::string_view Text) {
  // The size is tested first, so an oversized text is refused without being scanned.
  if (Text.size() > MaxEncodedStringLength) return Named(Row, " is too long");
  if (!IsMQTTText(BytesOf(Text))) return Named(Row, " is no UTF-8 text");
  return std::nullopt;
}

template <class T>
std::optional<std::string> ValueProblem(const TPropertyRow& Row, const T& Value) {
  // The uint8_t fields are Payload Format Indicator and Maximum QoS, and both stop at 1. A bool
  // matches no branch and has no wrong value.
  if constexpr (std::same_as<T, uint8_t>) {
    if (Value > 1) return Named(Row, " takes 0 or 1");
  } else if constexpr (std::same_as<T, uint16_t> || std::same_as<T, uint32_t>) {
    if (Row.NonZero && Value == 0) return Named(Row, " cannot be 0");
    // Four bytes of seven bits each end at 268,435,455; a larger identifier would need a fifth
    // byte, which the reader refuses.
    if (Row.Type == VARIABLE && Value > static_cast<uint32_t>(MaxRemainingLength))
      return Named(Row, " is over 268,435,455");
  } else if constexpr (std::same_as<T, std::string>) {
    return TextProblem(Row, Value);
  } else if constexpr (std::same_as<T, TBytes>) {
    if (Value.size() > MaxEncodedStringLength) return Named(Row, " is too long");
  } else if constexpr (std::same_as<T, TMQTTUserProperty>) {
    if (auto Problem = TextProblem(Row, Value.Name)) return Problem;
    return TextProblem(Row, Value.Value);
  }
  return std::nullopt;
}

template <class T>
std::optional<std::string> FieldProblem(const TPropertyRow& Row, const std::optional<T>& Field,
                                        const TPlace&) {
  return Field ? ValueProblem(Row, *Field) : std::nullopt;
}

template <class T>
std::optional<std::string> FieldProblem(const TPropertyRow& Row, const std::vector<T>& Field,
                                        const TPlace& Place) {
  // The place decides: two Subscription Identifiers pass in PUBLISH, but in SUBSCRIBE they give
  // "Subscription Identifier more than once in SUBSCRIBE".
  if (Field.size() > 1 && (Row.RepeatsIn & Place.Bit) == 0)
    return Named(Row, std::string(" more than once in ").append(Place.Name));
  for (const T& Value : Field)
    if (auto Problem = ValueProblem(Row, Value)) return Problem;
  return std::nullopt;
}

template <class TProperties>
std::optional<std::string> ListProblem(const TProperties& Properties, const TPlace& Place) {
  std::optional<std::string> Problem;
  ForEachField(Properties, [&](const TPropertyRow& Row, const auto& Field) {
    // The first problem found is kept, so the message is about the lowest offending identifier. An
    // absent field is fine in any place.
    if (Problem || !Present(Field)) return;
    if ((Row.Places & Place.Bit) == 0)
      Problem = Named(Row, std::string(" is not carried by ").append(Place.Name));
    else
      Problem = FieldProblem(Row, Field, Place);
  });
  return Problem;
}

// ---- Writing ----

void WriteValue(TWireWriter& Writer, const TPropertyRow&, uint8_t Value) {
  Writer.Byte(Value);
}
void WriteValue(TWireWriter& Writer, const TPropertyRow&, bool Value) {
  Writer.Byte(Value ? 1 : 0);
}
void WriteValue(TWireWriter& Writer, const TPropertyRow&, uint16_t Value) {
  Writer.Word(Value);
}
void WriteValue(TWireWriter& Writer, const TPropertyRow& Row, uint32_t Value) {
  // Serves both wire forms of a uint32_t: a Subscription Identifier of 5 takes one byte, a Session
  // Expiry Interval of 5 takes four.
  if (Row.Type == VARIABLE) {
    Writer.VarInt(Value);
  } else {
    Writer.Four(Value);
  }
}
void WriteValue(TWireWriter& Writer, const TPropertyRow&, const std::string& Value) {
  Writer.Prefixed(std::string_view(Value));
}
void WriteValue(TWireWriter& Writer, const TPropertyRow&, const TBytes& Value) {
  Writer.Prefixed(TByteView(Value));
}
void WriteValue(TWireWriter& Writer, const TPropertyRow&, const TMQTTUserProperty& Value) {
  Writer.Prefixed(std::string_view(Value.Name));
  Writer.Prefixed(std::string_view(Value.Value));
}

template <class T>
void WriteField(TWireWriter& Writer, const TPropertyRow& Row, const std::optional<T>& Field) {
  if (!Field) return;
  // The protocol makes the identifier a variable-length number; those in the table are below 128
  // and take one byte.
  Writer.VarInt(Row.Id);
  WriteValue(Writer, Row, *Field);
}

template <class T>
void WriteField(TWireWriter& Writer, const TPropertyRow& Row, const std::vector<T>& Field) {
  // The wire has no list form: each element repeats the identifier, and an empty list writes
  // nothing.
  for (const T& Value : Field) {
    Writer.VarInt(Row.Id);
    WriteValue(Writer, Row, Value);
  }
}

template <class TProperties>
void WriteList(TWireWriter& Writer, const TProperties& Properties) {
  // The length stands before the properties, so they are walked once to count and once to write. A
  // lone Topic Alias of 5 counts three bytes and gives 0x03 0x23 0x00 0x05. Both passes must
  // produce the same bytes, or the length would be wrong.
  const auto WriteAll = [&Properties](TWireWriter& To) {
    ForEachField(Properties,
                 [&To](const TPropertyRow& Row, const auto& Field) { WriteField(To, Row, Field); });
  };
  TWireWriter Counter;
  WriteAll(Counter);
  // Written for an empty set too, as a single 0.
  Writer.VarInt(Counter.Size());
  WriteAll(Writer);
}

// ---- Reading ----

template <class T>
TDecoded<T> ReadValue(TWireReader& Reader, const TPropertyRow& Row) {
  // The reader holds just the property list, so running out of bytes means that the value crosses
  // the list's end, even if the packet goes on.
  const auto Past = [&Row] { return Malformed(Named(Row, " runs past the properties")); };
  const auto Zero = [&Row] { return ProtocolError(Named(Row, " of 0")); };
  if constexpr (std::same_as<T, uint8_t> || std::same_as<T, bool>) {
    const auto Value = Reader.Byte();
    if (!Value) return Past();
    // Tested before the cast, which would turn a 2 into true for a bool field.
    if (*Value > 1) return ProtocolError(Named(Row, " other than 0 or 1"));
    return static_cast<T>(*Value);
  } else if constexpr (std::same_as<T, uint16_t> || std::same_as<T, uint32_t>) {
    std::optional<T> Value;
    if constexpr (std::same_as<T, uint16_t>) {
      Value = Reader.Word();
    } else {
      Value = Row.Type == VARIABLE ? Reader.VarInt() : Reader.Four();
    }
    if (!Value) return Past();
    // The check is the row's: a Topic Alias of 0 is refused, a Server Keep Alive of 0 is accepted.
    if (Row.NonZero && *Value == 0) return Zero();
    return *Value;
  } else if constexpr (std::same_as<T, std::string>) {
    const auto Text = Reader.Prefixed();
    if (!Text) return Past();
    if (!IsMQTTText(*Text)) return Malformed(Named(Row, " is no UTF-8 text"));
    return std::string(Text->begin(), Text->end());
  } else if constexpr (std::same_as<T, TBytes>) {
    const auto Bytes = Reader.Prefixed();
    if (!Bytes) return Past();
    return TBytes(Bytes->begin(), Bytes->end());
  } else if constexpr (std::same_as<T, TMQTTUserProperty>) {
    // Name and value are two prefixed strings in this order, so they are read in separate
    // statements. An error in either is reported under the property's name.
    auto Name = ReadValue<std::string>(Reader, Row);
    if (!Name) return Name.Error();
    auto Value = ReadValue<std::string>(Reader, Row);
    if (!Value) return Value.Error();
    return TMQTTUserProperty{std::move(*Name), std::move(*Value)};
  }
}

template <class T>
std::optional<TMQTTDecodeError> ReadField(TWireReader& Reader, const TPropertyRow& Row,
                                          std::optional<T>& Field, const TPlace&) {
  // A filled field means that the property came before in this list; without this check the later
  // value would silently replace the earlier.
  if (Field) return ProtocolError(Named(Row, " twice"));
  auto Value = ReadValue<T>(Reader, Row);
  if (!Value) return Value.Error();
  Field = std::move(*Value);
  return std::nullopt;
}

template <class T>
std::optional<TMQTTDecodeError> ReadField(TWireReader& Reader, const TPropertyRow& Row,
                                          std::vector<T>& Field, const TPlace& Place) {
  // Where repeats are allowed the values are appended, which keeps their order of arrival.
  if (!Field.empty() && (Row.RepeatsIn & Place.Bit) == 0)
    return ProtocolError(Named(Row, " twice"));
  auto Value = ReadValue<T>(Reader, Row);
  if (!Value) return Value.Error();
  Field.push_back(std::move(*Value));
  return std::nullopt;
}

template <class TProperties>
TDecoded<TProperties> ReadList(TWireReader& Reader, const TPlace& Place) {
  // A list has to begin with its length, even when it is empty; a length of 0 skips the loop and
  // gives a struct with nothing set.
  const auto Length = Reader.VarInt();
  if (!Length) return Malformed("the property length is cut short or longer than four bytes");
  const auto Bytes = Reader.Take(*Length);
  if (!Bytes) return Malformed("the properties run past the packet");
  // A reader of its own keeps a property from running into the packet's next bytes. The outer
  // reader already stands behind the list.
  TWireReader List(*Bytes);
  TProperties Properties;
  while (List.Left() > 0) {
    const auto Id = List.VarInt();
    if (!Id) return Malformed("a property identifier is cut short");
    const TPropertyRow* const Row = FindRow(*Id);
    // The form of an unknown property is not known, so it cannot be skipped and the whole list is
    // refused.
    if (!Row) return Malformed("unknown property identifier " + HexCode(*Id));
    // A known property in the wrong list: Topic Alias in CONNECT gives "Topic Alias in CONNECT".
    if ((Row->Places & Place.Bit) == 0)
      return ProtocolError(Named(*Row, std::string(" in ").append(Place.Name)));
    std::optional<TMQTTDecodeError> Error;
    [[maybe_unused]] bool Found = false;
    ForEachField(Properties, [&](const TPropertyRow& FieldRow, auto& Field) {
      // The identifier is known only at run time but the fields have different types, so the walk
      // offers all of them and the row's address picks the one to fill.
      if (&FieldRow != Row) return;
      Found = true;
      Error = ReadField(List, FieldRow, Field, Place);
    });
    // Fails when a row allows a place whose struct has no field for it. The value would then stay
    // unread and its bytes be taken for the next identifier.
    assert(Found && "every property a list may carry has a field");
    if (Error) return *std::move(Error);
  }
  return Properties;
}

}  // namespace

std::optional<std::string> PropertiesProblem(const TMQTTProperties& Properties,
                                             TMQTTMessageType Packet) {
  if (auto Problem = ListProblem(Properties, PlaceOf(Packet))) return Problem;
  // This rule joins two properties, which a table row cannot express. By now the table has limited
  // Authentication Data to the packets that may carry it.
  if (Properties.AuthenticationData && !Properties.AuthenticationMethod)
    return "Authentication Data needs an Authentication Method";
  return std::nullopt;
}

std::optional<std::string> PropertiesProblem(const TMQTTWillProperties& Properties) {
  return ListProblem(Properties, Will);
}

namespace {

using TText = TMQTTPropertyText;

TText TextOf(std::string_view Name, uint32_t Value) {
  return {Name, TText::NUMBER, std::to_string(Value)};
}
TText TextOf(std::string_view Name, bool Value) {
  return {Name, TText::NUMBER, Value ? "1" : "0"};
}
TText TextOf(std::string_view Name, const std::string& Value) {
  return {Name, TText::TEXT, Value};
}
TText TextOf(std::string_view Name, const TBytes& Value) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve(2 * Value.size());
  for (const uint8_t Byte : Value) {
    // The high half comes first, so byte 0x0A reads "0a".
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 0x0F];
  }
  return {Name, TText::BINARY, std::move(Text)};
}
TText TextOf(std::string_view Name, const TMQTTUserProperty& Value) {
  // The struct has Value before Key, hence the user property's value comes first here.
  return {Name, TText::PAIR, Value.Value, Value.Name};
}

template <class T>
void AddTexts(std::vector<TText>& Texts, const TPropertyRow& Row, const std::optional<T>& Field) {
  if (!Field) return;
  // Without widening, a uint8_t or uint16_t would fit the uint32_t and the bool overload equally
  // well and the call would not compile. A bool goes straight to its own overload.
  if constexpr (std::is_integral_v<T> && !std::same_as<T, bool>) {
    Texts.push_back(TextOf(Row.Name, uint32_t{*Field}));
  } else {
    Texts.push_back(TextOf(Row.Name, *Field));
  }
}
template <class T>
void AddTexts(std::vector<TText>& Texts, const TPropertyRow& Row, const std::vector<T>& Field) {
  for (const T& Value : Field) Texts.push_back(TextOf(Row.Name, Value));
}

}  // namespace

bool TMQTTProperties::Empty() const {
  bool Any = false;
  // Uses the shared walk, so a property added to ForEachField is counted here as well.
  ForEachField(*this, [&](const TPropertyRow&, const auto& Field) { Any = Any || Present(Field); });
  return !Any;
}

std::vector<TMQTTPropertyText> PropertyTexts(const TMQTTProperties& Properties) {
  std::vector<TMQTTPropertyText> Texts;
  // The order of the texts is that of ForEachField, which therefore has to stay sorted by
  // identifier.
  ForEachField(Properties,
               [&](const TPropertyRow& Row, const auto& Field) { AddTexts(Texts, Row, Field); });
  return Texts;
}

void WriteProperties(TWireWriter& Writer, const TMQTTProperties& Properties) {
  WriteList(Writer, Properties);
}

void WriteProperties(TWireWriter& Writer, const TMQTTWillProperties& Properties) {
  WriteList(Writer, Properties);
}

TDecoded<TMQTTProperties> ReadProperties(TWireReader& Reader, TMQTTMessageType Packet) {
  auto Properties = ReadList<TMQTTProperties>(Reader, PlaceOf(Packet));
  // Checked after the whole list is read, because properties may come in any order and the method
  // may follow the data.
  if (Properties && Properties->AuthenticationData && !Properties->AuthenticationMethod)
    return ProtocolError("Authentication Data without an Authentication Method");
  return Properties;
}

TDecoded<TMQTTWillProperties> ReadWillProperties(TWireReader& Reader) {
  return ReadList<TMQTTWillProperties>(Reader, Will);
}

}  // namespace Tarvisk
