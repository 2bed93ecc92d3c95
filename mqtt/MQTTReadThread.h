#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BlockSocket.h"
#include "MQTTPacket.h"
#include "Thread.h"

namespace Tarvisk {

// Events raised on the receive thread, one per decoded packet. Sender is the raising object.
using TConnAckEvent = std::function<void(TObject* Sender, int32_t ReturnCode)>;
// Topic and payload are handed over by value: the handler owns them and can keep them uncopied.
using TPublishEvent =
    std::function<void(TObject* Sender, std::string topic, std::string payload, bool retain)>;
using TPingRespEvent = std::function<void(TObject* Sender)>;
using TSubAckEvent = std::function<void(TObject* Sender, int32_t MessageID, int32_t GrantedQoS)>;
using TUnSubAckEvent = std::function<void(TObject* Sender, int32_t MessageID)>;

namespace MQTTReadThread {
// Leaves the bytes of a new buffer uninitialised. A packet's data is written by the socket before
// anything reads it, so a broker that announces a large packet and sends nothing costs reserved
// address space, neither time nor touched memory.
template <class T>
struct TUninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* Place) noexcept {
    ::new (static_cast<void*>(Place)) U;
  }
};
using TPacketData = std::vector<uint8_t, TUninitialisedAllocator<uint8_t>>;

// The packet being received: its first byte and its remaining bytes.
struct TMQTTMessage {
  uint8_t FixedHeader = 0;
  TPacketData Data;
};
}  // namespace MQTTReadThread

enum TRxStates { RX_START, RX_FIXED_HEADER, RX_LENGTH, RX_DATA, RX_ERROR };

// Receive time-out in milliseconds. Between packets it only means the broker is idle.
constexpr int RxTimeoutMs = 1000;

// The receive states that read a packet, over any socket that offers RecvByte, RecvBufferEx and
// LastError (the TCP socket on a live connection, a scripted one in tests and fuzzing).
// Each step reads what its state needs and returns the next state; Dispatch gets every packet
// read in full.
template <class TSocket>
class TRxMachine {
 public:
  TRxMachine(TSocket& Socket, std::function<void(const MQTTReadThread::TMQTTMessage&)> Dispatch)
      : FSocket(Socket), FDispatch(std::move(Dispatch)) {}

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

  TRxStates FixedHeaderStep() {
    FLength = {};
    FCurrent.Data = MQTTReadThread::TPacketData();
    FCurrent.FixedHeader = FSocket.RecvByte(RxTimeoutMs);
    return OnCode(RX_LENGTH, RX_FIXED_HEADER);
  }

  TRxStates LengthStep() {
    const uint8_t Byte = FSocket.RecvByte(RxTimeoutMs);
    const TRxStates Next = OnCode(RX_DATA, RX_LENGTH);
    if (Next != RX_DATA) return Next;
    switch (FLength.Add(Byte)) {
      case TLengthDecoder::MORE:
        return RX_LENGTH;
      case TLengthDecoder::DONE:
        return RX_DATA;
      case TLengthDecoder::TOO_LONG:
        return RX_ERROR;
    }
    return RX_ERROR;
  }

  TRxStates DataStep() {
    FCurrent.Data.resize(static_cast<size_t>(FLength.Sum));
    FSocket.RecvBufferEx(FCurrent.Data.data(), FLength.Sum, RxTimeoutMs);
    // Inside a packet a time-out is an error: the broker stopped in mid-packet.
    if (OnCode(RX_FIXED_HEADER, RX_ERROR) == RX_ERROR) return RX_ERROR;
    FDispatch(FCurrent);
    return RX_FIXED_HEADER;
  }

  TSocket& FSocket;
  std::function<void(const MQTTReadThread::TMQTTMessage&)> FDispatch;
  MQTTReadThread::TMQTTMessage FCurrent;
  TLengthDecoder FLength;
};

// The worker thread of one broker connection.
//
// Owner's thread: Create, set ClientId and the events, set OnTerminate, Start; later
// WriteToSocket, Terminate, DetachEvents. This thread: connects, writes CONNECT, reads and
// decodes packets, raises the events. It owns its socket, which exists only while Execute runs,
// and frees itself after OnTerminate has run on the main thread.
//
// Events and ClientId may not change once the thread runs, except that DetachEvents clears all
// five events at once: when it returns no event of this thread is running or will run.
class TMQTTReadThread : public TThread {
 public:
  TMQTTReadThread(std::string Host, int32_t Port);
  ~TMQTTReadThread() override;

  std::string ClientId;
  std::string BrokerHost;
  int32_t BrokerPort;

  TConnAckEvent OnConnAck;
  TPublishEvent OnPublish;
  TPingRespEvent OnPingResp;
  TSubAckEvent OnSubAck;
  TUnSubAckEvent OnUnSubAck;

  // Writes one whole packet; true when the socket took every byte. Waits for the socket to
  // become writable, polling every WritePollMs, for at most WriteWaitLimitMs and never past
  // Terminate. Refused (false) once the thread has closed its socket.
  bool WriteToSocket(const TBytes& Packet);

  void DetachEvents();

  // Decodes one packet read in full and raises its event. Called by the receive loop; packets too
  // short for their fields, and types the client does not handle, are dropped.
  void DispatchPacket(const MQTTReadThread::TMQTTMessage& Message);

  static constexpr int WritePollMs = 100;
  static constexpr int WriteWaitLimitMs = 1000;

 protected:
  void Execute() override;

 private:
  TRxStates ConnectStep();

  // Guards the socket's existence against WriteToSocket on the owner's thread.
  std::mutex FSocketLock;
  std::unique_ptr<TTCPBlockSocket> FSocket;
  // Held while an event runs, so that DetachEvents can wait for it.
  std::mutex FEventLock;
};

}  // namespace Tarvisk
