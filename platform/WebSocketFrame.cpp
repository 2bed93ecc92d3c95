/*
 * Builds the masked frames a client sends and decodes the server's frames through a state machine
 * that can stop after any byte. On the sending side a header is written first and the payload is
 * masked separately, with the same mask the header carries. On the receiving side Next feeds
 * header bytes one by one through the checks, then takes payload in runs; the decoder's fields
 * carry the position in the frame and in the message from one call to the next. The first check
 * that fails records a fault, which stops the loop.
 */
#include "WebSocketFrame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace Tarvisk {

namespace {

constexpr uint8_t FinBit = 0x80;
constexpr uint8_t ReservedBits = 0x70;
constexpr uint8_t OpcodeBits = 0x0F;
constexpr uint8_t MaskBit = 0x80;
constexpr uint8_t LengthBits = 0x7F;
// Seven-bit lengths that announce a 16-bit and a 64-bit length after them.
constexpr uint8_t Length16 = 126;
constexpr uint8_t Length64 = 127;

bool IsControl(TWebSocketOpcode Opcode) {
  // Bit 3 splits the opcodes, so reserved values 0xB to 0xF count as control too; IsKnown rejects
  // those.
  return (static_cast<uint8_t>(Opcode) & 0x08) != 0;
}

// The opcode is cast from four raw bits, so it may hold a value with no enumerator; such a value
// falls out of the switch.
bool IsKnown(TWebSocketOpcode Opcode) {
  using enum TWebSocketOpcode;
  switch (Opcode) {
    case CONTINUATION:
    case TEXT:
    case BINARY:
    case CLOSE:
    case PING:
    case PONG:
      return true;
  }
  return false;
}

// Count bytes of Value, most significant first.
void PutBigEndian(uint8_t* Into, uint64_t Value, size_t Count) {
  // Fills from the last byte back: 0x1234 in two bytes stores 0x34 at index 1, then 0x12 at index
  // 0.
  for (size_t I = Count; I-- > 0; Value >>= 8) Into[I] = static_cast<uint8_t>(Value);
}

uint64_t BigEndian(const uint8_t* From, size_t Count) {
  uint64_t Value = 0;
  for (size_t I = 0; I < Count; ++I) Value = (Value << 8) | From[I];
  return Value;
}

}  // namespace

TWebSocketFrameHeader ClientFrameHeader(TWebSocketOpcode Opcode, uint64_t Length,
                                        const TWebSocketMask& Mask) {
  assert(Length >> 63 == 0 && (!IsControl(Opcode) || Length <= MaxControlPayload));
  TWebSocketFrameHeader Header;
  Header.Bytes[0] = FinBit | static_cast<uint8_t>(Opcode);
  // The shortest length form that fits is chosen. 125 gives the second byte 0xFD; 200 gives 0xFE,
  // 0x00, 0xC8 and a size of 4 before the mask.
  if (Length < Length16) {
    Header.Bytes[1] = MaskBit | static_cast<uint8_t>(Length);
    Header.Size = 2;
  } else if (Length <= 0xFFFF) {
    Header.Bytes[1] = MaskBit | Length16;
    PutBigEndian(&Header.Bytes[2], Length, 2);
    Header.Size = 4;
  } else {
    Header.Bytes[1] = MaskBit | Length64;
    PutBigEndian(&Header.Bytes[2], Length, 8);
    Header.Size = 10;
  }
  std::ranges::copy(Mask, Header.Bytes.begin() + static_cast<ptrdiff_t>(Header.Size));
  Header.Size += Mask.size();
  return Header;
}

// Eight bytes at a time: the mask, turned to the phase of Data's first byte, twice over in one
// word. Byte order does not matter, since the word is loaded and stored as the data are.
void MaskPayload(std::span<uint8_t> Data, const TWebSocketMask& Mask, uint64_t Offset) {
  std::array<uint8_t, 8> Turned{};
  // With Offset 5 the turned mask starts at Mask[1], so a payload masked in pieces comes out as if
  // masked at once.
  for (size_t I = 0; I < Turned.size(); ++I) Turned[I] = Mask[(Offset + I) % Mask.size()];
  uint64_t Word = 0;
  std::memcpy(&Word, Turned.data(), sizeof Word);
  uint8_t* Bytes = Data.data();
  size_t I = 0;
  for (; I + sizeof Word <= Data.size(); I += sizeof Word) {
    uint64_t Chunk = 0;
    std::memcpy(&Chunk, Bytes + I, sizeof Chunk);
    Chunk ^= Word;
    std::memcpy(Bytes + I, &Chunk, sizeof Chunk);
  }
  for (; I < Data.size(); ++I) Bytes[I] ^= Turned[I % Mask.size()];
}

