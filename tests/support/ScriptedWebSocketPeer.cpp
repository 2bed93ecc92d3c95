/*
 * Plays the server's end of a WebSocket on top of the scripted broker's raw byte exchange. After
 * the HTTP upgrade, data flows upwards in layers: ReadFrame unmasks one frame, ReadPayload joins
 * the payloads in FPayload, and ReadPacket cuts MQTT packets out of that stream, whatever the
 * frame boundaries. Each layer turns its wait into one deadline and hands down only the time left,
 * so nested reads share a single limit. Breaches of the protocol are noted in FFault for the test
 * to look at.
 */
#include "ScriptedWebSocketPeer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace {

using TClock = std::chrono::steady_clock;

// Rounds up, so that 0.4 ms left still gives a wait of 1 ms, and a deadline already past gives 0
// instead of a negative wait.
std::chrono::milliseconds Left(TClock::time_point Deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()),
                  std::chrono::milliseconds(0));
}

// The value of header Name (any case) in Request; empty when it has none.
std::string HeaderValue(const std::string& Request, std::string Name) {
  std::string Lower = Request;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  std::transform(Name.begin(), Name.end(), Name.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  // The leading line break ties the name to the start of a header line, so neither the request
  // line nor the tail of a longer header name can match.
  const size_t At = Lower.find("\r\n" + Name + ":");
  if (At == std::string::npos) return {};
  // Skips the line break (2), the name and the colon (1); positions found in the lowered copy hold
  // for Request too, whose case must be kept for the value.
  size_t From = At + 3 + Name.size();
  while (From < Request.size() && Request[From] == ' ') ++From;
  return Request.substr(From, Request.find("\r\n", From) - From);
}

}  // namespace

std::string TScriptedWebSocketPeer::ReadRequest(std::chrono::milliseconds Wait) {
  const auto Deadline = TClock::now() + Wait;
  std::string Request;
  // Reads byte by byte up to the blank line, so that frames sent right behind the request stay
  // unread for ReadFrame.
  while (Request.size() < 4 || Request.compare(Request.size() - 4, 4, "\r\n\r\n") != 0) {
    const Bytes Byte = FBroker.Read(1, Left(Deadline));
    if (Byte.empty()) return {};
    Request.push_back(static_cast<char>(Byte[0]));
  }
  return Request;
}

std::string TScriptedWebSocketPeer::Accepting(const std::string& Request,
                                              const std::string& Extra) {
  const std::string Key = HeaderValue(Request, "Sec-WebSocket-Key");
  // The fixed GUID that the WebSocket protocol appends to the key before hashing.
  const std::string Salted = Key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> Digest{};
  SHA1(reinterpret_cast<const unsigned char*>(Salted.data()), Salted.size(), Digest.data());
  // The 20 bytes of a SHA-1 digest become 28 Base64 characters, and EVP_EncodeBlock adds a
  // terminating zero: 29 bytes, which fit. Length leaves the zero out.
  std::array<unsigned char, 32> Accept{};
  const int Length = EVP_EncodeBlock(Accept.data(), Digest.data(), SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(Accept.data()), static_cast<size_t>(Length)) +
         "\r\nSec-WebSocket-Protocol: mqtt\r\n" + Extra + "\r\n";
}

std::string TScriptedWebSocketPeer::Upgrade() {
  std::string Request = ReadRequest();
  if (!Request.empty()) SendText(Accepting(Request));
  return Request;
}

std::optional<TScriptedWebSocketPeer::TFrame> TScriptedWebSocketPeer::ReadFrame(
    std::chrono::milliseconds Wait) {
  const auto Deadline = TClock::now() + Wait;
  const Bytes Head = FBroker.Read(2, Left(Deadline));
  if (Head.size() < 2) return std::nullopt;
  TFrame Frame;
  Frame.Fin = (Head[0] & 0x80) != 0;
  Frame.Opcode = Head[0] & 0x0F;
  if ((Head[1] & 0x80) == 0) {
    FFault = "a client frame without a mask";
    return std::nullopt;
  }
  uint64_t Length = Head[1] & 0x7F;
  // Lengths up to 125 stand in the second byte itself; 126 announces 2 further length bytes and
  // 127 announces 8.
  const size_t Extended = Length == 126 ? 2 : Length == 127 ? 8 : 0;
  if (Extended > 0) {
    const Bytes More = FBroker.Read(Extended, Left(Deadline));
    if (More.size() < Extended) return std::nullopt;
    Length = 0;
    // Most significant byte first: 01 00 gives 1 << 8 | 0 = 256.
    for (const uint8_t Byte : More) Length = Length << 8 | Byte;
  }
  const Bytes Key = FBroker.Read(4, Left(Deadline));
  if (Key.size() < 4) return std::nullopt;
  std::array<uint8_t, 4> Mask{Key[0], Key[1], Key[2], Key[3]};
  // A repeated mask is only recorded; the frame is still read and returned. FLastMask holds the
  // key just before this one, while FMasks gathers all of them for DistinctMasks.
  if (FLastMask == Mask) FFault = "two frames in a row with the same mask";
  FLastMask = Mask;
  FMasks.insert(Mask);
  Frame.Payload = FBroker.Read(static_cast<size_t>(Length), Left(Deadline));
  if (Frame.Payload.size() < Length) return std::nullopt;
  for (size_t I = 0; I < Frame.Payload.size(); ++I) Frame.Payload[I] ^= Mask[I % 4];
  // Counts complete frames only: the returns above leave before it.
  ++FFrames;
  return Frame;
}

