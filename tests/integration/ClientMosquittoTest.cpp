// The client against real brokers: what a user of the library sees. Every test runs against
// mosquitto and aedes in this program; the RabbitMQ cases are built into a program of their own
// (TARVISK_RABBITMQ_CASES), which starts one node for the whole suite because a node needs many
// seconds to start.
//
// Where the brokers differ, TBrokerTraits states what each one does, and the tests check it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Aedes.h"
#include "BrokerProcess.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"
#include "RabbitMQ.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

enum class TBrokerKind { Mosquitto, Aedes, RabbitMQ };

// What each broker does where MQTT 3.1 leaves room, as observed against the versions that
// scripts/setup.sh installs (Debian 12's mosquitto 2.0 and rabbitmq-server 3.10, aedes 0.51).
struct TBrokerTraits {
  TBrokerKind Kind;
  const char* Name;
  // A client subscribed to "#" receives its own publications back.
  bool EchoesOwnPublications;
  // The broker publishes topics under "$SYS/" ...
  bool PublishesSys;
  // ... and a subscription to "#" receives them too.
  bool SysUnderHash;
  // The CONNACK return code for a CONNECT with an empty client identifier (clean session set).
  int32_t EmptyClientIdCode;
  // How the test has the broker refuse a connection, and the CONNACK return code that says so.
  const char* RefusalSetUp;
  int32_t RefusedCode;
  // A retained message stored before a subscription to "#" is handed to it (with the retain
  // flag); a subscription to the message's own topic receives it from every broker here.
  bool StoredMessageUnderHash;
  // A message published with the retain flag to a subscriber already present keeps the flag.
  bool RetainFlagOnLiveDelivery;
};

const TBrokerTraits Brokers[] = {
    {TBrokerKind::Mosquitto, "mosquitto", true, true, false, 2, "allow_anonymous false", 5, true,
     false},
    {TBrokerKind::Aedes, "aedes", true, true, false, 0,
     "an authenticate hook refusing anonymous clients", 5, true, false},
    {TBrokerKind::RabbitMQ, "RabbitMQ", true, false, false, 0,
     "a listener mapped to a missing virtual host", 4, false, false},
};

const TBrokerTraits& TraitsOf(TBrokerKind Kind) {
  for (const TBrokerTraits& Traits : Brokers)
    if (Traits.Kind == Kind) return Traits;
  throw std::logic_error("unknown broker kind");
}

// Test names and CTest labels show the broker by name.
void PrintTo(TBrokerKind Kind, std::ostream* Out) {
  *Out << TraitsOf(Kind).Name;
}

// One running broker of a kind: a fresh mosquitto or aedes per test, the suite's RabbitMQ node.
class TBrokerUnderTest {
 public:
  TBrokerUnderTest(TBrokerKind Kind, TRabbitMQ* Rabbit, bool Refusing) {
    switch (Kind) {
      case TBrokerKind::Mosquitto:
        FMosquitto =
            std::make_unique<TMosquitto>("127.0.0.1", 0, Refusing ? "allow_anonymous false\n" : "");
        FPort = FMosquitto->Port();
        break;
      case TBrokerKind::Aedes:
        FAedes = std::make_unique<TAedes>(
            "127.0.0.1", 0,
            Refusing ? std::vector<std::string>{"--refuse-anonymous"} : std::vector<std::string>{});
        FPort = FAedes->Port();
        break;
      case TBrokerKind::RabbitMQ:
        if (Rabbit == nullptr) throw std::logic_error("no RabbitMQ node for this suite");
        FPort = Refusing ? Rabbit->RefusingPort() : Rabbit->Port();
        break;
    }
  }
  const std::string& Address() const { return FAddress; }
  int Port() const { return FPort; }
  int Pub(const std::vector<std::string>& Args) const {
    return BrokerProcess::MosquittoPubTo(FAddress, FPort, Args);
  }

 private:
  std::string FAddress = "127.0.0.1";
  int FPort = 0;
  std::unique_ptr<TMosquitto> FMosquitto;
  std::unique_ptr<TAedes> FAedes;
};

// A client of the test's broker, with waits for what arrives in its queues.
class TTestClient {
 public:
  TTestClient(const TBrokerUnderTest& Broker, const std::string& ClientId)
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
    if (!ConnAck || ConnAck->MessageType != TMQTTMessageType::CONNACK || ConnAck->ReturnCode != 0)
      return false;
    const int32_t Id = Client.Subscribe(Filter);
    const auto SubAck = NextAck();
    return SubAck && SubAck->MessageType == TMQTTMessageType::SUBACK && SubAck->MessageID == Id &&
           SubAck->GrantedQoS == 0;
  }

  // Publishes a marker to itself and returns every message that arrived before it.
  std::vector<std::unique_ptr<TMQTTMessage>> UntilMarker(const std::string& Topic) {
    std::vector<std::unique_ptr<TMQTTMessage>> Before;
    if (!Client.Publish(Topic, "marker")) return Before;
    while (auto Message = NextMessage()) {
      if (Message->Topic == Topic && Message->Payload == "marker") return Before;
      Before.push_back(std::move(Message));
    }
    ADD_FAILURE() << "the marker on " << Topic << " never came back";
    return Before;
  }

  TMQTTClient Client;
};

