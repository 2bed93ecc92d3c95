// Arbitrary server bytes through one of the WebSocket client's readers: built as
// fuzz_websocket_answer, the upgrade answer reader; with TARVISK_FUZZ_FRAMES, as
// fuzz_websocket_frames, the frame decoder. Two programs rather than one, so that each gets the
// whole of a run's time and a corpus of its own. The first byte is a piece size for feeding the
// rest (0: whole). Each piece is fed from a buffer of its own size, so that a read past it is
// caught. Fed in pieces, either reader ends exactly as it does fed whole: the same bytes
// taken, the same outcome; no step takes more than it was given; the decoder's payload is a span
// of the bytes it took and never more of them, and a control frame's payload is at most 125
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "WebSocketFrame.h"
#include "WebSocketHandshake.h"

using namespace Tarvisk;

namespace {

void Check(bool Holds) {
  if (!Holds) std::abort();
}

// The example key of the WebSocket standard: the seeds answer it.
constexpr std::string_view Key = "dGhlIHNhbXBsZSBub25jZQ==";
// Small enough that the seeds' neighbours reach it.
constexpr uint64_t MaxFrame = 1000;

// Input cut into pieces of Size bytes (all of it at once when Size is 0), each in a buffer of
// its own.
std::vector<std::vector<uint8_t>> Pieces(std::span<const uint8_t> Input, size_t Size) {
  std::vector<std::vector<uint8_t>> Result;
  if (Size == 0) Size = std::max<size_t>(Input.size(), 1);
  for (size_t From = 0; From < Input.size(); From += Size) {
    const auto Piece = Input.subspan(From, std::min(Size, Input.size() - From));
    Result.emplace_back(Piece.begin(), Piece.end());
  }
  return Result;
}

struct TAnswerOutcome {
  TWebSocketAnswerReader::TState State;
  TWebSocketUpgradeFault Fault;
  std::string Reason;
  size_t Taken;
  bool operator==(const TAnswerOutcome&) const = default;
};

TAnswerOutcome ReadAnswer(std::span<const uint8_t> Input, size_t PieceSize) {
  TWebSocketAnswerReader Reader(Key);
  size_t Taken = 0;
  for (const std::vector<uint8_t>& Piece : Pieces(Input, PieceSize)) {
    const bool Reading = Reader.State() == TWebSocketAnswerReader::MORE_NEEDED;
    const size_t Step = Reader.Feed(Piece);
    Check(Step <= Piece.size() && (Reading || Step == 0));
    Check(Step == Piece.size() || Reader.State() != TWebSocketAnswerReader::MORE_NEEDED);
    Taken += Step;
  }
  Check(Taken <= MaxUpgradeAnswerSize + 1);
  const bool Failed = Reader.State() == TWebSocketAnswerReader::FAILED;
  Check(Failed == (Reader.Fault() != TWebSocketUpgradeFault::NONE));
  Check(Failed == !Reader.Reason().empty());
  return {Reader.State(), Reader.Fault(), Reader.Reason(), Taken};
}

// The payload bytes of binary and continuation frames in Taken, the bytes the decoder took,
// walked here on their own: the frames' lengths bound what the decoder may hand out. A frame cut
// off by the end of Taken counts the part of its payload that Taken holds.
uint64_t DataBytesIn(std::span<const uint8_t> Taken) {
  uint64_t Total = 0;
  size_t Pos = 0;
  while (Taken.size() - Pos >= 2) {
    const uint8_t Opcode = Taken[Pos] & 0x0F;
    const uint8_t Short = Taken[Pos + 1] & 0x7F;
    const size_t Extra = Short == 126 ? 2 : Short == 127 ? 8 : 0;
    if (Taken.size() - Pos - 2 < Extra) break;
    uint64_t Length = Short < 126 ? Short : 0;
    for (size_t I = 0; I < Extra; ++I) Length = (Length << 8) | Taken[Pos + 2 + I];
    Pos += 2 + Extra;
    const uint64_t Here = std::min<uint64_t>(Length, Taken.size() - Pos);
    if (Opcode == 0x0 || Opcode == 0x2) Total += Here;
    Pos += static_cast<size_t>(Here);
  }
  return Total;
}

// What the decoder reported: the payload as one text, and each control frame.
struct TFrameOutcome {
  std::string Events;
  TWebSocketFault Fault = TWebSocketFault::NONE;
  size_t Taken = 0;
  bool operator==(const TFrameOutcome&) const = default;
};

TFrameOutcome DecodeFrames(std::span<const uint8_t> Input, size_t PieceSize) {
  TWebSocketDecoder Decoder(MaxFrame);
  TFrameOutcome Outcome;
  std::string Payload;
  const auto Note = [&](char Kind, const TWebSocketEvent& Event) {
    Check(Event.Payload.size() <= MaxControlPayload);
    Outcome.Events += "d" + Payload + Kind + std::to_string(Event.CloseCode.value_or(0)) +
                      std::string(Event.Payload.begin(), Event.Payload.end());
    Payload.clear();
  };
  size_t PayloadBytes = 0;
  for (const std::vector<uint8_t>& Piece : Pieces(Input, PieceSize)) {
    std::span<const uint8_t> Rest(Piece);
    while (!Rest.empty() && Decoder.Fault() == TWebSocketFault::NONE) {
      const TWebSocketEvent Event = Decoder.Next(Rest);
      Check(Event.Taken <= Rest.size());
      Check(Event.Taken > 0 || Event.Kind == TWebSocketEvent::FAILED);
      switch (Event.Kind) {
        case TWebSocketEvent::MORE_NEEDED:
          Check(Event.Taken == Rest.size() && Event.Payload.empty());
          break;
        case TWebSocketEvent::PAYLOAD:
          Check(!Event.Payload.empty() && Event.Payload.data() >= Rest.data() &&
                Event.Payload.data() + Event.Payload.size() == Rest.data() + Event.Taken);
          PayloadBytes += Event.Payload.size();
          Payload.append(Event.Payload.begin(), Event.Payload.end());
          break;
        case TWebSocketEvent::PING:
        case TWebSocketEvent::PONG:
        case TWebSocketEvent::CLOSE:
          Note(static_cast<char>('0' + Event.Kind), Event);
          break;
        case TWebSocketEvent::FAILED:
          Check(Decoder.Fault() != TWebSocketFault::NONE && *Decoder.Reason() != '\0');
          break;
      }
      Outcome.Taken += Event.Taken;
      Rest = Rest.subspan(Event.Taken);
    }
  }
  Check(PayloadBytes == DataBytesIn(Input.first(Outcome.Taken)));
  Outcome.Events += "d" + Payload;
  Outcome.Fault = Decoder.Fault();
  return Outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const size_t PieceSize = Data[0];
  const std::span<const uint8_t> Input(Data + 1, Size - 1);
#ifdef TARVISK_FUZZ_FRAMES
  Check(DecodeFrames(Input, PieceSize) == DecodeFrames(Input, 0));
#else
  Check(ReadAnswer(Input, PieceSize) == ReadAnswer(Input, 0));
#endif
  return 0;
}
