#include "MQTTReadThread.h"

#include <chrono>

#include "Random.h"

namespace Tarvisk {

TMQTTReadThread::TMQTTReadThread(std::string Host, int32_t Port)
    : ClientId("dMQTTClientx" + std::to_string(Random(1000) + 1)),
      BrokerHost(std::move(Host)),
      BrokerPort(Port),
      FSocket(std::make_unique<TTCPBlockSocket>()) {}

TMQTTReadThread::~TMQTTReadThread() = default;

void TMQTTReadThread::Execute() {
  {
    std::lock_guard Lock(FSocketLock);
    FSocket->NonBlockMode = true;
    FSocket->NonblockSendTimeout = WriteWaitLimitMs;
    FSocket->DeadPeerTimeout = DeadBrokerMs;
    FOpen = true;
  }
  // Closes the socket on every way out, an exception from an event handler included.
  struct TSocketRelease {
    TMQTTReadThread& Thread;
    ~TSocketRelease() {
      std::lock_guard Lock(Thread.FSocketLock);
      Thread.FSocket->CloseSocket();
      Thread.FOpen = false;
      Thread.FConnected = false;
    }
  } Release{*this};

  // Only this thread opens and closes the connection, so the receive side reads without the lock.
  TRxMachine<TTCPBlockSocket> Machine(
      *FSocket, [this](const auto& Message) { DispatchPacket(Message); },
      [this] { return ReceiveWait(); });
  TRxStates State = RX_START;
  while (!Terminated() && State != RX_ERROR) {
    if (State != RX_START) State = KeepAliveStep(State);
    if (State == RX_ERROR) break;
    State = State == RX_START ? ConnectStep() : Machine.Step(State);
  }
}

void TMQTTReadThread::Stop() {
  Terminate();
  FSocket->Interrupt();
}

void TMQTTReadThread::ShutdownConnection() {
  std::lock_guard Lock(FSocketLock);
  if (FConnected) FSocket->Shutdown();
}

TRxStates TMQTTReadThread::ConnectStep() {
  FResolving = true;
  FSocket->Connect(BrokerHost, std::to_string(BrokerPort));
  FResolving = false;
  const TBytes Packet = MakeConnectPacket(ClientId, KeepAlive);
  if (Packet.empty()) return RX_ERROR;  // a client identifier too long to encode
  // A connection still on its way, or a full socket, shows as 110: write the whole packet again.
  while (!Terminated()) {
    WriteToSocket(Packet);
    switch (FSocket->LastError()) {
      case SOCK_OK: {
        FLastSent = TClock::now().time_since_epoch().count();
        std::lock_guard Lock(FSocketLock);
        FConnected = true;
        return RX_FIXED_HEADER;
      }
      case SOCK_TIMED_OUT:
        continue;
      default:
        return RX_ERROR;
    }
  }
  return RX_START;
}

bool TMQTTReadThread::WriteToSocket(const TBytes& Packet) {
  std::lock_guard Lock(FSocketLock);
  if (!FOpen || FDisconnected || Packet.empty()) return false;
  // CanWrite leaves 110 when the wait gives up; the connect step reads that as "try again".
  for (int Waited = 0; !FSocket->CanWrite(WritePollMs); Waited += WritePollMs) {
    if (Terminated() || Waited >= WriteWaitLimitMs) return false;
  }
  const auto Length = static_cast<int>(Packet.size());
  const int Sent = FSocket->SendBuffer(Packet.data(), Length);
  if (Sent == Length) {
    FDisconnected = static_cast<TMQTTMessageType>(Packet[0] >> 4) == TMQTTMessageType::DISCONNECT;
    return true;
  }
  // Whatever followed a fragment would reach the broker as garbage: the connection ends here,
  // and the receive side sees its end as it sees a broker that closed.
  if (Sent > 0) FSocket->Shutdown();
  return false;
}

bool TMQTTReadThread::SendPacket(const TBytes& Packet) {
  if (!WriteToSocket(Packet)) return false;
  FLastSent = TClock::now().time_since_epoch().count();
  return true;
}

std::chrono::milliseconds TMQTTReadThread::KeepAlivePeriod() const {
  return std::chrono::milliseconds(1000 * int{KeepAlive});
}

// The broker allows one and a half keep-alive periods of silence. A PINGREQ after half a period
// leaves a whole period for its PINGRESP to come back over a slow link; a connection that
// answers nothing in that time is gone, whether or not a packet is on its way.
TRxStates TMQTTReadThread::KeepAliveStep(TRxStates State) {
  if (!PingWhenIdle || KeepAlive == 0) return State;
  const auto Period = KeepAlivePeriod();
  const auto Now = TClock::now();
  if (FPingSent) return Now - *FPingSent > Period ? RX_ERROR : State;
  const TClock::time_point LastSent(TClock::duration(FLastSent.load()));
  if (Now - LastSent >= Period / 2 && SendPacket(MakePingReqPacket())) FPingSent = Now;
  return State;
}

int TMQTTReadThread::ReceiveWait() const {
  if (!PingWhenIdle || KeepAlive == 0) return RxTimeoutMs;
  const auto Period = KeepAlivePeriod();
  const TClock::time_point LastSent(TClock::duration(FLastSent.load()));
  // Just past the deadline, so that the keep-alive step after the wait finds it passed.
  const auto Deadline =
      (FPingSent ? *FPingSent + Period : LastSent + Period / 2) + std::chrono::milliseconds(1);
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
  // A ping that could not be written is tried again after a short pause, not at once.
  return static_cast<int>(std::clamp<int64_t>(Left.count(), MinReceiveWaitMs, RxTimeoutMs));
}

void TMQTTReadThread::DispatchPacket(const MQTTReadThread::TMQTTMessage& Message) {
  const TByteView Data(Message.Data);
  switch (static_cast<TMQTTMessageType>(Message.FixedHeader >> 4)) {
    case TMQTTMessageType::CONNACK:
      if (const auto ReturnCode = DecodeConnAck(Data); ReturnCode && OnConnAck)
        OnConnAck(this, *ReturnCode);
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
