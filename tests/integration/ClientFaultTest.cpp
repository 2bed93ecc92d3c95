// Faults a user of the library meets with a real broker: the broker dies under a session, the link
// fails in the middle of a QoS 2 exchange, and a flood far larger than any session sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Aedes.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"
#include "PacketRelay.h"
#include "ProcessMemory.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

using ProcessMemory::ResidentBytes;
using ProcessMemory::Sanitized;
using ProcessMemory::TrimmedResidentBytes;

// A mosquitto or an aedes that can be killed and started again on the same port.
class TKillableBroker {
 public:
  explicit TKillableBroker(const std::string& Kind) {
    if (Kind == "mosquitto") {
      FMosquitto = std::make_unique<TMosquitto>();
    } else {
      FAedes = std::make_unique<TAedes>();
    }
  }
  int Port() const { return FMosquitto ? FMosquitto->Port() : FAedes->Port(); }
  void Kill() { FMosquitto ? FMosquitto->Kill() : FAedes->Kill(); }
  void Start() { FMosquitto ? FMosquitto->Start() : FAedes->Start(); }

 private:
  std::unique_ptr<TMosquitto> FMosquitto;
  std::unique_ptr<TAedes> FAedes;
};

std::unique_ptr<TMQTTMessageAck> NextAck(TMQTTClient& Client) {
  std::unique_ptr<TMQTTMessageAck> Taken;
  ServeUntil([&] { return (Taken = Client.NextAck()) != nullptr; });
  return Taken;
}

std::unique_ptr<TMQTTMessage> NextMessage(TMQTTClient& Client) {
  std::unique_ptr<TMQTTMessage> Taken;
  ServeUntil([&] { return (Taken = Client.NextMessage()) != nullptr; });
  return Taken;
}

// Connect, CONNACK 0, subscribe to "#", SUBACK: the ordinary start of a session.
::testing::AssertionResult StartSession(TMQTTClient& Client) {
  Client.Connect();
  const auto ConnAck = NextAck(Client);
  if (!ConnAck || ConnAck->MessageType != TMQTTMessageType::CONNACK || ConnAck->ReturnCode != 0)
    return ::testing::AssertionFailure() << "no accepting CONNACK";
  if (!Client.Connected())
    return ::testing::AssertionFailure() << "CONNACK queued but not connected";
  const int32_t Id = Client.Subscribe("#");
  const auto SubAck = NextAck(Client);
  if (!SubAck || SubAck->MessageType != TMQTTMessageType::SUBACK || SubAck->MessageID != Id)
    return ::testing::AssertionFailure() << "no SUBACK for " << Id;
  return ::testing::AssertionSuccess();
}

class ClientBrokerKilled : public testing::TestWithParam<const char*> {};

TEST_P(ClientBrokerKilled, TheReceiveThreadEndsAndConnectWorksOnceTheBrokerIsBack) {
  TKillableBroker Broker(GetParam());
  TMQTTClient Client("127.0.0.1", Broker.Port());
  Client.ClientId = "Survivor";
  ASSERT_TRUE(StartSession(Client));
  ASSERT_TRUE(Client.Publish("before", "kill"));
  const auto Before = NextMessage(Client);
  ASSERT_TRUE(Before);
  EXPECT_EQ(Before->Payload, "kill");

  Broker.Kill();
  EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, 10s))
      << "the receive thread did not end";
  EXPECT_FALSE(Client.Connected());
  EXPECT_EQ(Client.ReadThread(), nullptr);
  EXPECT_FALSE(Client.Publish("after", "nobody")) << "a publish with no connection must fail";

  Broker.Start();
  ASSERT_TRUE(StartSession(Client)) << "Connect on the same client after the broker came back";
  ASSERT_TRUE(Client.Publish("after", "back"));
  const auto After = NextMessage(Client);
  ASSERT_TRUE(After);
  EXPECT_EQ(After->Topic, "after");
  EXPECT_EQ(After->Payload, "back");
  EXPECT_TRUE(Client.Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Brokers, ClientBrokerKilled, testing::Values("mosquitto", "aedes"),
                         [](const auto& Info) { return std::string(Info.param); });

std::string Sequence(int Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%08d", Number);
  return Text;
}