std::string Text(const TMQTTMessage* Message) {
  if (!Message) return "(nothing)";
  return Message->Topic + " [" + std::to_string(Message->Payload.size()) + "] " + Message->Payload +
         (Message->Retain ? " retained" : "");
}

class ClientBroker : public testing::TestWithParam<TBrokerKind> {
 protected:
  static void SetUpTestSuite() {
#ifdef TARVISK_RABBITMQ_CASES
    Rabbit = std::make_unique<TRabbitMQ>();
#endif
  }
  static void TearDownTestSuite() {
    Rabbit.reset();
  }

  const TBrokerTraits& Traits() const {
    return TraitsOf(GetParam());
  }
  std::unique_ptr<TBrokerUnderTest> StartBroker(bool Refusing = false) const {
    return std::make_unique<TBrokerUnderTest>(GetParam(), Rabbit.get(), Refusing);
  }

  static std::unique_ptr<TRabbitMQ> Rabbit;
};

std::unique_ptr<TRabbitMQ> ClientBroker::Rabbit;

TEST_P(ClientBroker, ReceivesPublicationsInOrderWithTheirExactBytes) {
  const auto Broker = StartBroker();
  // Published before the subscription, so the broker hands it over as retained.
  ASSERT_EQ(Broker->Pub({"-t", "kept", "-m", "old news", "-r"}), 0);
  TTestClient Monitor(*Broker, "Watcher");
  ASSERT_TRUE(Monitor.Subscribed("#"));
  // Where "#" gets nothing stored, the next check (the first live message comes first) proves it.
  if (Traits().StoredMessageUnderHash) {
    EXPECT_EQ(Text(Monitor.NextMessage().get()), "kept [8] old news retained");
  }
  TTestClient Exact(*Broker, "Exact");
  ASSERT_TRUE(Exact.Subscribed("kept"));
  EXPECT_EQ(Text(Exact.NextMessage().get()), "kept [8] old news retained");

  const std::string Binary("\x00\x01\xFF\x00\n\r\x7F", 7);
  const auto File =
      std::filesystem::temp_directory_path() / ("tarvisk-binary-" + std::to_string(getpid()));
  std::ofstream(File, std::ios::binary) << Binary;
  ASSERT_EQ(Broker->Pub({"-t", "a/b", "-m", "first"}), 0);
  ASSERT_EQ(Broker->Pub({"-t", "bin/ary", "-f", File.string()}), 0);
  ASSERT_EQ(Broker->Pub({"-t", "empty", "-n"}), 0);
  ASSERT_EQ(Broker->Pub({"-t", "last", "-m", "x"}), 0);
  std::filesystem::remove(File);

  EXPECT_EQ(Text(Monitor.NextMessage().get()), "a/b [5] first");
  const auto Bin = Monitor.NextMessage();
  ASSERT_TRUE(Bin);
  EXPECT_EQ(Bin->Topic, "bin/ary");
  EXPECT_EQ(Bin->Payload, Binary);
  EXPECT_EQ(Text(Monitor.NextMessage().get()), "empty [0] ");
  EXPECT_EQ(Text(Monitor.NextMessage().get()), "last [1] x");

  // A retained publication while subscribed.
  ASSERT_EQ(Broker->Pub({"-t", "kept", "-m", "new news", "-r"}), 0);
  EXPECT_EQ(
      Text(Monitor.NextMessage().get()),
      std::string("kept [8] new news") + (Traits().RetainFlagOnLiveDelivery ? " retained" : ""));
  // An empty retained publication removes what is stored (a RabbitMQ node serves several tests).
  ASSERT_EQ(Broker->Pub({"-t", "kept", "-n", "-r"}), 0);
}

TEST_P(ClientBroker, OwnPublicationsComeBackCompleteAndInOrder) {
  const auto Broker = StartBroker();
  TTestClient Monitor(*Broker, "Echo");
  ASSERT_TRUE(Monitor.Subscribed("#"));
  ASSERT_TRUE(Traits().EchoesOwnPublications)
      << "every broker here echoes; a row that does not needs a second client";
  constexpr int Count = 500;
  for (int i = 0; i < Count; ++i)
    ASSERT_TRUE(Monitor.Client.Publish("echo/" + std::to_string(i % 7), std::to_string(i)));
  for (int i = 0; i < Count; ++i) {
    const auto Message = Monitor.NextMessage();
    ASSERT_TRUE(Message) << "lost after " << i;
    ASSERT_EQ(Message->Payload, std::to_string(i));
    ASSERT_EQ(Message->Topic, "echo/" + std::to_string(i % 7));
  }
}

