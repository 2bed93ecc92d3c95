#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "MQTTPacket.h"
#include "MQTTReadThread.h"
#include "Object.h"

namespace Tarvisk {

// One received publication, as queued for the owner.
class TMQTTMessage : public TObject {
 public:
  TMQTTMessage(std::string topic, std::string payload, bool retain)
      : Topic(std::move(topic)), Payload(std::move(payload)), Retain(retain) {}
  std::string Topic;
  std::string Payload;
  bool Retain;
};

// One received acknowledgement (CONNACK, PINGRESP, SUBACK or UNSUBACK), as queued for the owner.
class TMQTTMessageAck : public TObject {
 public:
  TMQTTMessageAck(TMQTTMessageType messageType, int32_t messageID, int32_t returnCode,
                  int32_t grantedQoS)
      : MessageType(messageType),
        MessageID(messageID),
        ReturnCode(returnCode),
        GrantedQoS(grantedQoS) {}
  TMQTTMessageType MessageType;
  int32_t MessageID;
  int32_t ReturnCode;
  int32_t GrantedQoS;
};

// An MQTT 3.1 client for one broker.
//
// Every public operation runs on the owner's (main) thread. Connect starts a receive thread that
// connects and sends CONNECT by itself; the outcome arrives later as a CONNACK in the
// acknowledgement queue, or as the end of the thread. Received publications and acknowledgements
// wait in two queues until NextMessage and NextAck hand them over; the taker owns them.
// Failures are results: send operations return false (or, for Subscribe and Unsubscribe, the
// identifier used), nothing throws for a network failure.
//
// When one of the owner callbacks is set, notifications of its kind go to it, on the receive
// thread, instead of the queue.
class TMQTTClient : public TObject {
 public:
  TMQTTClient(std::string Host, int32_t Port);
  ~TMQTTClient() override;

  std::string ClientId;
  std::string BrokerHost;
  int32_t BrokerPort;

  TConnAckEvent OnConnAck;
  TPublishEvent OnPublish;
  TPingRespEvent OnPingResp;
  TSubAckEvent OnSubAck;
  TUnSubAckEvent OnUnSubAck;

  void Connect();
  void AbortConnection();
  bool Connected() const { return FIsConnected; }

  bool SendPacket(const TBytes& Packet);
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  bool Publish(const std::string& topic, const std::string& payload);
  int32_t Subscribe(const std::string& TopicFilter);
  int32_t Unsubscribe(const std::string& TopicFilter);
  bool SendPing();
  bool Disconnect();

  std::unique_ptr<TMQTTMessage> NextMessage();
  std::unique_ptr<TMQTTMessageAck> NextAck();

  // The identifier sequence. An identifier is never 0 on the wire.
  TBytes NextMessageIdBytes();
  TBytes PublishVariableHeader(const std::string& topic) const;
  TBytes SubscribeVariableHeader();
  TBytes UnsubscribeVariableHeader();

  int32_t MessageId() const { return FMessageId; }
  TMQTTReadThread* ReadThread() const { return FReadThread; }
  bool ReaderRunning() const { return FReaderRunning; }
  bool IsConnected() const { return FIsConnected; }

 private:
  // The receive thread's events.
  void HandleConnAck(TObject* Sender, int32_t ReturnCode);
  void HandlePublish(TObject* Sender, std::string topic, std::string payload, bool retain);
  void HandlePingResp(TObject* Sender);
  void HandleSubAck(TObject* Sender, int32_t MessageID, int32_t GrantedQoS);
  void HandleUnsubAck(TObject* Sender, int32_t MessageID);
  void ReaderTerminated(TObject* Sender);

  // Stops the attached thread without waiting: no event of it reaches this client afterwards.
  void LetGoOfThread();
  // The identifier taken last.
  int32_t LastMessageId() const;
  void QueueAck(TMQTTMessageType MessageType, int32_t MessageID, int32_t ReturnCode,
                int32_t GrantedQoS);

  int32_t FMessageId = 1;
  TMQTTReadThread* FReadThread = nullptr;
  bool FReaderRunning = false;
  // Set by the receive thread, read and cleared by the owner's thread.
  std::atomic<bool> FIsConnected{false};

  std::mutex QueueLock;
  std::deque<std::unique_ptr<TMQTTMessage>> MessageQueue;
  std::deque<std::unique_ptr<TMQTTMessageAck>> AckQueue;
};

}  // namespace Tarvisk
