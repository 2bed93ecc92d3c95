#include "MQTT.h"

#include <thread>

#include "MQTTPublicationQueue.h"
#include "MQTTReadThread.h"
#include "MainThread.h"
#include "Random.h"

namespace Tarvisk {

namespace {
// Waiting for a stopped thread at destruction. A stop interrupts every wait of the thread, so it
// ends within milliseconds; the bound only keeps a broken promise from hanging the program.
constexpr auto DestroyWaitLimit = std::chrono::milliseconds(3 * RxTimeoutMs);
}  // namespace

// The road from one receive thread into its client, shared by the client and the thread's events
// so that either may let go first. While attached, the client's part of a notification runs under
// the lock: it sets a flag or queues, and never waits. What the program hands in (the owner's
// callback, the wake hook) runs after the lock is released: the callback counted as running, the
// wake counted as waking. So detaching takes the lock only for a moment, and waiting for a
// running callback is a step of its own, skipped where it could never end.
class TMQTTClient::TAttachment {
 public:
  explicit TAttachment(TMQTTClient& Client) : FClient(Client) {}

  // Receive thread: ClientPart(client) runs while attached; the owner's Callback(client) or a
  // wake of the main thread follows, as it says.
  template <class TClientPart, class TCallback>
  void Raise(TClientPart&& ClientPart, TCallback&& Callback) {
    TDelivery Delivery = QUEUED;
    {
      std::lock_guard Guard(FLock);
      if (FDetached) return;
      Delivery = ClientPart(FClient);
      if (Delivery == QUEUED) return;
      ++(Delivery == TO_OWNER ? FRunning : FWaking);
    }
    if (Delivery == QUEUED_INTO_EMPTY) {
      const TCounted Waking{*this, FWaking};
      MainThread::Notify();
      return;
    }
    const TCounted Running{*this, FRunning};
    Callback(FClient);
  }

  // Main thread, once the thread has started.
  void SetThread(std::thread::id Thread) { FThread = Thread; }

  // Main thread: from here on no client part runs, and no wake or callback starts.
  void Detach() {
    std::lock_guard Guard(FLock);
    FDetached = true;
  }

  // Main thread, once detached: true while the thread is in the wake hook, where it may wait for
  // a lock the main thread holds (the hook is the program's). It cannot start another.
  bool Waking() {
    std::lock_guard Guard(FLock);
    return FWaking > 0;
  }

  // Main thread: waits until no owner callback runs, serving main-thread calls, which a callback
  // may be waiting for. False at once when the thread waits for the very call the main thread is
  // in: its callback goes on only after that call has returned.
  bool AwaitCallbacks() {
    if (MainThread::Serves(FThread)) return false;
    const auto Idle = [this] {
      std::lock_guard Guard(FLock);
      return FRunning == 0;
    };
    // Serves only while a callback runs: with none running, nothing happens in the middle.
    while (!Idle()) MainThread::ServeUntil(Idle, std::chrono::hours(1));
    return true;
  }

 private:
  // Counts a callback or a wake down on every way out, an exception included. A wait for
  // callbacks begins only once detached, so only a callback that ends detached wakes it; the
  // others wake nobody.
  struct TCounted {
    TAttachment& Of;
    int& Count;
    ~TCounted() {
      bool Awaited = false;
      {
        std::lock_guard Guard(Of.FLock);
        --Count;
        Awaited = Of.FDetached;
      }
      if (Awaited) MainThread::WakeWaiters();
    }
  };

