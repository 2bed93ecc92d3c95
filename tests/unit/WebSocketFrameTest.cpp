// WebSocket frames: the client's headers and masking against bytes written out from the frame
// layout, and the decoder of the server's frames against tables of frames, fed whole, a byte at
// a time and cut at every position.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "WebSocketFrame.h"

using namespace Tarvisk;

namespace {

using enum TWebSocketOpcode;
using enum TWebSocketFault;
using TBytes = std::vector<uint8_t>;

// The masking key of the standard's examples.
constexpr TWebSocketMask Mask = {0x37, 0xFA, 0x21, 0x3D};
// The decoder's bound in the tables: a 64 KiB frame passes.
constexpr uint64_t MaxFrame = 70000;

// Bytes written as hex pairs, "82 05 48".
TBytes Hex(std::string_view Text) {
  TBytes Bytes;
  std::istringstream In{std::string(Text)};
  unsigned Byte = 0;
  while (In >> std::hex >> Byte) Bytes.push_back(static_cast<uint8_t>(Byte));
  return Bytes;
}

TBytes operator+(TBytes A, const TBytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TBytes Text(std::string_view Chars) {
  return {Chars.begin(), Chars.end()};
}

std::string AsText(std::span<const uint8_t> Bytes) {
  return {Bytes.begin(), Bytes.end()};
}

// What the decoder reported, in order: the payload of binary messages as one text between
// control frames (wherever the frames and pieces were cut), the control frames, a fault.
struct TTrace {
  std::string Events;
  TWebSocketFault Fault = NONE;
  bool operator==(const TTrace&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TTrace& T) {
  return Out << "\"" << T.Events << "\" fault " << int(T.Fault);
}

// Feeds Input in pieces that end at Cuts (ascending), then the rest.
TTrace Decode(const TBytes& Input, const std::vector<size_t>& Cuts, uint64_t Max = MaxFrame) {
  TWebSocketDecoder Decoder(Max);
  TTrace Trace;
  std::string Data;
  const auto Note = [&](const std::string& Event) {
    if (!Data.empty()) Trace.Events += (Trace.Events.empty() ? "data:" : " data:") + Data;
    Data.clear();
    if (!Event.empty()) Trace.Events += (Trace.Events.empty() ? "" : " ") + Event;
  };
  size_t From = 0;
  std::vector<size_t> Ends = Cuts;
  Ends.push_back(Input.size());
  for (const size_t End : Ends) {
    std::span<const uint8_t> Rest(Input.data() + From, End - From);
    From = End;
    while (!Rest.empty()) {
      const TWebSocketEvent Event = Decoder.Next(Rest);
      EXPECT_LE(Event.Taken, Rest.size());
      switch (Event.Kind) {
        case TWebSocketEvent::MORE_NEEDED:
          EXPECT_EQ(Event.Taken, Rest.size());
          break;
        case TWebSocketEvent::PAYLOAD:
          // The payload is the last bytes taken, uncopied.
          EXPECT_FALSE(Event.Payload.empty());
          EXPECT_EQ(Event.Payload.data() + Event.Payload.size(), Rest.data() + Event.Taken);
          EXPECT_GE(Event.Payload.data(), Rest.data());
          Data += AsText(Event.Payload);
          break;
        case TWebSocketEvent::PING:
          Note("ping:" + AsText(Event.Payload));
          break;
        case TWebSocketEvent::PONG:
          Note("pong:" + AsText(Event.Payload));
          break;
        case TWebSocketEvent::CLOSE:
          Note("close" + (Event.CloseCode ? ":" + std::to_string(*Event.CloseCode) : "") +
               (Event.Payload.empty() ? "" : ":" + AsText(Event.Payload)));
          break;
        case TWebSocketEvent::FAILED:
          Note("");
          Trace.Fault = Decoder.Fault();
          // A fault is final.
          EXPECT_EQ(Decoder.Next(Rest.subspan(Event.Taken)).Kind, TWebSocketEvent::FAILED);
          EXPECT_EQ(Decoder.Next(Rest.subspan(Event.Taken)).Taken, 0U);
          return Trace;
      }
      Rest = Rest.subspan(Event.Taken);
    }
  }
  Note("");
  return Trace;
}

// Input decoded whole, a byte at a time, and in two pieces cut at every position (a long input
// at every position of its headers and at every 4093rd after): the same trace every way.
TTrace DecodeEveryWay(const TBytes& Input) {
  TTrace Whole = Decode(Input, {});
  std::vector<size_t> EveryByte;
  for (size_t Cut = 1; Cut < Input.size(); ++Cut) EveryByte.push_back(Cut);
  EXPECT_EQ(Decode(Input, EveryByte), Whole) << "a byte at a time";
  for (size_t Cut = 1; Cut < Input.size(); Cut += (Input.size() > 1024 && Cut > 16) ? 4093U : 1U)
    EXPECT_EQ(Decode(Input, {Cut}), Whole) << "cut at " << Cut;
  return Whole;
}

TEST(WebSocketFrame, ClientHeadersCarryEachLengthForm) {
  struct TCase {
    TWebSocketOpcode Opcode;
    uint64_t Length;
    TBytes Header;
  };
  const TCase Cases[] = {
      {BINARY, 0, Hex("82 80 37 fa 21 3d")},
      {BINARY, 5, Hex("82 85 37 fa 21 3d")},
      {BINARY, 125, Hex("82 fd 37 fa 21 3d")},
      {BINARY, 126, Hex("82 fe 00 7e 37 fa 21 3d")},
      {BINARY, 256, Hex("82 fe 01 00 37 fa 21 3d")},
      {BINARY, 65535, Hex("82 fe ff ff 37 fa 21 3d")},
      {BINARY, 65536, Hex("82 ff 00 00 00 00 00 01 00 00 37 fa 21 3d")},
      {BINARY, 0x100000000, Hex("82 ff 00 00 00 01 00 00 00 00 37 fa 21 3d")},
      {BINARY, 0x7fffffffffffffff, Hex("82 ff 7f ff ff ff ff ff ff ff 37 fa 21 3d")},
      {CLOSE, 2, Hex("88 82 37 fa 21 3d")},
      {PONG, 125, Hex("8a fd 37 fa 21 3d")},
  };
  for (const TCase& Case : Cases) {
    const TWebSocketFrameHeader Header = ClientFrameHeader(Case.Opcode, Case.Length, Mask);
    EXPECT_EQ(TBytes(Header.View().begin(), Header.View().end()), Case.Header) << Case.Length;
  }
}

// The standard's masked "Hello", sent here as a binary frame, and its masked pong.
TEST(WebSocketFrame, MaskingGivesTheStandardsExample) {
  TBytes Payload = Text("Hello");
  MaskPayload(Payload, Mask);
  EXPECT_EQ(Payload, Hex("7f 9f 4d 51 58"));
  EXPECT_EQ(ClientControlFrame(PONG, Text("Hello"), Mask), Hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"));
  EXPECT_EQ(ClientControlFrame(CLOSE, {}, Mask), Hex("88 80 37 fa 21 3d"));
}

// Word by word, then byte by byte: every length and every starting offset into the payload
// gives what masking byte by byte from the payload's start does, piece by piece as well.
TEST(WebSocketFrame, MaskingWorksInPiecesAtAnyOffset) {
  TBytes Plain(70);
  for (size_t I = 0; I < Plain.size(); ++I) Plain[I] = static_cast<uint8_t>(I * 7 + 1);
  TBytes Masked = Plain;
  for (size_t I = 0; I < Masked.size(); ++I) Masked[I] ^= Mask[I % 4];
  for (size_t Cut = 0; Cut <= Plain.size(); ++Cut) {
    TBytes Pieces = Plain;
    MaskPayload(std::span(Pieces).first(Cut), Mask, 0);
    MaskPayload(std::span(Pieces).subspan(Cut), Mask, Cut);
    EXPECT_EQ(Pieces, Masked) << "cut at " << Cut;
    MaskPayload(Pieces, Mask);
    EXPECT_EQ(Pieces, Plain) << "unmasked again, cut at " << Cut;
  }
}

TEST(WebSocketFrame, ClosePayloadCarriesCodeAndReason) {
  EXPECT_EQ(ClosePayload(WS_CLOSE_NORMAL), Hex("03 e8"));
  EXPECT_EQ(ClosePayload(WS_CLOSE_PROTOCOL_ERROR, "bye"), Hex("03 ea 62 79 65"));
  EXPECT_EQ(ClosePayload(WS_CLOSE_MESSAGE_TOO_BIG, std::string(200, 'a')),
            Hex("03 f1") + TBytes(123, 'a'));
  // A reason cut to fit ends before a character it would split (U+00E9, two bytes).
  const std::string Long = std::string(122, 'a') + "\xc3\xa9";
  EXPECT_EQ(ClosePayload(WS_CLOSE_NORMAL, Long), Hex("03 e8") + TBytes(122, 'a'));
  EXPECT_EQ(ClosePayload(WS_CLOSE_NORMAL, std::string(121, 'a') + "\xc3\xa9"),
            Hex("03 e8") + TBytes(121, 'a') + Hex("c3 a9"));
}

TEST(WebSocketFrame, ServerFramesAreDecoded) {
  const TBytes Hello = Hex("48 65 6c 6c 6f");
  struct TCase {
    TBytes Input;
    std::string Events;
  };
  const TCase Cases[] = {
      {Hex("82 05") + Hello, "data:Hello"},
      {Hex("02 03 48 65 6c 80 02 6c 6f"), "data:Hello"},
      {Hex("02 03 48 65 6c 00 00 00 01 6c 80 01 6f"), "data:Hello"},
      // Control frames between the fragments of a message.
      {Hex("02 03 48 65 6c 89 05") + Hello + Hex("8a 00 80 02 6c 6f"),
       "data:Hel ping:Hello pong: data:lo"},
      {Hex("89 05") + Hello, "ping:Hello"},
      {Hex("89 00"), "ping:"},
      {Hex("8a 05") + Hello, "pong:Hello"},
      {Hex("88 00"), "close"},
      {Hex("88 02 03 e8"), "close:1000"},
      {Hex("88 05 03 e9 62 79 65"), "close:1001:bye"},
      {Hex("89 7d") + TBytes(125, 'p'), "ping:" + std::string(125, 'p')},
      {Hex("82 00 82 01 41 82 00"), "data:A"},
      {Hex("82 7e 01 00") + TBytes(256, 'b'), "data:" + std::string(256, 'b')},
      // The 16-bit form holding a length the 7-bit form could carry.
      {Hex("82 7e 00 02 41 42"), "data:AB"},
      {Hex("82 7f 00 00 00 00 00 01 00 00") + TBytes(65536, 'c'),
       "data:" + std::string(65536, 'c')},
      {Hex("82 7f 00 00 00 00 00 01 11 70") + TBytes(MaxFrame, 'd'),
       "data:" + std::string(MaxFrame, 'd')},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(DecodeEveryWay(Case.Input), (TTrace{Case.Events, NONE})) << Case.Events;
}

TEST(WebSocketFrame, ProtocolFaultsFailTheStream) {
  struct TCase {
    TBytes Input;
    TWebSocketFault Fault;
    std::string EventsBefore;
  };
  std::vector<TCase> Cases = {
      {Hex("82 85 37 fa 21 3d 7f 9f 4d 51 58"), MASKED, ""},
      {Hex("8a 80 37 fa 21 3d"), MASKED, ""},
      {Hex("81 05 48 65 6c 6c 6f"), TEXT_FRAME, ""},
      {Hex("01 03 48 65 6c 80 02 6c 6f"), TEXT_FRAME, ""},
      {Hex("c2 01 41"), RESERVED_BITS, ""},
      {Hex("a2 01 41"), RESERVED_BITS, ""},
      {Hex("92 01 41"), RESERVED_BITS, ""},
      {Hex("89 7e 00 7e") + TBytes(126, 'p'), CONTROL_TOO_LONG, ""},
      {Hex("88 7f 00 00 00 00 00 00 00 7e"), CONTROL_TOO_LONG, ""},
      {Hex("09 00"), CONTROL_FRAGMENTED, ""},
      {Hex("02 01 41 08 00"), CONTROL_FRAGMENTED, "data:A"},
      {Hex("88 01 03"), CLOSE_ONE_BYTE, ""},
      {Hex("80 02 6c 6f"), CONTINUATION_UNSTARTED, ""},
      {Hex("00 02 6c 6f"), CONTINUATION_UNSTARTED, ""},
      {Hex("82 01 41 80 01 42"), CONTINUATION_UNSTARTED, "data:A"},
      {Hex("02 01 41 82 01 42"), MESSAGE_UNFINISHED, "data:A"},
      {Hex("02 01 41 89 00 02 01 42"), MESSAGE_UNFINISHED, "data:A ping:"},
      {Hex("82 7f 80 00 00 00 00 00 00 00"), LENGTH_TOP_BIT, ""},
      {Hex("82 7f ff ff ff ff ff ff ff ff"), LENGTH_TOP_BIT, ""},
      {Hex("82 7f 00 00 00 00 00 01 11 71"), FRAME_TOO_LONG, ""},
      {Hex("82 7f 00 00 00 01 00 00 00 00"), FRAME_TOO_LONG, ""},
      {Hex("82 01 41 02 7f 7f ff ff ff ff ff ff ff"), FRAME_TOO_LONG, "data:A"},
  };
  for (const int Opcode : {3, 4, 5, 6, 7, 0xb, 0xc, 0xd, 0xe, 0xf})
    Cases.push_back({TBytes{static_cast<uint8_t>(0x80 | Opcode), 0x00}, RESERVED_OPCODE, ""});
  for (const TCase& Case : Cases)
    EXPECT_EQ(DecodeEveryWay(Case.Input), (TTrace{Case.EventsBefore, Case.Fault}))
        << Case.EventsBefore << " fault " << int(Case.Fault);
}

// The caller's bound holds to the byte, and a fault stops the decoder at the byte that shows it.
TEST(WebSocketFrame, BoundAndFaultsHoldToTheByte) {
  EXPECT_EQ(Decode(Hex("82 05 48 65 6c 6c 6f"), {}, 5), (TTrace{"data:Hello", NONE}));
  EXPECT_EQ(Decode(Hex("82 06 48 65 6c 6c 6f 21"), {}, 5), (TTrace{"", FRAME_TOO_LONG}));
  TWebSocketDecoder Decoder(MaxFrame);
  const TBytes Masked = Hex("82 85 37 fa 21 3d");
  const TWebSocketEvent Event = Decoder.Next(Masked);
  EXPECT_EQ(Event.Kind, TWebSocketEvent::FAILED);
  EXPECT_EQ(Event.Taken, 2U);
  EXPECT_STREQ(Decoder.Reason(), "the server sent a masked frame");
}

}  // namespace
