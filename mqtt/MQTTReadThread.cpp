#include "MQTTReadThread.h"

#include <chrono>

#include "Random.h"

namespace Tarvisk {

TMQTTReadThread::TMQTTReadThread(std::string Host, int32_t Port)
    : ClientId("dMQTTClientx" + std::to_string(Random(1000) + 1)),
      BrokerHost(std::move(Host)),
      BrokerPort(Port) {}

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
  while (!Terminated() && State != RX_ERROR) {
    if (State == RX_FIXED_HEADER) State = KeepAliveStep();
    State = State == RX_START ? ConnectStep() : Machine.Step(State);
  }
}

TRxStates TMQTTReadThread::ConnectStep() {
  FSocket->Connect(BrokerHost, std::to_string(BrokerPort));
  const TBytes Packet = MakeConnectPacket(ClientId, KeepAlive);
  if (Packet.empty()) return RX_ERROR;  // a client identifier too long to encode
  // A connection still on its way, or a full socket, shows as 110: write the whole packet again.
  while (!Terminated()) {
    WriteToSocket(Packet);
    switch (FSocket->LastError()) {
      case SOCK_OK:
        FLastSent = TClock::now().time_since_epoch().count();
        return RX_FIXED_HEADER;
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
  if (!FSocket) return false;
  // CanWrite leaves 110 when the wait gives up; the connect step reads that as "try again".
  for (int Waited = 0; !FSocket->CanWrite(WritePollMs); Waited += WritePollMs) {
    if (Terminated() || Waited >= WriteWaitLimitMs) return false;
  }
  const auto Length = static_cast<int>(Packet.size());
  const int Sent = FSocket->SendBuffer(Packet.data(), Length);
  if (Sent == Length) return true;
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

// The broker allows one and a half keep-alive periods of silence. A PINGREQ after half a period
// leaves a whole period for its PINGRESP to come back over a slow link; a connection that
// answers nothing in that time is gone.
TRxStates TMQTTReadThread::KeepAliveStep() {
  if (!PingWhenIdle || KeepAlive == 0) return RX_FIXED_HEADER;
  const std::chrono::seconds Period(KeepAlive);
  const auto Now = TClock::now();
  if (FPingSent) return Now - *FPingSent > Period ? RX_ERROR : RX_FIXED_HEADER;
  const TClock::time_point LastSent(TClock::duration(FLastSent.load()));
  if (Now - LastSent >= Period / 2 && SendPacket(MakePingReqPacket())) FPingSent = Now;
  return RX_FIXED_HEADER;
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