TScriptedWebSocketPeer::Bytes TScriptedWebSocketPeer::ReadPayload(size_t Count,
                                                                  std::chrono::milliseconds Wait) {
  const auto Deadline = TClock::now() + Wait;
  while (FPayload.size() < Count) {
    const auto Frame = ReadFrame(Left(Deadline));
    if (!Frame) break;
    // Binary frames (2) and continuations (0) carry the stream. Any other opcode, such as a ping,
    // ends the read with a fault; that frame is already consumed and its payload is not added.
    if (Frame->Opcode != 0x2 && Frame->Opcode != 0x0) {
      FFault = "a frame of opcode " + std::to_string(Frame->Opcode) + " among the data";
      break;
    }
    FPayload.insert(FPayload.end(), Frame->Payload.begin(), Frame->Payload.end());
  }
  // What a frame brought beyond Count stays in FPayload for the next call, so one frame may hold
  // several packets and one packet may span several frames.
  const size_t Taken = std::min(Count, FPayload.size());
  Bytes Out(FPayload.begin(), FPayload.begin() + static_cast<ptrdiff_t>(Taken));
  FPayload.erase(FPayload.begin(), FPayload.begin() + static_cast<ptrdiff_t>(Taken));
  return Out;
}

TScriptedWebSocketPeer::Bytes TScriptedWebSocketPeer::ReadPacket(std::chrono::milliseconds Wait) {
  const auto Deadline = TClock::now() + Wait;
  Bytes Packet = ReadPayload(1, Left(Deadline));
  if (Packet.empty()) return {};
  // Remaining length: 7 bits per byte, low group first, high bit set while more follow.
  size_t Remaining = 0;
  // Example: C1 02 gives 0x41 | 2 << 7 = 65 + 256 = 321. MQTT allows four length bytes (shifts 0
  // to 21), so a fifth makes the packet invalid.
  for (int Shift = 0;; Shift += 7) {
    const Bytes Byte = ReadPayload(1, Left(Deadline));
    if (Shift > 21 || Byte.empty()) return {};
    Packet.push_back(Byte[0]);
    Remaining |= static_cast<size_t>(Byte[0] & 0x7F) << Shift;
    if ((Byte[0] & 0x80) == 0) break;
  }
  const Bytes Data = ReadPayload(Remaining, Left(Deadline));
  if (Data.size() < Remaining) return {};
  Packet.insert(Packet.end(), Data.begin(), Data.end());
  return Packet;
}

TScriptedWebSocketPeer::Bytes TScriptedWebSocketPeer::Frame(
    uint8_t Opcode, const Bytes& Payload, bool Fin, std::optional<std::array<uint8_t, 4>> Mask) {
  Bytes Out;
  Out.push_back(static_cast<uint8_t>((Fin ? 0x80 : 0) | Opcode));
  const uint8_t MaskBit = Mask ? 0x80 : 0;
  const uint64_t Length = Payload.size();
  // Picks the shortest length form: 125 bytes fit in the second byte, 126 to 65535 take the marker
  // 126 and two bytes, and larger payloads the marker 127 and eight.
  if (Length < 126) {
    Out.push_back(static_cast<uint8_t>(MaskBit | Length));
  } else if (Length < 65536) {
    Out.push_back(static_cast<uint8_t>(MaskBit | 126));
    Out.push_back(static_cast<uint8_t>(Length >> 8));
    Out.push_back(static_cast<uint8_t>(Length));
  } else {
    Out.push_back(static_cast<uint8_t>(MaskBit | 127));
    for (int Shift = 56; Shift >= 0; Shift -= 8)
      Out.push_back(static_cast<uint8_t>(Length >> Shift));
  }
  if (Mask) Out.insert(Out.end(), Mask->begin(), Mask->end());
  const size_t At = Out.size();
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  // Masking starts at the payload, so the key index counts from At and not from the start of the
  // frame.
  if (Mask)
    for (size_t I = At; I < Out.size(); ++I) Out[I] ^= (*Mask)[(I - At) % 4];
  return Out;
}
