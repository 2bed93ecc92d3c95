#pragma once

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BlockSocket.h"
#include "MQTTCodec.h"
#include "MQTTOptions.h"
#include "MQTTPacket.h"
#include "MQTTTypes.h"
#include "MQTTWriter.h"
#include "Thread.h"
#include "WebSocketStream.h"

namespace Tarvisk {

namespace MQTTReadThread {
// The packet being received: its first byte and its remaining bytes. The bytes are held in a
// string so that a publication's payload can be the very buffer they arrived in.
struct TMQTTMessage {
  uint8_t FixedHeader = 0;
  std::string Data;
};
}  // namespace MQTTReadThread

enum TRxStates { RX_START, RX_FIXED_HEADER, RX_LENGTH, RX_DATA, RX_ERROR };

// Receive time-out in milliseconds. Between packets it only means the broker is idle.
constexpr int RxTimeoutMs = 1000;

// The receive states that read a packet, over any source that offers RecvByte, RecvBufferEx and
// LastError (the connection's byte stream on a live connection, a scripted socket in tests and
// fuzzing).
// Each step reads what its state needs and returns the next state; Dispatch gets every packet
// read in full, and may take its data.
//
// Each receive waits for RxTimeoutMs, or for as long as ReceiveWait says when one is set (the
// keep-alive's next deadline). A wait that runs out leaves the machine in its state, except
// inside a packet's data: there a whole RxTimeoutMs without a byte ends the connection, while a
// shorter wait that runs out keeps what arrived and goes on.
template <class TSocket>
class TRxMachine {
 public:
  TRxMachine(TSocket& Socket, std::function<void(MQTTReadThread::TMQTTMessage&)> Dispatch,
             std::function<int()> ReceiveWait = nullptr)
      : FSocket(Socket), FDispatch(std::move(Dispatch)), FReceiveWait(std::move(ReceiveWait)) {}

  TRxStates Step(TRxStates State) {
    switch (State) {
      case RX_FIXED_HEADER:
        return FixedHeaderStep();
      case RX_LENGTH:
        return LengthStep();
      case RX_DATA:
        return DataStep();
      case RX_START:
      case RX_ERROR:
        break;
    }
    return RX_ERROR;
  }

  const MQTTReadThread::TMQTTMessage& CurrentMessage() const { return FCurrent; }
  // True once a length of more than four bytes was read: the stream is no MQTT.
  bool StreamBroken() const { return FStreamBroken; }

 private:
  // A receive code: success moves on, a time-out between packets is idling, anything else ends.
  TRxStates OnCode(TRxStates Success, TRxStates TimedOut) const {
    switch (FSocket.LastError()) {
      case SOCK_OK:
        return Success;
      case SOCK_TIMED_OUT:
        return TimedOut;
      default:
        return RX_ERROR;
    }
  }

  int Wait() const { return FReceiveWait ? FReceiveWait() : RxTimeoutMs; }

  TRxStates FixedHeaderStep() {
    FLength = {};
    FCurrent.Data = std::string();
    FCurrent.FixedHeader = FSocket.RecvByte(Wait());
    return OnCode(RX_LENGTH, RX_FIXED_HEADER);
  }

  TRxStates LengthStep() {
    const uint8_t Byte = FSocket.RecvByte(Wait());
    const TRxStates Next = OnCode(RX_DATA, RX_LENGTH);
    if (Next != RX_DATA) return Next;
    switch (FLength.Add(Byte)) {
      case TLengthDecoder::MORE:
        return RX_LENGTH;
      case TLengthDecoder::DONE:
        return RX_DATA;
      case TLengthDecoder::TOO_LONG:
        FStreamBroken = true;
        return RX_ERROR;
    }
    return RX_ERROR;
  }

