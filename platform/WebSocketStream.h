#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BlockSocket.h"
#include "ByteStream.h"
#include "WebSocketFrame.h"
#include "WebSocketHandshake.h"

namespace Tarvisk {

// Codes of WebSocket failures, beside the lower socket's codes; far above any errno value.
constexpr int SOCK_WS_UPGRADE = 3001;   // the upgrade failed: ErrorDetail gives the reader's reason
constexpr int SOCK_WS_PROTOCOL = 3002;  // the server's frames broke the protocol: the decoder's
constexpr int SOCK_WS_CLOSED = 3003;    // the server closed: "WebSocket close 1011: its reason"
constexpr int SOCK_WS_NO_RANDOM = 3004;  // no random bytes for a key or a mask
// The connection ended before the upgrade's answer did: ErrorDetail says where.
constexpr int SOCK_WS_UPGRADE_CUT = 3005;

// MQTT over a WebSocket, on a TCP socket (TLS inside it for wss) that the owner keeps and sets
// up (TLS, time-outs) and that must outlive this stream.
//
// The upgrade is part of the connection attempt: Connect starts the socket's attempt, and the
// upgrade request and its answer go on in the waits of CanWrite and SendBuffer (and of a
// receive), after the TCP connect and the TLS handshake, so that every limit and Interrupt that
// bounds an attempt bounds the upgrade too. A failed upgrade fails the attempt with
// SOCK_WS_UPGRADE.
//
// Every send goes out as binary frames, each masked with a fresh key; what is received is the
// payload of the server's binary frames, however packets and frames align. A ping is answered
// with a pong between frames: by the receiving thread when no send is under way, otherwise by the
// sending thread once its frame is out. The server's close is answered with a close and ends the
// stream with SOCK_WS_CLOSED; frames that break the protocol are answered with a close 1002 and
// end it with SOCK_WS_PROTOCOL. Finish sends the client's close after the last packet.
//
// Threads as for any byte stream: one receives while another sends.
class TWebSocketStream : public TByteStream {
 public:
  // The longest frame payload taken from the server by default: the largest MQTT packet (a fixed
  // header byte, four bytes of length, 268,435,455 bytes), which the receive path bounds a packet
  // by too. Brokers frame packets one by one or cut them, never pack more than that into a frame,
  // so a longer frame is a fault, found at its header before any of it is held.
  static constexpr uint64_t MaxServerFrame = 1 + 4 + uint64_t{268'435'455};
  // Sends are cut into frames of at most this many payload bytes, so that a pong waits for no
  // more than one of them and no send copies more than this for its mask.
  static constexpr size_t MaxClientFrame = 64UL * 1024;

  explicit TWebSocketStream(TTCPBlockSocket& Lower);
  ~TWebSocketStream() override;

  // The path of the broker's WebSocket endpoint, sent as given; and whether the socket runs TLS
  // (it names the default port in the Host header).
  std::string Path = "/mqtt";
  bool Secure = false;
  // The longest frame payload taken from the server, from the next Connect: lower it to the
  // largest packet the client accepts (a Maximum Packet Size it announced).
  uint64_t MaxFrame = MaxServerFrame;

  void Connect(const std::string& Host, const std::string& Port) override;
  bool CanWrite(int Timeout) override;
  int SendBuffer(const void* Buffer, int Length,
                 std::chrono::steady_clock::time_point GiveUpAt =
                     std::chrono::steady_clock::time_point::max()) override;
  // A call that reports fewer bytes taken than given must be followed by one that begins with the
  // rest, as the writer does: part of them may be framed already.
  size_t SendNow(const void* Buffer, size_t Length) override;
  void Finish() override;
  void Interrupt() override;
  void Shutdown() override;
  void CloseSocket() override;

 protected:
  size_t ReceiveChunk(void* Into, size_t Size,
                      std::chrono::steady_clock::time_point Deadline) override;

 private:
  using TClock = std::chrono::steady_clock;
  enum class TPhase : uint8_t { IDLE, SENDING_REQUEST, READING_ANSWER, OPEN, FAILED };

  // Advances the upgrade until it is decided or Deadline passes; true when decided.
  bool AdvanceUpgrade(TClock::time_point Deadline);
  bool SendRequest(TClock::time_point Deadline);
  bool ReadAnswer(TClock::time_point Deadline);
  void Fail(int Code, std::string Detail);
  // The stream's failure as LastError; false.
  bool ReportFailure() const;
  TClock::time_point Stalled() const;

  // Under FSendLock. A frame of Opcode into FOut; false when no mask could be drawn.
  bool AppendFrame(TWebSocketOpcode Opcode, const uint8_t* Data, size_t Length);
  bool DrawMask(TWebSocketMask& Mask);
  // Moves the control frames due into FOut, after the frame it holds.
  bool AppendControls();
  // Writes FOut, at most until GiveUpAt; true once it all went.
  bool FlushOut(TClock::time_point GiveUpAt);
  // Skips the first bytes of a send that an earlier SendNow framed already.
  size_t SkipFramed(size_t Length);

  // From the receiving thread: a control frame to send, now when no send is under way.
  void QueueControl(TWebSocketOpcode Opcode, std::vector<uint8_t> Payload);
  // Sends the control frames due, unless another thread's send is under way (it sends them).
  void SendControlsIfIdle();
  // The payload the decoder finds in FRaw, into Into; the count.
  size_t Decode(uint8_t* Into, size_t Size);
  void OnClose(const TWebSocketEvent& Event);

  TTCPBlockSocket& FLower;
  std::atomic<bool> FInterrupted{false};
  // The upgrade and the connection's state: written by the thread that connects, and then, on a
  // failure, by whichever thread meets it. The first failure is the one reported: Fail writes its
  // code and words under FFailLock, and only while the phase is not FAILED yet.
  std::atomic<TPhase> FPhase{TPhase::IDLE};
  mutable std::mutex FFailLock;
  int FFailCode = SOCK_OK;
  std::string FFailDetail;
  std::string FRequest;
  size_t FRequestSent = 0;
  std::optional<TWebSocketAnswerReader> FReader;
  // The receiving side: bytes from the socket not decoded yet.
  std::vector<uint8_t> FRaw;
  size_t FRawPos = 0;
  size_t FRawEnd = 0;
  TWebSocketDecoder FDecoder{MaxServerFrame};

  // The sending side: frames on their way, and how many leading bytes of the next send are among
  // them. Masks are drawn in batches.
  std::mutex FSendLock;
  std::vector<uint8_t> FOut;
  size_t FOutFrom = 0;
  size_t FOwed = 0;
  std::array<uint8_t, 256> FMasks{};
  size_t FMaskPos = 256;
  // A close went: nothing follows it.
  bool FCloseSent = false;
  // Control frames due from the receiving thread.
  std::mutex FControlLock;
  std::vector<std::pair<TWebSocketOpcode, std::vector<uint8_t>>> FControls;
  std::atomic<bool> FControlDue{false};
};

}  // namespace Tarvisk