std::vector<uint8_t> ClientControlFrame(TWebSocketOpcode Opcode, std::span<const uint8_t> Payload,
                                        const TWebSocketMask& Mask) {
  const TWebSocketFrameHeader Header = ClientFrameHeader(Opcode, Payload.size(), Mask);
  std::vector<uint8_t> Frame(Header.View().begin(), Header.View().end());
  Frame.insert(Frame.end(), Payload.begin(), Payload.end());
  // Only the copy in Frame is masked, and only past the header, which must go out as it is.
  MaskPayload(std::span(Frame).subspan(Header.Size), Mask);
  return Frame;
}

std::vector<uint8_t> ClosePayload(uint16_t Code, std::string_view Reason) {
  // Cut at a character's start, so that the reason stays UTF-8.
  size_t Size = std::min(Reason.size(), MaxControlPayload - 2);
  // Reason[Size] is the first byte dropped. If a two-byte character sits at 122 and 123, the cut
  // at 123 meets a continuation byte and moves back to 122. A reason that fits skips the loop.
  while (Size < Reason.size() && Size > 0 && (static_cast<uint8_t>(Reason[Size]) & 0xC0) == 0x80)
    --Size;
  std::vector<uint8_t> Payload(2 + Size);
  PutBigEndian(Payload.data(), Code, 2);
  std::copy_n(Reason.begin(), Size, Payload.begin() + 2);
  return Payload;
}

TWebSocketEvent TWebSocketDecoder::Next(std::span<const uint8_t> Data) {
  size_t Pos = 0;
  while (FFault == TWebSocketFault::NONE && Pos < Data.size()) {
    if (!FInPayload) {
      // A data frame with an empty payload yields no event; decoding goes on with the next header.
      if (TakeHeaderByte(Data[Pos++]) || FFault != TWebSocketFault::NONE) continue;
      if (FControl && FLeft == 0) return ControlEvent(Pos);
      continue;
    }
    // The minimum is taken in 64 bits, before narrowing, so a large FLeft is not truncated where
    // size_t is smaller.
    const size_t Count = static_cast<size_t>(std::min<uint64_t>(FLeft, Data.size() - Pos));
    const std::span<const uint8_t> Part = Data.subspan(Pos, Count);
    Pos += Count;
    FLeft -= Count;
    // The state is updated before any return, so the next call resumes in this payload or at a new
    // header.
    FInPayload = FLeft > 0;
    if (!FControl) return {TWebSocketEvent::PAYLOAD, Pos, Part, {}};
    // The copy cannot overrun: CheckSecondByte has refused control lengths above 125, and
    // FControlSize restarts at 0 with each header.
    std::ranges::copy(Part, FControlPayload.begin() + static_cast<ptrdiff_t>(FControlSize));
    FControlSize += Count;
    if (FLeft == 0) return ControlEvent(Pos);
  }
  if (FFault != TWebSocketFault::NONE) return {TWebSocketEvent::FAILED, Pos, {}, {}};
  return {TWebSocketEvent::MORE_NEEDED, Pos, {}, {}};
}

const char* TWebSocketDecoder::Reason() const {
  using enum TWebSocketFault;
  switch (FFault) {
    case NONE:
      return "";
    case MASKED:
      return "the server sent a masked frame";
    case TEXT_FRAME:
      return "the server sent a text frame, where MQTT travels in binary frames";
    case RESERVED_OPCODE:
      return "the server sent a frame with a reserved opcode";
    case RESERVED_BITS:
      return "the server sent a frame with reserved bits set";
    case CONTROL_TOO_LONG:
      return "the server sent a control frame longer than 125 bytes";
    case CONTROL_FRAGMENTED:
      return "the server sent a fragmented control frame";
    case CLOSE_ONE_BYTE:
      return "the server sent a close frame with a 1-byte payload";
    case CONTINUATION_UNSTARTED:
      return "the server sent a continuation frame with no message begun";
    case MESSAGE_UNFINISHED:
      return "the server began a message inside an unfinished one";
    case LENGTH_TOP_BIT:
      return "the server sent a frame length with its most significant bit set";
    case FRAME_TOO_LONG:
      return "the server sent a frame longer than the client takes";
  }
  return "";
}