  // The buffer grows with the bytes that arrive, each piece at most twice what came before it, up
  // to the remaining length: a broker that announces a large packet and sends little of it costs
  // little.
  TRxStates DataStep() {
    const auto Length = static_cast<size_t>(FLength.Sum);
    std::string& Data = FCurrent.Data;
    while (Data.size() < Length) {
      const size_t Got = Data.size();
      const size_t Next = NextPiece(Length, Got);
      Data.reserve(Next);
      Data.resize(Next);
      const int Waited = Wait();
      const int Count = FSocket.RecvBufferEx(reinterpret_cast<uint8_t*>(Data.data()) + Got,
                                             static_cast<int>(Next - Got), Waited);
      if (FSocket.LastError() == SOCK_OK) continue;
      // Inside a packet a whole time-out is an error: the broker stopped in mid-packet. A wait cut
      // short keeps what came and resumes after the keep-alive's turn.
      if (FSocket.LastError() != SOCK_TIMED_OUT || Waited >= RxTimeoutMs) return RX_ERROR;
      Data.resize(Got + static_cast<size_t>(std::max(Count, 0)));
      return RX_DATA;
    }
    FDispatch(FCurrent);
    return RX_FIXED_HEADER;
  }

  // The pieces are the remaining length halved as often as the limit asks, so the last growth
  // copies half the packet into a buffer of its whole size: while a packet grows, its old and new
  // buffers together never hold more than the packet (doubling from the first piece would hold up
  // to twice it, for a length just above a doubling).
  static size_t NextPiece(size_t Length, size_t Got) {
    const size_t Limit = std::max(FirstDataPiece, 2 * Got);
    size_t Piece = Length;
    while (Piece > Limit) Piece = (Piece + 1) / 2;
    return Piece;
  }

  // The first piece of a packet's buffer: small packets take one allocation of their exact size.
  static constexpr size_t FirstDataPiece = 4096;

  TSocket& FSocket;
  std::function<void(MQTTReadThread::TMQTTMessage&)> FDispatch;
  std::function<int()> FReceiveWait;
  MQTTReadThread::TMQTTMessage FCurrent;
  TLengthDecoder FLength;
  bool FStreamBroken = false;
};

inline TMQTTEnd EndBecause(TMQTTEndReason Reason, int32_t Code = 0, std::string Detail = {}) {
  TMQTTEnd End;
  End.Reason = Reason;
  End.Code = Code;
  End.Detail = std::move(Detail);
  return End;
}

// Why a connection ended, from the socket's LastError code at the end and its ErrorDetail: the one
// place where the socket's codes become end reasons.
TMQTTEnd EndOfSocketCode(int Code, std::string Detail = {});

// The worker thread of one broker connection.
//
// Owner's thread: create with std::make_shared and the connection's options, set the events and
// OnTerminate, Start; later WriteToSocket and Stop. This thread: connects,
// writes CONNECT, reads and decodes packets, raises the events, and with PingWhenIdle keeps the
// connection alive. It owns its socket, whose connection exists only while Execute runs. The
// object is shared: its run holds it until the run has ended, after OnTerminate has run on the
// main thread.
//
// The events may not change once the thread runs. They are raised on this thread with no lock
// held; whoever installs them decides when they stop acting. A CONNACK that refuses the
// connection is raised, and then the thread ends.
class TMQTTReadThread : public TThread {
 public:
  // StartDelay: the run waits this long before it connects (a reconnect's pause); Stop ends the
  // wait at once.
  explicit TMQTTReadThread(TMQTTOptions Given,
                           std::chrono::milliseconds StartDelay = std::chrono::milliseconds(0));
  ~TMQTTReadThread() override;

  // The connection's settings, fixed for the thread's life but for the password, which this
  // thread overwrites and drops once CONNECT has gone or the attempt has ended (and the
  // destructor, when the thread never came so far), so that the client's own copy stays the only
  // one. With PingWhenIdle: a PINGREQ after half the keep-alive without a packet written or one
  // received; the connection ends when nothing at all came from the broker for half the
  // keep-alive after it, so at most a whole keep-alive after the broker's last packet. Off when
  // KeepAlive is 0.
  TMQTTOptions Options;

  // Why the run ended; NONE while it runs. Read by OnTerminate (and after the run has ended).
  const TMQTTEnd& End() const { return FEnd; }