// The next Count completions of publications, by token, passing over the CONNACKs of reconnects;
// fewer when they do not come.
std::map<uint64_t, std::unique_ptr<TMQTTMessageAck>> Completions(TMQTTClient& Client,
                                                                 size_t Count) {
  std::map<uint64_t, std::unique_ptr<TMQTTMessageAck>> Taken;
  ServeUntil([&] {
    for (auto Ack = Client.NextAck(); Ack; Ack = Client.NextAck())
      if (Ack->Token != 0) Taken[Ack->Token] = std::move(Ack);
    return Taken.size() >= Count;
  });
  return Taken;
}

// The link changes queued so far.
std::vector<TMQTTLinkChange> LinkChanges(TMQTTClient& Client) {
  std::vector<TMQTTLinkChange> Changes;
  for (auto Notice = Client.NextLinkNotice(); Notice; Notice = Client.NextLinkNotice())
    Changes.push_back(Notice->Change);
  return Changes;
}

// The link fails as the broker's PUBCOMP of a QoS 2 publication crosses it: the broker took the
// message when it sent PUBREC, so the kept session finishes it with PUBREL alone once the client
// is back, whether the broker says it kept the session (mosquitto) or not (aedes tells a client
// without subscriptions that it kept none, and closes the connection over the PUBREL of an
// exchange it has finished). Sent again as a new PUBLISH, the message would reach the subscriber
// a second time.
class ClientLinkFault : public testing::TestWithParam<const char*> {};

