#pragma once

// WebSocket framing on the client's side: the header of a frame it sends, the masking of its
// payload, and a resumable decoder of the frames the server sends. Pure: no socket, thread or
// clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Tarvisk {

enum class TWebSocketOpcode : uint8_t {
  CONTINUATION = 0x0,
  TEXT = 0x1,
  BINARY = 0x2,
  CLOSE = 0x8,
  PING = 0x9,
  PONG = 0xA,
};

// Close status codes the client sends or meets.
constexpr uint16_t WS_CLOSE_NORMAL = 1000;
constexpr uint16_t WS_CLOSE_GOING_AWAY = 1001;
constexpr uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t WS_CLOSE_UNSUPPORTED_DATA = 1003;
constexpr uint16_t WS_CLOSE_MESSAGE_TOO_BIG = 1009;
constexpr uint16_t WS_CLOSE_INTERNAL_ERROR = 1011;

// A control frame's payload is at most this long.
constexpr size_t MaxControlPayload = 125;

// Every frame a client sends is masked with a fresh key (DrawSecureRandom, Random.h).
using TWebSocketMask = std::array<uint8_t, 4>;

// The header of a frame the client sends: FIN set, masked with Mask, 2 to 14 bytes.
struct TWebSocketFrameHeader {
  std::array<uint8_t, 14> Bytes{};
  size_t Size = 0;
  std::span<const uint8_t> View() const { return {Bytes.data(), Size}; }
};

// The header of a whole (unfragmented) frame of Opcode with a payload of Length bytes, which
// must be below 2^63, and at most MaxControlPayload for a control frame.
TWebSocketFrameHeader ClientFrameHeader(TWebSocketOpcode Opcode, uint64_t Length,
                                        const TWebSocketMask& Mask);

// Masks Data in place, or unmasks it: Data is the payload's part that starts Offset bytes into
// the payload, so that a payload can be masked piece by piece.
void MaskPayload(std::span<uint8_t> Data, const TWebSocketMask& Mask, uint64_t Offset = 0);

// A whole control frame the client sends (a pong, a close): header and masked payload.
std::vector<uint8_t> ClientControlFrame(TWebSocketOpcode Opcode, std::span<const uint8_t> Payload,
                                        const TWebSocketMask& Mask);
// The payload of a close with Code and a UTF-8 Reason (cut to fit a control frame).
std::vector<uint8_t> ClosePayload(uint16_t Code, std::string_view Reason = {});

// Why the server's frames broke the protocol.
enum class TWebSocketFault : uint8_t {
  NONE,
  MASKED,                  // a server's frame is never masked
  TEXT_FRAME,              // MQTT travels in binary frames
  RESERVED_OPCODE,         // 0x3 to 0x7, 0xB to 0xF
  RESERVED_BITS,           // RSV1 to RSV3, with no extension agreed
  CONTROL_TOO_LONG,        // over MaxControlPayload
  CONTROL_FRAGMENTED,      // a control frame without FIN
  CLOSE_ONE_BYTE,          // half a status code
  CONTINUATION_UNSTARTED,  // a continuation with no message under way
  MESSAGE_UNFINISHED,      // a new data frame inside an unfinished message
  LENGTH_TOP_BIT,          // a 64-bit length with its most significant bit set
  FRAME_TOO_LONG,          // over the bound the decoder was made with
};

// What the decoder found in the bytes given.
struct TWebSocketEvent {
  enum TKind : uint8_t {
    MORE_NEEDED,  // every byte given was taken and nothing is to be reported
    PAYLOAD,      // payload bytes of a binary message, as a span of the input
    PING,         // a whole ping: answer it with a pong of the same Payload
    PONG,
    CLOSE,  // a whole close: CloseCode when it carries one, Payload its UTF-8 reason
    FAILED,
  };
  TKind Kind = MORE_NEEDED;
  // How many bytes of the input this step took.
  size_t Taken = 0;
  // PAYLOAD: within the input; PING, PONG, CLOSE: within the decoder, until its next call.
  std::span<const uint8_t> Payload;
  std::optional<uint16_t> CloseCode;
};

// Decodes the frames a server sends, fed any number of bytes at a time, and hands out the
// payload of binary messages as it comes (a span of the input, nothing copied) and control frames
// whole; control frames between the fragments of a message are handled there. The caller loops:
//
//   while (!Data.empty()) {
//     const TWebSocketEvent Event = Decoder.Next(Data);
//     Data = Data.subspan(Event.Taken);
//     ...act on Event.Kind...
//   }
//
// A fault is final: Fault() names it, and every later call returns FAILED taking nothing. One
// thread at a time.
class TWebSocketDecoder {
 public:
  // MaxFrameLength: the longest frame payload taken; a longer one fails with FRAME_TOO_LONG.
  explicit TWebSocketDecoder(uint64_t MaxFrameLength) : FMaxFrameLength(MaxFrameLength) {}

  TWebSocketEvent Next(std::span<const uint8_t> Data);

  TWebSocketFault Fault() const { return FFault; }
  // Words for Fault(), e.g. "the server sent a masked frame".
  const char* Reason() const;

 private:
  // Takes one header byte; true while the header goes on.
  bool TakeHeaderByte(uint8_t Byte);
  bool CheckFirstByte(uint8_t Byte);
  bool CheckSecondByte(uint8_t Byte);
  bool CheckLength();
  TWebSocketEvent ControlEvent(size_t Taken) const;
  bool Fail(TWebSocketFault Fault);

  uint64_t FMaxFrameLength;
  TWebSocketFault FFault = TWebSocketFault::NONE;
  // The frame's header as it arrives, and how long it will be.
  std::array<uint8_t, 10> FHeader{};
  size_t FHeaderSize = 0;
  size_t FHeaderLength = 2;
  bool FInPayload = false;
  TWebSocketOpcode FOpcode = TWebSocketOpcode::BINARY;
  bool FControl = false;
  uint64_t FLength = 0;
  uint64_t FLeft = 0;
  // A binary message has begun and its final frame has not come.
  bool FInMessage = false;
  std::array<uint8_t, MaxControlPayload> FControlPayload{};
  size_t FControlSize = 0;
};

}  // namespace Tarvisk