  // The events carry every field the client needs: the CONNACK's session-present flag, a
  // PUBLISH's QoS, DUP and identifier; OnPublishAck gets PUBACK, PUBREC, PUBREL and PUBCOMP. The
  // thread answers nothing by itself: whoever handles an event writes the reply it calls for.
  std::function<void(TObject* Sender, const TConnAckFields& Fields)> OnConnAck;
  std::function<void(TObject* Sender, TPublishFields& Fields)> OnPublish;
  std::function<void(TObject* Sender, const TAckFields& Fields)> OnPublishAck;
  TPingRespEvent OnPingResp;
  std::function<void(TObject* Sender, const TAckFields& Fields)> OnSubAck;
  std::function<void(TObject* Sender, const TAckFields& Fields)> OnUnSubAck;
  // With Options.AcknowledgeLimit: whether publications written on this connection await their
  // acknowledgement. Asked on this thread, at most once a second.
  std::function<bool()> AwaitingAcknowledgement;
  // With Options.AcknowledgeByProgram: whether a received publication at QoS 1 or 2 may be handed
  // on now. Asked on this thread before each. When not, the thread holds that one and reads
  // nothing more until RoomMade (or a keep-alive's turn) finds room: the broker's further packets
  // wait in the socket, and the broker meets TCP's backpressure. Meanwhile the broker counts as
  // heard from (its packets are there, the client does not read them): no end for a PINGRESP or
  // an acknowledgement not seen, while the PINGREQs of PingWhenIdle go on, so that the broker
  // keeps the connection; their answers are read, unqueued, once reading resumes.
  std::function<bool()> RoomToReceive;
  // Level 5: the broker's AUTH Success that ends a re-authentication, with its properties. The
  // broker's challenges go to Options.Authenticator, which this thread calls and answers.
  std::function<void(TObject* Sender, const TMQTTProperties& Properties)> OnReauthenticated;

  // Any thread: Terminate, and the wait the thread is in ends at once (the pause before
  // connecting, a wait for the broker, for room in the socket, for the connection); a thread inside
  // name resolution goes on until the resolver returns, and then connects nowhere.
  void Stop();
  // Any thread: the pause before connecting ends now (the program knows the network is back).
  void EndPause();
  // Any thread: room was made for received publications (RoomToReceive): a thread holding one
  // looks again at once.
  void RoomMade();
  // After the run: the broker sent a packet after its accepting CONNACK, so the connection worked.
  bool Answered() const { return FAnswered; }
  // True while the thread resolves the broker's name, which nothing interrupts (never for a
  // broker given by its address, which asks no resolver).
  bool Resolving() const { return FResolving; }
  // Any thread: ends the connection in both directions, once it is made (the receive side then
  // sees its end); nothing before.
  void ShutdownConnection();

  // Hands one whole packet to the connection's writer (TMQTTWriter): true when it was taken, and
  // it then goes out after every packet taken before it, unless the connection ends first. A
  // packet that finds the writer idle goes straight to the socket when it takes it whole at once.
  // Waits only for room among the packets waiting (TMQTTWriter::BufferLimit): as long as the
  // writer moves bytes, and at most WriteWaitLimitMs without a byte moving, which fails the write
  // and ends the connection. Refused (false) before CONNECT has gone, once the connection has
  // ended, and after a DISCONNECT: nothing follows it on the wire. Writing a DISCONNECT waits
  // until everything taken before it has been written, and is true only then. A completed write
  // counts as traffic for the keep-alive.
  bool WriteToSocket(TByteView Packet);
  // The same for a packet of Size bytes that Encode(TBytes&) appends to the writer's buffer: no
  // copy of its own on the way.
  template <class TEncode>
  bool WriteToSocket(size_t Size, const TEncode& Encode) {
    return FWriter.Write(Size, Encode);
  }
  // The same for a packet that the writer's thread takes with those that follow it, never the
  // caller (TMQTTWriter::Gather); never a DISCONNECT.
  bool GatherToSocket(TByteView Packet) { return FWriter.Gather(Packet); }
  // Level 5, any thread: writes Packet, an AUTH Re-authenticate, as WriteToSocket does; from here
  // on the broker may challenge the client and end the exchange with AUTH Success.
  bool WriteReauthentication(TByteView Packet);

  // Decodes one packet read in full and raises its event. Called by the receive loop. Below level
  // 5, packets too short for their fields, and types the client does not handle, are dropped; at
  // level 5 every packet goes through the codec, and one it refuses, or a type no broker sends,
  // ends the connection (RefusePacket), as does the broker's DISCONNECT (BROKER_DISCONNECTED).
  // The answer to this thread's own PINGREQ raises no event. A publication's payload takes the
  // packet's data.
  void DispatchPacket(MQTTReadThread::TMQTTMessage& Message);