TEST_P(ClientBroker, TheWillIsDeliveredAfterAnAbortButNotAfterADisconnect) {
  const auto Broker = StartBroker();
  TTestClient Observer(*Broker, "Observer");
  ASSERT_TRUE(Observer.Subscribed("lwt"));

  TTestClient Aborted(*Broker, "Aborted");
  Aborted.Client.Connect();
  ASSERT_EQ(Aborted.NextAck()->ReturnCode, 0);
  Aborted.Client.AbortConnection();
  EXPECT_EQ(Text(Observer.NextMessage().get()), "lwt [12] Aborted died");

  TTestClient Polite(*Broker, "Polite");
  Polite.Client.Connect();
  ASSERT_EQ(Polite.NextAck()->ReturnCode, 0);
  ASSERT_TRUE(Polite.Client.Disconnect());
  // Give a will every chance to arrive before the marker does.
  ServeUntil([] { return false; }, 1500ms);
  ASSERT_TRUE(Observer.Client.Publish("lwt", "marker"));
  EXPECT_EQ(Text(Observer.NextMessage().get()), "lwt [6] marker");
}

TEST_P(ClientBroker, ARefusedConnectionReachesTheAckQueue) {
  const auto Broker = StartBroker(true);
  SCOPED_TRACE(std::string("refused through ") + Traits().RefusalSetUp);
  TTestClient Refused(*Broker, "Anonymous");
  Refused.Client.Connect();
  const auto Ack = Refused.NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::CONNACK);
  EXPECT_EQ(Ack->ReturnCode, Traits().RefusedCode);
  EXPECT_FALSE(Refused.Client.Connected());
  EXPECT_TRUE(ServeUntil([&] { return !Refused.Client.ReaderRunning(); }))
      << "the broker then closes";
}

TEST_P(ClientBroker, AnEmptyClientIdentifierIsAcceptedOrRefusedAsTheBrokerDoes) {
  const auto Broker = StartBroker();
  TTestClient Nameless(*Broker, "");
  Nameless.Client.Connect();
  const auto Ack = Nameless.NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::CONNACK);
  EXPECT_EQ(Ack->ReturnCode, Traits().EmptyClientIdCode);
  if (Traits().EmptyClientIdCode == 0) {
    EXPECT_TRUE(Nameless.Client.Connected());
    EXPECT_TRUE(Nameless.Client.Disconnect());
  } else {
    EXPECT_FALSE(Nameless.Client.Connected());
    EXPECT_TRUE(ServeUntil([&] { return !Nameless.Client.ReaderRunning(); }))
        << "the broker then closes";
  }
}

TEST_P(ClientBroker, SysTopicsUnderHashFollowTheBroker) {
  const auto Broker = StartBroker();
  TTestClient All(*Broker, "All");
  ASSERT_TRUE(All.Subscribed("#"));
  TTestClient Sys(*Broker, "Sys");
  ASSERT_TRUE(Sys.Subscribed("$SYS/#"));
  // A broker that publishes $SYS topics does so within a second here (retained values at once,
  // or aedes's heartbeat); one that does not is given two seconds to prove it.
  const auto FromSys = Sys.NextMessage(Traits().PublishesSys ? 10000ms : 2000ms);
  EXPECT_EQ(FromSys != nullptr, Traits().PublishesSys) << Text(FromSys.get());
  if (FromSys) {
    EXPECT_EQ(FromSys->Topic.rfind("$SYS/", 0), 0U) << FromSys->Topic;
    // Once more, so that a periodic publication has had its turn after All subscribed too.
    EXPECT_TRUE(Sys.NextMessage()) << "a second $SYS publication";
  }
  size_t SysSeen = 0;
  for (const auto& Message : All.UntilMarker("marker/sys"))
    if (Message->Topic.rfind("$SYS/", 0) == 0) ++SysSeen;
  EXPECT_EQ(SysSeen > 0, Traits().SysUnderHash) << SysSeen << " $SYS messages under #";
}

#ifdef TARVISK_RABBITMQ_CASES
INSTANTIATE_TEST_SUITE_P(Brokers, ClientBroker, testing::Values(TBrokerKind::RabbitMQ),
                         [](const auto& Info) { return std::string(TraitsOf(Info.param).Name); });
#else
INSTANTIATE_TEST_SUITE_P(Brokers, ClientBroker,
                         testing::Values(TBrokerKind::Mosquitto, TBrokerKind::Aedes),
                         [](const auto& Info) { return std::string(TraitsOf(Info.param).Name); });
#endif

}  // namespace
