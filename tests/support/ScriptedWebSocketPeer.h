#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ScriptedBroker.h"

// The server's side of a WebSocket, played by the test over a scripted broker's connection: it
// reads the client's upgrade request and answers it, reads the client's frames (checking that
// each is masked, and with a key other than the one before it) and sends frames of its own,
// unmasked. Every key is kept, so that a test can ask whether any came twice in a session. Every
// wait is bounded.
class TScriptedWebSocketPeer {
 public:
  using Bytes = std::vector<uint8_t>;
  struct TFrame {
    uint8_t Opcode = 0;
    bool Fin = false;
    Bytes Payload;  // unmasked
  };

  explicit TScriptedWebSocketPeer(TScriptedBroker& Broker) : FBroker(Broker) {}

  // Reads the request's header block; empty on time-out or close.
  std::string ReadRequest(std::chrono::milliseconds Wait = TScriptedBroker::DefaultWait);
  // The accepting answer for Request: 101, the upgrade headers, Sec-WebSocket-Accept computed
  // here from the request's key, and the mqtt subprotocol; Extra goes before the blank line.
  static std::string Accepting(const std::string& Request, const std::string& Extra = {});
  // Reads the request and accepts it; the request, empty when none came.
  std::string Upgrade();

  // The client's next frame; none on time-out, close, or a frame that is not masked (Fault then
  // says so).
  std::optional<TFrame> ReadFrame(std::chrono::milliseconds Wait = TScriptedBroker::DefaultWait);
  // The payload of the client's binary frames up to Count bytes; whatever came on failure.
  Bytes ReadPayload(size_t Count, std::chrono::milliseconds Wait = TScriptedBroker::DefaultWait);
  // One whole MQTT packet out of the client's binary payload; empty on failure.
  Bytes ReadPacket(std::chrono::milliseconds Wait = TScriptedBroker::DefaultWait);
  // Frames read so far, how many different keys they were masked with, and what was wrong with
  // one (empty while nothing was).
  size_t FramesRead() const { return FFrames; }
  size_t DistinctMasks() const { return FMasks.size(); }
  const std::string& Fault() const { return FFault; }

  // A server's frame: FIN as asked, no mask unless Mask is given.
  static Bytes Frame(uint8_t Opcode, const Bytes& Payload, bool Fin = true,
                     std::optional<std::array<uint8_t, 4>> Mask = std::nullopt);
  bool Send(const Bytes& Data) { return FBroker.Send(Data); }
  // Data in one binary frame.
  bool SendBinary(const Bytes& Data) { return Send(Frame(0x2, Data)); }
  bool SendText(const std::string& Text) { return FBroker.Send(Bytes(Text.begin(), Text.end())); }

 private:
  TScriptedBroker& FBroker;
  std::optional<std::array<uint8_t, 4>> FLastMask;
  std::set<std::array<uint8_t, 4>> FMasks;
  size_t FFrames = 0;
  std::string FFault;
  Bytes FPayload;
};
