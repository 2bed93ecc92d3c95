#include "MQTTReadThread.h"

#include <cerrno>
#include <chrono>

namespace Tarvisk {

TMQTTEnd EndOfSocketCode(int Code) {
  switch (Code) {
    case SOCK_NO_SUCH_HOST:
      return EndBecause(TMQTTEndReason::NO_SUCH_HOST);
    case ECONNREFUSED:
      return EndBecause(TMQTTEndReason::REFUSED);
    case SOCK_CONN_RESET:
    case EPIPE:
      return EndBecause(TMQTTEndReason::BROKER_CLOSED);
    // A wait that ran out inside a packet, or the kernel giving up on a peer that acknowledged
    // nothing.
    case SOCK_TIMED_OUT:
    case SOCK_CONN_ABORTED:
      return EndBecause(TMQTTEndReason::BROKER_SILENT);
    default:
      return EndBecause(TMQTTEndReason::NETWORK_ERROR, Code);
  }
}

TMQTTReadThread::TMQTTReadThread(TMQTTOptions Given) : Options(std::move(Given)) {}

TMQTTReadThread::~TMQTTReadThread() = default;

void TMQTTReadThread::Execute() {
  {
    std::lock_guard Lock(FSocketLock);
    FSocket = std::make_unique<TTCPBlockSocket>();
    FSocket->NonBlockMode = true;
    FSocket->NonblockSendTimeout = WriteWaitLimitMs;
    FSocket->DeadPeerTimeout = DeadBrokerMs;
  }
  // Closes and frees the socket on every way out, an exception from an event handler included.
  struct TSocketRelease {
    TMQTTReadThread& Thread;
    ~TSocketRelease() {
      std::lock_guard Lock(Thread.FSocketLock);
      Thread.FSocket->CloseSocket();
      Thread.FSocket.reset();
    }
  } Release{*this};

  // Only this thread frees the socket, so the receive side reads it without the lock.
  TRxMachine<TTCPBlockSocket> Machine(*FSocket,
                                      [this](const auto& Message) { DispatchPacket(Message); });
  TRxStates State = RX_START;
  while (!Terminated() && State != RX_ERROR && FEnd.Reason == TMQTTEndReason::NONE) {
    if (State == RX_FIXED_HEADER) State = FConnAckSeen ? KeepAliveStep() : ConnAckWaitStep();
    State = State == RX_START ? ConnectStep() : Machine.Step(State);
  }
  if (FEnd.Reason == TMQTTEndReason::NONE) FEnd = EndOfRun(Machine.StreamBroken());
}

TMQTTEnd TMQTTReadThread::EndOfRun(bool StreamBroken) const {
  if (Terminated()) return EndBecause(TMQTTEndReason::STOPPED);
  if (StreamBroken) return EndBecause(TMQTTEndReason::PROTOCOL_ERROR);
  if (FWriteStalled) return EndBecause(TMQTTEndReason::WRITE_STALLED);
  return EndOfSocketCode(FSocket->LastError());
}

TRxStates TMQTTReadThread::EndWith(TMQTTEndReason Reason, int32_t Code, std::string Detail) {
  FEnd = EndBecause(Reason, Code, std::move(Detail));
  return RX_ERROR;
}

TRxStates TMQTTReadThread::ConnectStep() {
  if (auto Problem = ConnectProblem(Options))
    return EndWith(TMQTTEndReason::BAD_OPTIONS, 0, std::move(*Problem));
  FConnectDeadline = TClock::now() + Options.ConnectLimit;
  FSocket->Connect(Options.Host, std::to_string(Options.Port));
  const TBytes Packet = MakeConnectPacket(Options);
  // A connection still on its way, or a full socket, shows as 110: write the whole packet again.
  while (!Terminated()) {
    WriteToSocket(Packet);
    const int Code = FSocket->LastError();
    if (Code == SOCK_OK) {
      FLastSent = TClock::now().time_since_epoch().count();
      return RX_FIXED_HEADER;
    }
    if (Code != SOCK_TIMED_OUT) {
      FEnd = EndOfSocketCode(Code);
      return RX_ERROR;
    }
    if (TClock::now() >= FConnectDeadline) return EndWith(TMQTTEndReason::TIMED_OUT);
  }
  return RX_START;
}

// A broker that takes the connection and never answers CONNECT has not been reached either.
TRxStates TMQTTReadThread::ConnAckWaitStep() {
  if (TClock::now() >= FConnectDeadline) return EndWith(TMQTTEndReason::TIMED_OUT);
  return RX_FIXED_HEADER;
}

bool TMQTTReadThread::WriteToSocket(const TBytes& Packet) {
  std::lock_guard Lock(FSocketLock);
  if (!FSocket) return false;
  // CanWrite leaves 110 when the wait gives up; the connect step reads that as "try again".
  for (int Waited = 0; !FSocket->CanWrite(WritePollMs); Waited += WritePollMs) {
    if (Terminated() || Waited >= WriteWaitLimitMs) return false;
  }
  const auto Length = static_cast<int>(Packet.size());
  const int Sent = FSocket->SendBuffer(Packet.data(), Length);
  if (Sent == Length) return true;
  // Whatever followed a fragment would reach the broker as garbage: the connection ends here.
  // The receive side then sees a close, and the run's end names the stalled write instead.
  if (Sent > 0) {
    FWriteStalled = FSocket->LastError() == SOCK_TIMED_OUT;
    FSocket->Shutdown();
  }
  return false;
}

bool TMQTTReadThread::SendPacket(const TBytes& Packet) {
  if (!WriteToSocket(Packet)) return false;
  FLastSent = TClock::now().time_since_epoch().count();
  return true;
}

// The broker allows one and a half keep-alive periods of silence. A PINGREQ after half a period
// leaves a whole period for its PINGRESP to come back over a slow link; a connection that
// answers nothing in that time is gone.
TRxStates TMQTTReadThread::KeepAliveStep() {
  if (!Options.PingWhenIdle || Options.KeepAlive == 0) return RX_FIXED_HEADER;
  const std::chrono::seconds Period(Options.KeepAlive);
  const auto Now = TClock::now();
  if (FPingSent) {
    return Now - *FPingSent > Period ? EndWith(TMQTTEndReason::BROKER_SILENT) : RX_FIXED_HEADER;
  }
  const TClock::time_point LastSent(TClock::duration(FLastSent.load()));
  if (Now - LastSent >= Period / 2 && SendPacket(MakePingReqPacket())) FPingSent = Now;
  return RX_FIXED_HEADER;
}

void TMQTTReadThread::DispatchPacket(const MQTTReadThread::TMQTTMessage& Message) {
  const TByteView Data(Message.Data);
  switch (static_cast<TMQTTMessageType>(Message.FixedHeader >> 4)) {
    case TMQTTMessageType::CONNACK:
      if (const auto ReturnCode = DecodeConnAck(Data)) {
        if (OnConnAck) OnConnAck(this, *ReturnCode);
        // The answer to CONNECT: whatever the broker does after a refusal, the connection is
        // over. A later CONNACK answers nothing and ends nothing.
        if (!FConnAckSeen && *ReturnCode != 0) EndWith(TMQTTEndReason::BROKER_REFUSED, *ReturnCode);
        FConnAckSeen = true;
      }
      break;
    case TMQTTMessageType::PUBLISH:
      if (auto Fields = DecodePublish(Message.FixedHeader, Data); Fields && OnPublish)
        OnPublish(this, std::move(Fields->Topic), std::move(Fields->Payload), Fields->Retain);
      break;
    case TMQTTMessageType::SUBACK:
      if (const auto Fields = DecodeSubAck(Data); Fields && OnSubAck)
        OnSubAck(this, Fields->MessageID, Fields->GrantedQoS);
      break;
    case TMQTTMessageType::UNSUBACK:
      if (const auto MessageID = DecodeUnsubAck(Data); MessageID && OnUnSubAck)
        OnUnSubAck(this, *MessageID);
      break;
    case TMQTTMessageType::PINGRESP:
      if (FPingSent) {
        FPingSent.reset();
      } else if (OnPingResp) {
        OnPingResp(this);
      }
      break;
    default:
      break;
  }
}

}  // namespace Tarvisk