bool TWebSocketDecoder::TakeHeaderByte(uint8_t Byte) {
  FHeader[FHeaderSize++] = Byte;
  if (FHeaderSize == 1) return CheckFirstByte(Byte);
  if (FHeaderSize == 2) {
    if (!CheckSecondByte(Byte)) return false;
  }
  // The length is 2 until the second byte sets it to 2, 4 or 10, so a short frame completes right
  // here.
  if (FHeaderSize < FHeaderLength) return true;
  if (!CheckLength()) return false;
  FHeaderSize = 0;
  FHeaderLength = 2;
  FLeft = FLength;
  FInPayload = FLeft > 0;
  FControlSize = 0;
  return false;
}

bool TWebSocketDecoder::CheckFirstByte(uint8_t Byte) {
  using enum TWebSocketOpcode;
  using enum TWebSocketFault;
  if ((Byte & ReservedBits) != 0) return Fail(RESERVED_BITS);
  const bool Final = (Byte & FinBit) != 0;
  FOpcode = static_cast<TWebSocketOpcode>(Byte & OpcodeBits);
  FControl = IsControl(FOpcode);
  if (!IsKnown(FOpcode)) return Fail(RESERVED_OPCODE);
  if (FOpcode == TEXT) return Fail(TEXT_FRAME);
  // Control frames return before FInMessage is touched, so a ping between two fragments leaves the
  // message open.
  if (FControl) return Final || Fail(CONTROL_FRAGMENTED);
  if (FOpcode == CONTINUATION && !FInMessage) return Fail(CONTINUATION_UNSTARTED);
  if (FOpcode == BINARY && FInMessage) return Fail(MESSAGE_UNFINISHED);
  FInMessage = !Final;
  return true;
}

bool TWebSocketDecoder::CheckSecondByte(uint8_t Byte) {
  using enum TWebSocketFault;
  if ((Byte & MaskBit) != 0) return Fail(MASKED);
  const uint8_t Length = Byte & LengthBits;
  // This also refuses 126 and 127, so a control frame never has an extended length.
  if (FControl && Length > MaxControlPayload) return Fail(CONTROL_TOO_LONG);
  FHeaderLength = Length == Length16 ? 4 : Length == Length64 ? 10 : 2;
  return true;
}

bool TWebSocketDecoder::CheckLength() {
  using enum TWebSocketFault;
  const uint8_t Short = FHeader[1] & LengthBits;
  // The bytes 0x7E, 0x01, 0xF4 make a header of 4 bytes and a length of 500.
  FLength = Short < Length16 ? Short : BigEndian(&FHeader[2], FHeaderLength - 2);
  // Tested before the bound, so that such a length gets its own fault instead of FRAME_TOO_LONG.
  if (FLength >> 63 != 0) return Fail(LENGTH_TOP_BIT);
  if (FLength > FMaxFrameLength) return Fail(FRAME_TOO_LONG);
  if (FOpcode == TWebSocketOpcode::CLOSE && FLength == 1) return Fail(CLOSE_ONE_BYTE);
  return true;
}

TWebSocketEvent TWebSocketDecoder::ControlEvent(size_t Taken) const {
  using enum TWebSocketOpcode;
  TWebSocketEvent Event{TWebSocketEvent::PONG, Taken, {FControlPayload.data(), FControlSize}, {}};
  if (FOpcode == PING) Event.Kind = TWebSocketEvent::PING;
  if (FOpcode == CLOSE) {
    Event.Kind = TWebSocketEvent::CLOSE;
    // A close with an empty payload leaves CloseCode unset; a size of 1 was refused by
    // CheckLength. Otherwise the code is cut off the front and the reason remains.
    if (FControlSize >= 2) {
      Event.CloseCode = static_cast<uint16_t>(BigEndian(FControlPayload.data(), 2));
      Event.Payload = Event.Payload.subspan(2);
    }
  }
  return Event;
}

// Returns false so that a check can record its fault and stop in one statement.
bool TWebSocketDecoder::Fail(TWebSocketFault Fault) {
  FFault = Fault;
  return false;
}

}  // namespace Tarvisk