  // The write time-outs. The wait of CONNECT for a writable socket looks at Terminate every
  // WritePollMs. A write fails only when no byte has moved for WriteWaitLimitMs, however long the
  // whole packet takes on a slow link: a broker that has stopped reading for that long is taken as
  // gone.
  static constexpr int WritePollMs = 100;
  static constexpr int WriteWaitLimitMs = 1000;
  // A broker that acknowledges nothing for this long is gone (its host lost power, a NAT forgot
  // the connection), and the connection ends as on a socket error. Half the default keep-alive,
  // so that the owner's next send within the keep-alive (the monitor's test publish every 30 s)
  // finds the connection ended and fails; far above any real round trip.
  static constexpr int DeadBrokerMs = DefaultKeepAliveSeconds * 1000 / 2;
  // The shortest receive wait with PingWhenIdle: a PINGREQ that the socket did not take is tried
  // again after this, rather than in a loop.
  static constexpr int MinReceiveWaitMs = 10;

 protected:
  void Execute() override;

 private:
  using TClock = std::chrono::steady_clock;

  // Waits out the start delay; false when stopped meanwhile.
  bool Pause();
  // Resolves, connects and writes CONNECT: every wait ends at FConnectDeadline, but the
  // resolver's, which nothing interrupts.
  TRxStates ConnectStep();
  // CONNECT for Options at the connection's level; the caller overwrites it when done.
  TBytes ConnectPacket() const;
  TRxStates SendConnect(const TBytes& Packet);
  // Writes CONNECT on this thread, before the writer opens, with every wait ending at GiveUpAt at
  // the latest.
  bool WriteConnect(const TBytes& Packet, TClock::time_point GiveUpAt);
  // Overwrites the password of Options and drops it.
  void ForgetPassword();
  // Ends the run for Reason; returns RX_ERROR.
  TRxStates EndWith(TMQTTEndReason Reason, int32_t Code = 0, std::string Detail = {});
  // Before each receive step until the CONNACK: RX_ERROR once ConnectLimit has passed since
  // Connect, else the keep-alive step's answer.
  TRxStates ConnAckWaitStep(TRxStates State);
  // Level 5: every packet decoded by FCodec, and the events raised from its fields.
  void DispatchLevel5(MQTTReadThread::TMQTTMessage& Message);
  void OnConnAckPacket(TMQTTConnAck& Packet);
  void OnPublishPacket(TMQTTPublish& Packet);
  // Level 5: the topic a PUBLISH's Topic Alias stands for, set in Packet; false when the alias
  // is one the client never allowed or the broker never set (the connection then ends).
  bool ResolveTopicAlias(TMQTTPublish& Packet);
  // Level 5: false when the publication exceeds CONNECT's Receive Maximum (the connection then
  // ends).
  bool WithinReceiveMaximum(const TMQTTPublish& Packet);
  // Level 5: ends the run for a broker's refusal or DISCONNECT, with its words and the server it
  // names; returns RX_ERROR.
  TRxStates EndByBroker(TMQTTEndReason Reason, uint8_t Code, const TMQTTProperties& Properties);
  // Level 5: the broker's AUTH, a step of the exchange CONNECT began or of a re-authentication.
  void OnAuthPacket(TMQTTAuth& Packet);
  // What makes the broker's AUTH break the exchange it belongs to, or nothing.
  std::optional<std::string> AuthProblem(const TMQTTAuth& Packet) const;
  // Answers a challenge with what Options.Authenticator gives, or ends the run with AUTH_DECLINED.
  void AnswerChallenge(TMQTTAuth& Packet);
  void DeclineChallenge(std::string Detail);
  // Any level.
  void OnAckPacket(const TAckFields& Fields);
  void OnPingRespPacket();
  // Level 5: a packet the codec refused ends the connection: DISCONNECT with the reason, then
  // PROTOCOL_ERROR with Code the reason code and Detail its words and what was wrong.
  void RefusePacket(const TMQTTDecodeError& Error);
  // Why a run whose receive states ended with RX_ERROR ended.
  TMQTTEnd EndOfRun(bool StreamBroken) const;
  // Before each receive step: RX_ERROR once the answer to a PINGREQ is overdue, else State
  // (after a PINGREQ when one is due).
  TRxStates KeepAliveStep(TRxStates State);
  // While a publication is held for want of room: waits for RoomMade, a stop or the keep-alive's
  // next turn, and hands the publication on once there is room.
  void AwaitRoom();
  // Before each receive step once connected: RX_ERROR once publications have waited
  // Options.AcknowledgeLimit for an acknowledgement, else State.
  TRxStates AcknowledgementStep(TRxStates State);
  // How long the next receive may wait: until the CONNACK is due or the keep-alive's next
  // deadline, whichever comes first; RxTimeoutMs at most.
  int ReceiveWait() const;
  std::chrono::milliseconds KeepAlivePeriod() const;
  // With PingWhenIdle: when the next PINGREQ is due, or, while one is unanswered, when the
  // connection ends.
  TClock::time_point KeepAliveDue() const;

