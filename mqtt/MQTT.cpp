#include "MQTT.h"

#include "Random.h"

namespace Tarvisk {

namespace {
// Waiting for a stopped thread at destruction: long enough for a receive time-out.
constexpr auto DestroyWaitLimit = std::chrono::milliseconds(3 * RxTimeoutMs);
}  // namespace

TMQTTClient::TMQTTClient(std::string Host, int32_t Port)
    : BrokerHost(std::move(Host)), BrokerPort(Port) {
  Randomize();
  ClientId = "dMQTTClient" + std::to_string(Random(1000) + 1);
}

TMQTTClient::~TMQTTClient() {
  if (FReadThread) {
    // Stop the thread and let its end notification run, so the connection is closed when this
    // returns. A thread still busy after the wait is let go: it can no longer reach this client.
    const auto End = FReadThread->EndSignal();
    FReadThread->Terminate();
    WaitForThreadEnd(End, DestroyWaitLimit);
    LetGoOfThread();
  }
}

void TMQTTClient::Connect() {
  if (FReaderRunning) return;
  auto Thread = std::make_unique<TMQTTReadThread>(BrokerHost, BrokerPort);
  Thread->ClientId = ClientId;
  Thread->OnConnAck = [this](TObject* Sender, int32_t ReturnCode) {
    HandleConnAck(Sender, ReturnCode);
  };
  Thread->OnPublish = [this](TObject* Sender, std::string topic, std::string payload, bool retain) {
    HandlePublish(Sender, std::move(topic), std::move(payload), retain);
  };
  Thread->OnPingResp = [this](TObject* Sender) { HandlePingResp(Sender); };
  Thread->OnSubAck = [this](TObject* Sender, int32_t MessageID, int32_t GrantedQoS) {
    HandleSubAck(Sender, MessageID, GrantedQoS);
  };
  Thread->OnUnSubAck = [this](TObject* Sender, int32_t MessageID) {
    HandleUnsubAck(Sender, MessageID);
  };
  Thread->OnTerminate = [this](TObject* Sender) { ReaderTerminated(Sender); };
  Thread->Start();
  // From here on the thread owns itself and frees itself when it ends.
  FReadThread = Thread.release();
  FReaderRunning = true;
}

void TMQTTClient::LetGoOfThread() {
  if (!FReadThread) return;
  FReadThread->OnTerminate = nullptr;
  FReadThread->DetachEvents();
  FReadThread->Terminate();
  FReadThread = nullptr;
}

void TMQTTClient::AbortConnection() {
  // Detaching first means no late CONNACK can set the flag again.
  LetGoOfThread();
  FIsConnected = false;
}

void TMQTTClient::ReaderTerminated(TObject*) {
  FReadThread = nullptr;
  FReaderRunning = false;
  FIsConnected = false;
}

// ---- Sending ----

bool TMQTTClient::SendPacket(const TBytes& Packet) {
  if (!Connected() || !FReadThread || Packet.empty()) return false;
  return FReadThread->WriteToSocket(Packet);
}

bool TMQTTClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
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
  LetGoOfThread();
  FIsConnected = false;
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

void TMQTTClient::HandleConnAck(TObject*, int32_t ReturnCode) {
  if (ReturnCode == 0) FIsConnected = true;
  if (OnConnAck) return OnConnAck(this, ReturnCode);
  QueueAck(TMQTTMessageType::CONNACK, 0, ReturnCode, 0);
}

void TMQTTClient::HandlePublish(TObject*, std::string topic, std::string payload, bool retain) {
  if (OnPublish) return OnPublish(this, std::move(topic), std::move(payload), retain);
  auto Message = std::make_unique<TMQTTMessage>(std::move(topic), std::move(payload), retain);
  std::lock_guard Lock(QueueLock);
  MessageQueue.push_back(std::move(Message));
}

void TMQTTClient::HandlePingResp(TObject*) {
  if (OnPingResp) return OnPingResp(this);
  QueueAck(TMQTTMessageType::PINGRESP, 0, 0, 0);
}

void TMQTTClient::HandleSubAck(TObject*, int32_t MessageID, int32_t GrantedQoS) {
  if (OnSubAck) return OnSubAck(this, MessageID, GrantedQoS);
  QueueAck(TMQTTMessageType::SUBACK, MessageID, 0, GrantedQoS);
}

void TMQTTClient::HandleUnsubAck(TObject*, int32_t MessageID) {
  if (OnUnSubAck) return OnUnSubAck(this, MessageID);
  QueueAck(TMQTTMessageType::UNSUBACK, MessageID, 0, 0);
}

void TMQTTClient::QueueAck(TMQTTMessageType MessageType, int32_t MessageID, int32_t ReturnCode,
                           int32_t GrantedQoS) {
  auto Ack = std::make_unique<TMQTTMessageAck>(MessageType, MessageID, ReturnCode, GrantedQoS);
  std::lock_guard Lock(QueueLock);
  AckQueue.push_back(std::move(Ack));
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
  return TakeOldest(QueueLock, MessageQueue);
}
std::unique_ptr<TMQTTMessageAck> TMQTTClient::NextAck() {
  return TakeOldest(QueueLock, AckQueue);
}

}  // namespace Tarvisk