  TMQTTClient& FClient;
  std::thread::id FThread;
  std::mutex FLock;
  bool FDetached = false;
  int FRunning = 0;
  int FWaking = 0;
};

TMQTTClient::TMQTTClient(std::string Host, int32_t Port)
    : TMQTTClient([&] {
        TMQTTOptions Given;
        Given.Host = std::move(Host);
        Given.Port = Port;
        return Given;
      }()) {}

TMQTTClient::TMQTTClient(TMQTTOptions Given)
    : Options(std::move(Given)), MessageQueue(std::make_unique<TMQTTPublicationQueue>()) {
  if (!ClientId.empty()) return;
  Randomize();
  ClientId = "dMQTTClient" + std::to_string(Random(1000) + 1);
}

TMQTTClient::~TMQTTClient() {
  LetGoOfThread();
  const auto& [Thread, Link] = FStopped;
  if (!Thread) return;
  // A thread whose callback waits for the call this runs in can end only after it; one inside
  // name resolution has no connection and never opens one. Each ends alone, and silently.
  if (!Link->AwaitCallbacks() || Thread->Resolving()) return;
  // One inside the wake hook may wait for a lock this thread holds: its connection is ended
  // here, and it ends alone once the hook returns.
  if (Link->Waking()) {
    Thread->ShutdownConnection();
    return;
  }
  // Stopped, the thread closes its connection and ends within moments.
  WaitForThreadEnd(Thread->EndSignal(), DestroyWaitLimit);
}

void TMQTTClient::Connect() {
  if (FReaderRunning) return;
  auto Thread = std::make_shared<TMQTTReadThread>(Options);
  // Each event keeps the attachment and its own copy of the owner's callback: a callback that
  // resumes after the client is gone still has both.
  auto Link = std::make_shared<TAttachment>(*this);
  Thread->OnConnAck = [Link, Owner = OnConnAck](TObject*, int32_t ReturnCode) {
    Link->Raise([&](TMQTTClient& Client) { return Client.HandleConnAck(ReturnCode, bool(Owner)); },
                [&](TMQTTClient& Client) { Owner(&Client, ReturnCode); });
  };
  Thread->OnPublish = [Link, Owner = OnPublish](TObject*, std::string topic, std::string payload,
                                                bool retain) {
    Link->Raise(
        [&](TMQTTClient& Client) {
          return Client.HandlePublish(topic, payload, retain, bool(Owner));
        },
        [&](TMQTTClient& Client) { Owner(&Client, std::move(topic), std::move(payload), retain); });
  };
  Thread->OnPingResp = [Link, Owner = OnPingResp](TObject*) {
    Link->Raise([&](TMQTTClient& Client) { return Client.HandlePingResp(bool(Owner)); },
                [&](TMQTTClient& Client) { Owner(&Client); });
  };
  Thread->OnSubAck = [Link, Owner = OnSubAck](TObject*, int32_t MessageID, int32_t GrantedQoS) {
    Link->Raise(
        [&](TMQTTClient& Client) {
          return Client.HandleSubAck(MessageID, GrantedQoS, bool(Owner));
        },
        [&](TMQTTClient& Client) { Owner(&Client, MessageID, GrantedQoS); });
  };
  Thread->OnUnSubAck = [Link, Owner = OnUnSubAck](TObject*, int32_t MessageID) {
    Link->Raise([&](TMQTTClient& Client) { return Client.HandleUnsubAck(MessageID, bool(Owner)); },
                [&](TMQTTClient& Client) { Owner(&Client, MessageID); });
  };
  Thread->OnTerminate = [this](TObject* Sender) { ReaderTerminated(Sender); };
  Thread->Start();
  Link->SetThread(Thread->ThreadId());
  FReadThread = std::move(Thread);
  FAttachment = std::move(Link);
  FReaderRunning = true;
  FEnd = {};
}

std::shared_ptr<TMQTTClient::TAttachment> TMQTTClient::LetGoOfThread() {
  const auto Thread = std::move(FReadThread);
  auto Link = std::move(FAttachment);
  if (!Thread) return Link;
  // Detaching first means no late CONNACK can set the connected flag again.
  Link->Detach();
  Thread->OnTerminate = nullptr;
  // Nothing of the thread's end reaches the program any more, not even a wake.
  Thread->EndSilently();
  Thread->Stop();
  FStopped = {Thread, Link};
  return Link;
}

void TMQTTClient::AbortConnection() {
  const auto Link = LetGoOfThread();
  if (Link) FEnd = EndBecause(TMQTTEndReason::STOPPED);
  FIsConnected = false;
  // Last: a call served while waiting may even destroy this client.
  if (Link) Link->AwaitCallbacks();
}

void TMQTTClient::ReaderTerminated(TObject*) {
  // This runs inside the thread's end call, and the thread's run still holds the object; its
  // run has ended, so its end reason is written for good.
  FEnd = FReadThread->End();
  FReadThread.reset();
  FAttachment.reset();
  FReaderRunning = false;
  FIsConnected = false;
}

// ---- Sending ----

bool TMQTTClient::SendPacket(const TBytes& Packet) {
  if (!Connected() || !FReadThread || Packet.empty()) return false;
  return FReadThread->SendPacket(Packet);
}

bool TMQTTClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  // A broker ends the connection over such a topic, and the program would see only the end.
  if (!IsPublishTopic(topic)) return false;
  return SendPacket(MakePublishPacket(topic, payload, retain));
}

bool TMQTTClient::Publish(const std::string& topic, const std::string& payload) {
  return Publish(topic, payload, false);
}

int32_t TMQTTClient::Subscribe(const std::string& TopicFilter) {
  const TBytes Id = SubscribeVariableHeader();
  SendPacket(MakeSubscribePacket(Id, TopicFilter));
  return LastMessageId();
}

int32_t TMQTTClient::Unsubscribe(const std::string& TopicFilter) {
  const TBytes Id = UnsubscribeVariableHeader();
  SendPacket(MakeUnsubscribePacket(Id, TopicFilter));
  return LastMessageId();
}

bool TMQTTClient::SendPing() {
  return SendPacket(MakePingReqPacket());
}

bool TMQTTClient::Disconnect() {
  if (!SendPacket(MakeDisconnectPacket())) return false;
  AbortConnection();
  return true;
}

