#include "MQTTReadThread.h"

#include <chrono>

#include "MainThread.h"
#include "Random.h"

namespace Tarvisk {

namespace {
// How often DetachEvents looks again whether a running handler has returned.
constexpr auto DetachPoll = std::chrono::milliseconds(1);
}  // namespace

TMQTTReadThread::TMQTTReadThread(std::string Host, int32_t Port)
    : ClientId("dMQTTClientx" + std::to_string(Random(1000) + 1)),
      BrokerHost(std::move(Host)),
      BrokerPort(Port) {
  FreeOnTerminate = true;
}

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
    State = State == RX_START ? ConnectStep() : Machine.Step(State);
  }
}

TRxStates TMQTTReadThread::ConnectStep() {
  FSocket->Connect(BrokerHost, std::to_string(BrokerPort));
  const TBytes Packet = MakeConnectPacket(ClientId);
  if (Packet.empty()) return RX_ERROR;  // a client identifier too long to encode
  // A connection still on its way, or a full socket, shows as 110: write the whole packet again.
  while (!Terminated()) {
    WriteToSocket(Packet);
    switch (FSocket->LastError()) {
      case SOCK_OK:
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

void TMQTTReadThread::DetachEvents() {
  FDetached = true;
  // A handler may be waiting for a call on the main thread; the wait serves such calls, as the
  // wait for a thread's end does.
  std::unique_lock Lock(FEventLock, std::try_to_lock);
  while (!Lock.owns_lock()) MainThread::ServeUntil([&Lock] { return Lock.try_lock(); }, DetachPoll);
  OnConnAck = nullptr;
  OnPublish = nullptr;
  OnPingResp = nullptr;
  OnSubAck = nullptr;
  OnUnSubAck = nullptr;
}

void TMQTTReadThread::DispatchPacket(const MQTTReadThread::TMQTTMessage& Message) {
  const TByteView Data(Message.Data);
  std::lock_guard Lock(FEventLock);
  if (FDetached) return;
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
      if (OnPingResp) OnPingResp(this);
      break;
    default:
      break;
  }
}

}  // namespace Tarvisk
