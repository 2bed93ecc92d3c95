#pragma once

// The opening handshake of a WebSocket client carrying MQTT: the upgrade request, and a reader
// of the server's answer that is fed bytes as they arrive. Pure: no socket, thread or clock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Tarvisk {

// Bytes of nonce in a Sec-WebSocket-Key.
constexpr size_t WebSocketNonceSize = 16;
// An answer whose header block runs longer than this is no upgrade worth waiting for.
constexpr size_t MaxUpgradeAnswerSize = size_t{16} * 1024;

// Where the upgrade goes: the broker's host and port, and the path of its WebSocket endpoint.
struct TWebSocketTarget {
  std::string Host;  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t Port = 80;
  std::string Path = "/";  // sent as given (an empty one as "/"); no CR, LF or space in it
  bool Secure = false;     // wss: TLS under the WebSocket, default port 443 instead of 80
};

// The Sec-WebSocket-Key for Nonce: its base64 text.
std::string WebSocketKey(std::span<const uint8_t, WebSocketNonceSize> Nonce);
// The Sec-WebSocket-Accept a server must answer Key with; empty when OpenSSL cannot hash (out of
// memory), which no answer then matches.
std::string WebSocketAccept(std::string_view Key);
// The HTTP request that asks Target for a WebSocket speaking mqtt, with Key.
std::string WebSocketUpgradeRequest(const TWebSocketTarget& Target, std::string_view Key);

// Why an upgrade failed.
enum class TWebSocketUpgradeFault : uint8_t {
  NONE,
  REFUSED,         // an HTTP status other than 101
  NOT_HTTP,        // the answer is not HTTP
  TLS_RECORD,      // the answer is a TLS record: the port expects TLS
  MQTT_PACKET,     // the answer is an MQTT packet: the port speaks MQTT without WebSocket
  MALFORMED,       // HTTP, but a status or header line that cannot be read
  NOT_UPGRADED,    // 101 without Upgrade: websocket or Connection: upgrade
  WRONG_ACCEPT,    // no Sec-WebSocket-Accept, or not the one for the key
  NO_SUBPROTOCOL,  // the server did not choose mqtt
  TOO_LONG,        // the header block ran past MaxUpgradeAnswerSize
  CLOSED,          // the connection ended before the answer did
};

// Reads the server's answer to an upgrade request, resumable across reads: each Feed takes what
// it needs of the bytes given, and the reader says when it has the whole header block (DONE) or
// has found a fault (FAILED, with Fault and a Reason a user can read, such as "WebSocket upgrade
// refused: 404 Not Found"). Faults are found as early as the bytes allow: a first byte that
// begins no HTTP answer fails at once. One thread at a time.
class TWebSocketAnswerReader {
 public:
  enum TState : uint8_t { MORE_NEEDED, DONE, FAILED };

  // Key: the Sec-WebSocket-Key sent in the request.
  explicit TWebSocketAnswerReader(std::string_view Key);

  // Reads on in Data and returns how many of its bytes belong to the answer. Once DONE, the rest
  // of Data are the server's first frames, which may come in the same read. Takes nothing once
  // DONE or FAILED.
  size_t Feed(std::span<const uint8_t> Data);
  // The connection ended: a fault unless the answer was complete.
  void PeerClosed();

  TState State() const { return FState; }
  TWebSocketUpgradeFault Fault() const { return FFault; }
  const std::string& Reason() const { return FReason; }

 private:
  void TakeLine(std::string_view Line);
  void TakeStatusLine(std::string_view Line);
  void TakeHeader(std::string_view Line);
  // The blank line: the header block is complete.
  void Finish();
  void FailNotHttp(uint8_t FirstByte);
  void Fail(TWebSocketUpgradeFault Fault, std::string Reason);

  std::string FExpectedAccept;
  TState FState = MORE_NEEDED;
  TWebSocketUpgradeFault FFault = TWebSocketUpgradeFault::NONE;
  std::string FReason;
  // Bytes taken so far, and the line they end in.
  size_t FTaken = 0;
  std::string FLine;
  bool FStatusSeen = false;
  bool FUpgradeSeen = false;
  bool FConnectionSeen = false;
  bool FAcceptSeen = false;
  std::string FAccept;
  bool FProtocolSeen = false;
  std::string FProtocol;
};

}  // namespace Tarvisk