TBytes TMQTTClient::NextMessageIdBytes() {
  // The identifier carries the counter's low 16 bits, and 0 is no valid identifier.
  if ((FMessageId & 0xFFFF) == 0) ++FMessageId;
  TBytes Result = MessageIdBytes(FMessageId);
  FMessageId = static_cast<int32_t>(static_cast<uint32_t>(FMessageId) + 1u);
  return Result;
}

// The counter runs on past the 32-bit limit by wrapping, never by overflow.
int32_t TMQTTClient::LastMessageId() const {
  return static_cast<int32_t>(static_cast<uint32_t>(FMessageId) - 1u);
}

TBytes TMQTTClient::PublishVariableHeader(const std::string& topic) const {
  return EncodeString(topic, true);
}
TBytes TMQTTClient::SubscribeVariableHeader() {
  return NextMessageIdBytes();
}
TBytes TMQTTClient::UnsubscribeVariableHeader() {
  return NextMessageIdBytes();
}

// ---- Receiving (on the receive thread) ----

namespace {
// Appends under Lock; true when the queue was empty. Only the change from empty wakes the main
// thread (after the attachment's lock is released): a flood that the owner takes slower than it
// arrives costs one wake, not one a message.
template <class T>
bool Append(std::mutex& Lock, std::deque<std::unique_ptr<T>>& Queue, std::unique_ptr<T> Item) {
  std::lock_guard Guard(Lock);
  const bool WasEmpty = Queue.empty();
  Queue.push_back(std::move(Item));
  return WasEmpty;
}
}  // namespace

TMQTTClient::TDelivery TMQTTClient::HandleConnAck(int32_t ReturnCode, bool ToOwner) {
  if (ReturnCode == 0) FIsConnected = true;
  return ToOwner ? TO_OWNER : QueueAck(TMQTTMessageType::CONNACK, 0, ReturnCode, 0);
}

TMQTTClient::TDelivery TMQTTClient::HandlePublish(std::string& topic, std::string& payload,
                                                  bool retain, bool ToOwner) {
  if (ToOwner) return TO_OWNER;
  const uint8_t Flags = MakeFixedHeader(TMQTTMessageType::PUBLISH, false, 0, retain) & 0x0F;
  std::lock_guard Guard(QueueLock);
  const bool WasEmpty = MessageQueue->Empty();
  MessageQueue->Push(Flags, std::move(topic), std::move(payload));
  return WasEmpty ? QUEUED_INTO_EMPTY : QUEUED;
}

TMQTTClient::TDelivery TMQTTClient::HandlePingResp(bool ToOwner) {
  return ToOwner ? TO_OWNER : QueueAck(TMQTTMessageType::PINGRESP, 0, 0, 0);
}

TMQTTClient::TDelivery TMQTTClient::HandleSubAck(int32_t MessageID, int32_t GrantedQoS,
                                                 bool ToOwner) {
  return ToOwner ? TO_OWNER : QueueAck(TMQTTMessageType::SUBACK, MessageID, 0, GrantedQoS);
}

TMQTTClient::TDelivery TMQTTClient::HandleUnsubAck(int32_t MessageID, bool ToOwner) {
  return ToOwner ? TO_OWNER : QueueAck(TMQTTMessageType::UNSUBACK, MessageID, 0, 0);
}

TMQTTClient::TDelivery TMQTTClient::QueueAck(TMQTTMessageType MessageType, int32_t MessageID,
                                             int32_t ReturnCode, int32_t GrantedQoS) {
  const bool WasEmpty =
      Append(QueueLock, AckQueue,
             std::make_unique<TMQTTMessageAck>(MessageType, MessageID, ReturnCode, GrantedQoS));
  return WasEmpty ? QUEUED_INTO_EMPTY : QUEUED;
}

// ---- Taking (on the owner's thread) ----

namespace {
template <class T>
std::unique_ptr<T> TakeOldest(std::mutex& Lock, std::deque<std::unique_ptr<T>>& Queue) {
  std::lock_guard Guard(Lock);
  if (Queue.empty()) return nullptr;
  auto Oldest = std::move(Queue.front());
  Queue.pop_front();
  return Oldest;
}
}  // namespace

std::unique_ptr<TMQTTMessage> TMQTTClient::NextMessage() {
  std::optional<TQueuedPublication> Oldest;
  {
    std::lock_guard Guard(QueueLock);
    Oldest = MessageQueue->Take();
  }
  if (!Oldest) return nullptr;
  return std::make_unique<TMQTTMessage>(std::move(Oldest->Topic), std::move(Oldest->Payload),
                                        Oldest->Retain());
}
std::unique_ptr<TMQTTMessageAck> TMQTTClient::NextAck() {
  return TakeOldest(QueueLock, AckQueue);
}

}  // namespace Tarvisk