  // The connection's level, from Options.Protocol.
  const TMQTTCodec FCodec;
  // Seconds: Options.KeepAlive, or the broker's Server Keep Alive once its CONNACK came.
  uint16_t FKeepAlive;
  // Level 5: the topics the broker set for each Topic Alias CONNECT allowed (empty: not set).
  std::vector<std::string> FTopicAliases;
  // Level 5, with a Receive Maximum in CONNECT: the QoS 2 publications received on this
  // connection and not yet released.
  std::bitset<65536> FUnreleased;
  size_t FUnreleasedCount = 0;
  // Guards the connection's existence against ShutdownConnection on another thread.
  std::mutex FSocketLock;
  // Live as long as this object, so that Stop can interrupt them from any thread: the TCP
  // socket, the WebSocket over it when the options ask for one, and the stream the connection's
  // packets go through (one of the two).
  const std::unique_ptr<TTCPBlockSocket> FSocket;
  const std::unique_ptr<TWebSocketStream> FWebSocket;
  TByteStream& FStream;
  // Under FSocketLock: Execute runs and has not closed the socket; the connection is made (the
  // socket's handle no longer changes until it is closed).
  bool FOpen = false;
  bool FConnected = false;
  std::atomic<bool> FResolving{false};
  // When a packet was last written, in TClock ticks: written by this thread and the writer.
  std::atomic<TClock::rep> FLastSent{0};
  // Every packet after CONNECT goes through it; open from CONNECT to the end of the run.
  TMQTTWriter FWriter{FStream, FLastSent};
  // When this thread's own PINGREQ went out, while its PINGRESP is awaited, and when the last
  // packet came from the broker (CONNECT's time until the first). This thread only.
  std::optional<TClock::time_point> FPingSent;
  TClock::time_point FLastReceived;
  // This thread's PINGREQs not yet answered: more than one only after pings while a publication
  // was held.
  int FPingsOwed = 0;
  // The publication held for want of room (RoomToReceive). This thread only.
  std::optional<MQTTReadThread::TMQTTMessage> FHeld;
  // RoomMade wakes AwaitRoom through these.
  std::mutex FRoomLock;
  std::condition_variable FRoomWake;
  bool FRoomSignal = false;
  // The last PUBACK, PUBREC or PUBCOMP; since when publications await one, as last seen; when to
  // look again. This thread only.
  TClock::time_point FLastAcknowledged;
  std::optional<TClock::time_point> FAwaitingSince;
  TClock::time_point FNextAcknowledgementCheck;
  // The connection attempt counts against Options.ConnectLimit from here until the CONNACK.
  TClock::time_point FConnectDeadline;
  bool FConnAckSeen = false;
  // Level 5: a re-authentication was begun and the broker's AUTH Success has not come. Set by the
  // writing thread before its AUTH goes, read and cleared by this one.
  std::atomic<bool> FReauthenticating{false};
  // CONNECT was cut off because the broker took no byte: the end that follows is the stalled
  // write, not the close it causes.
  bool FConnectStalled = false;
  // Written by this thread only; others read it after the run has ended.
  TMQTTEnd FEnd;
  const std::chrono::milliseconds FStartDelay;
  // Stop and EndPause wake the pause through these.
  std::mutex FPauseLock;
  std::condition_variable FPauseEnd;
  bool FPauseCut = false;
  std::atomic<bool> FAnswered{false};
};

}  // namespace Tarvisk