TEST_P(ClientLinkFault, AQoS2PublicationWhosePubCompWasLostArrivesOnce) {
  const std::string Topic = "exactly/once";
  TKillableBroker Broker(GetParam());
  TMQTTClient Subscriber("127.0.0.1", Broker.Port());
  Subscriber.ClientId = "OnceReceiver";
  Subscriber.Connect();
  const auto SubscriberConnAck = NextAck(Subscriber);
  ASSERT_TRUE(SubscriberConnAck && SubscriberConnAck->ReturnCode == 0);
  const int32_t SubscribeId = Subscriber.Subscribe(Topic, 2);
  const auto SubAck = NextAck(Subscriber);
  ASSERT_TRUE(SubAck && SubAck->MessageID == SubscribeId && SubAck->GrantedQoS == 2);

  TPacketRelay Relay("127.0.0.1", 0, "127.0.0.1", Broker.Port(),
                     [](const auto& Packet) { return Packet[0] == 0x70; });
  TMQTTClient Publisher("127.0.0.1", Relay.Port());
  Publisher.Options.ClientId = "OncePublisher";
  Publisher.Options.Protocol = TMQTTProtocol::MQTT311;
  Publisher.Options.CleanSession = false;
  Publisher.Options.Reconnect = true;
  Publisher.Options.ReconnectFirstDelay = 50ms;
  Publisher.Options.ReconnectMaxDelay = 50ms;
  Publisher.Connect();
  const auto ConnAck = NextAck(Publisher);
  ASSERT_TRUE(ConnAck && ConnAck->ReturnCode == 0);

  // Several in flight at once, so that the cut finds others at other steps of their exchange.
  const int Count = 3;
  std::vector<uint64_t> Tokens;
  for (int I = 0; I < Count; ++I) {
    Tokens.push_back(Publisher.Publish(Topic, Sequence(I), false, 2));
    ASSERT_NE(Tokens.back(), 0u);
  }
  const auto Done = Completions(Publisher, Tokens.size());
  ASSERT_EQ(Done.size(), Tokens.size())
      << "link changes meanwhile: " << LinkChanges(Publisher).size();
  for (size_t I = 0; I < Tokens.size(); ++I) {
    ASSERT_TRUE(Done.contains(Tokens[I])) << "publication " << I;
    EXPECT_EQ(Done.at(Tokens[I])->MessageType, TMQTTMessageType::PUBCOMP) << "publication " << I;
    EXPECT_EQ(Done.at(Tokens[I])->ReturnCode, 0) << "publication " << I;
  }
  ASSERT_TRUE(Relay.Lost()) << "no PUBCOMP was lost: the link never failed";
  // aedes closes the connection over a PUBREL it no longer knows, once: the client takes that as
  // the answer instead of sending it again on every reconnect.
  const auto Changes = LinkChanges(Publisher);
  ASSERT_GE(Changes.size(), 2u);
  EXPECT_EQ(Changes[0], TMQTTLinkChange::LOST);
  EXPECT_EQ(Changes[1], TMQTTLinkChange::RESTORED);
  EXPECT_LE(std::count(Changes.begin(), Changes.end(), TMQTTLinkChange::LOST), 2)
      << "the link was cut once; aedes may close once more";

  // A second copy went to the broker before its publication completed, so it reaches the
  // subscriber ahead of a marker published after every completion.
  const uint64_t Marker = Publisher.Publish(Topic, "marker", false, 2);
  ASSERT_NE(Marker, 0u);
  ASSERT_EQ(Completions(Publisher, 1).count(Marker), 1u);
  std::map<std::string, int> Copies;
  for (;;) {
    const auto Message = NextMessage(Subscriber);
    ASSERT_TRUE(Message) << "the marker never arrived";
    if (Message->Payload == "marker") break;
    ++Copies[Message->Payload];
  }
  for (int I = 0; I < Count; ++I) EXPECT_EQ(Copies[Sequence(I)], 1) << "publication " << I;
  EXPECT_EQ(Copies.size(), size_t{Count}) << "nothing but the publications";
  EXPECT_TRUE(Publisher.Disconnect());
  EXPECT_TRUE(Subscriber.Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Brokers, ClientLinkFault, testing::Values("mosquitto", "aedes"),
                         [](const auto& Info) { return std::string(Info.param); });

// Offers the same packet again while the socket stays full (Publish refuses then, sending nothing).
bool PublishPatiently(TMQTTClient& Client, const std::string& Topic, const std::string& Payload) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (!Client.Publish(Topic, Payload)) {
    if (!Client.Connected() || std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

TEST(ClientFlood, AMillionPublicationsArriveCompleteInOrderAndTheirMemoryComesBack) {
  // Under a sanitizer the allocator is not glibc's and a million round trips take too long: the
  // flood is smaller there and the memory is not measured; completeness and order still are.
  const int Count = Sanitized ? 100000 : 1000000;
  // mosquitto drops QoS 0 messages to a client beyond max_queued_messages; 0 lifts the limit.
  TMosquitto Broker("127.0.0.1", 0, "max_queued_messages 0\n");
  TMQTTClient Subscriber("127.0.0.1", Broker.Port());
  Subscriber.ClientId = "Drain";
  ASSERT_TRUE(StartSession(Subscriber));
  TMQTTClient Publisher("127.0.0.1", Broker.Port());
  Publisher.ClientId = "Flood";
  Publisher.Connect();
  const auto ConnAck = NextAck(Publisher);
  ASSERT_TRUE(ConnAck && ConnAck->ReturnCode == 0);

  const long Before = TrimmedResidentBytes();
  for (int I = 0; I < Count; ++I) {
    ASSERT_TRUE(PublishPatiently(Publisher, "flood", Sequence(I)))
        << "publication " << I << " refused for 30 s";
    if (I % 4096 == 0) MainThread::CheckSynchronize();
  }
  // Everything the broker still holds reaches the queue: wait until the memory has stopped
  // growing for three seconds, longer than a busy machine stalls the broker or the receive thread
  // (a sanitizer's allocator never settles, and its memory is not measured).
  const long Peak = ProcessMemory::SettledPeak(ResidentBytes, 3s, 120s);

  for (int I = 0; I < Count; ++I) {
    auto Message = Subscriber.NextMessage();
    if (!Message) Message = NextMessage(Subscriber);
    ASSERT_TRUE(Message) << "lost from " << I << " on";
    ASSERT_EQ(Message->Payload, Sequence(I)) << "out of order";
    ASSERT_EQ(Message->Topic, "flood");
  }
  EXPECT_EQ(Subscriber.NextMessage(), nullptr) << "nothing beyond the flood";
  const long After = TrimmedResidentBytes();
  RecordProperty("RssBeforeKiB", std::to_string(Before / 1024));
  RecordProperty("RssPeakKiB", std::to_string(Peak / 1024));
  RecordProperty("RssAfterKiB", std::to_string(After / 1024));
  std::printf("RSS before %ld KiB, queued peak %ld KiB, drained %ld KiB\n", Before / 1024,
              Peak / 1024, After / 1024);
  if (!Sanitized) {
    // A queued publication holds at least its topic's and payload's bytes (13 here).
    EXPECT_GT(Peak - Before, 13L * Count) << "a million queued messages should show in RSS";
    EXPECT_LT(After - Before, (Peak - Before) / 10)
        << "the drained queue's memory did not come back";
  }
  EXPECT_TRUE(Publisher.Disconnect());
  EXPECT_TRUE(Subscriber.Disconnect());
}

}  // namespace
