// The client against a real mosquitto: what a user of the library sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"

namespace {

using namespace std::chrono_literals;

// A client of the test's broker, with waits for what arrives in its queues.
class TTestClient {
 public:
  TTestClient(const TMosquitto& Broker, const std::string& ClientId)
      : Client(Broker.Address(), Broker.Port()) {
    Client.ClientId = ClientId;
  }

  std::unique_ptr<TMQTTMessageAck> NextAck() {
    std::unique_ptr<TMQTTMessageAck> Taken;
    ServeUntil([&] { return (Taken = Client.NextAck()) != nullptr; });
    return Taken;
  }
  std::unique_ptr<TMQTTMessage> NextMessage(std::chrono::milliseconds Wait = 10000ms) {
    std::unique_ptr<TMQTTMessage> Taken;
    ServeUntil([&] { return (Taken = Client.NextMessage()) != nullptr; }, Wait);
    return Taken;
  }

  // Connects and subscribes to Filter; true once the broker has acknowledged both.
  bool Subscribed(const std::string& Filter) {
    Client.Connect();
    const auto ConnAck = NextAck();
    if (!ConnAck || ConnAck->MessageType != TMQTTMessageType::CONNACK || ConnAck->ReturnCode != 0) return false;
    const int32_t Id = Client.Subscribe(Filter);
    const auto SubAck = NextAck();
    return SubAck && SubAck->MessageType == TMQTTMessageType::SUBACK && SubAck->MessageID == Id &&
           SubAck->GrantedQoS == 0;
  }

  TMQTTClient Client;
};

std::string Text(const TMQTTMessage* Message) {
  if (!Message) return "(nothing)";
  return Message->Topic + " [" + std::to_string(Message->Payload.size()) + "] " + Message->Payload +
         (Message->Retain ? " retained" : "");
}

TEST(ClientMosquitto, ReceivesPublicationsInOrderWithTheirExactBytes) {
  TMosquitto Broker;
  // Published before the subscription, so the broker hands it over as retained.
  ASSERT_EQ(MosquittoPub(Broker, {"-t", "kept", "-m", "old news", "-r"}), 0);
  TTestClient Monitor(Broker, "Watcher");
  ASSERT_TRUE(Monitor.Subscribed("#"));
  EXPECT_EQ(Text(Monitor.NextMessage().get()), "kept [8] old news retained");

  const std::string Binary("\x00\x01\xFF\x00\n\r\x7F", 7);
  const auto File = std::filesystem::temp_directory_path() / ("tarvisk-binary-" + std::to_string(getpid()));
  std::ofstream(File, std::ios::binary) << Binary;
  ASSERT_EQ(MosquittoPub(Broker, {"-t", "a/b", "-m", "first"}), 0);
  ASSERT_EQ(MosquittoPub(Broker, {"-t", "bin/ary", "-f", File.string()}), 0);
  ASSERT_EQ(MosquittoPub(Broker, {"-t", "empty", "-n"}), 0);
  ASSERT_EQ(MosquittoPub(Broker, {"-t", "last", "-m", "x"}), 0);
  std::filesystem::remove(File);

  EXPECT_EQ(Text(Monitor.NextMessage().get()), "a/b [5] first");
  const auto Bin = Monitor.NextMessage();
  ASSERT_TRUE(Bin);
  EXPECT_EQ(Bin->Topic, "bin/ary");
  EXPECT_EQ(Bin->Payload, Binary);
  EXPECT_EQ(Text(Monitor.NextMessage().get()), "empty [0] ");
  EXPECT_EQ(Text(Monitor.NextMessage().get()), "last [1] x");
}

TEST(ClientMosquitto, OwnPublicationsComeBackCompleteAndInOrder) {
  TMosquitto Broker;
  TTestClient Monitor(Broker, "Echo");
  ASSERT_TRUE(Monitor.Subscribed("#"));
  constexpr int Count = 500;
  for (int i = 0; i < Count; ++i) ASSERT_TRUE(Monitor.Client.Publish("echo/" + std::to_string(i % 7), std::to_string(i)));
  for (int i = 0; i < Count; ++i) {
    const auto Message = Monitor.NextMessage();
    ASSERT_TRUE(Message) << "lost after " << i;
    ASSERT_EQ(Message->Payload, std::to_string(i));
    ASSERT_EQ(Message->Topic, "echo/" + std::to_string(i % 7));
  }
}

TEST(ClientMosquitto, TheWillIsDeliveredAfterAnAbortButNotAfterADisconnect) {
  TMosquitto Broker;
  TTestClient Observer(Broker, "Observer");
  ASSERT_TRUE(Observer.Subscribed("lwt"));

  TTestClient Aborted(Broker, "Aborted");
  Aborted.Client.Connect();
  ASSERT_EQ(Aborted.NextAck()->ReturnCode, 0);
  Aborted.Client.AbortConnection();
  EXPECT_EQ(Text(Observer.NextMessage().get()), "lwt [12] Aborted died");

  TTestClient Polite(Broker, "Polite");
  Polite.Client.Connect();
  ASSERT_EQ(Polite.NextAck()->ReturnCode, 0);
  ASSERT_TRUE(Polite.Client.Disconnect());
  // Give a will every chance to arrive before the marker does.
  ServeUntil([] { return false; }, 1500ms);
  ASSERT_TRUE(Observer.Client.Publish("lwt", "marker"));
  EXPECT_EQ(Text(Observer.NextMessage().get()), "lwt [6] marker");
}

TEST(ClientMosquitto, ARefusedConnectionReachesTheAckQueue) {
  TMosquitto Broker("127.0.0.1", 0, "allow_anonymous false\n");
  TTestClient Refused(Broker, "Anonymous");
  Refused.Client.Connect();
  const auto Ack = Refused.NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::CONNACK);
  EXPECT_EQ(Ack->ReturnCode, 5) << "not authorised";
  EXPECT_FALSE(Refused.Client.Connected());
  EXPECT_TRUE(ServeUntil([&] { return !Refused.Client.ReaderRunning(); })) << "the broker then closes";
}

}  // namespace
