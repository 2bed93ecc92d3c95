// Faults a user of the library meets with a real broker: the broker dies under a session, and a
// flood far larger than any session sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Aedes.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"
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

// Offers the same packet again while the socket stays full (Publish refuses then, sending nothing).
bool PublishPatiently(TMQTTClient& Client, const std::string& Topic, const std::string& Payload) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (!Client.Publish(Topic, Payload)) {
    if (!Client.Connected() || std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

std::string Sequence(int Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%08d", Number);
  return Text;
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
