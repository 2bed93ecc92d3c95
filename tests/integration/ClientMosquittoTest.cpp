// The client against real brokers: what a user of the library sees. Every test runs against
// mosquitto and aedes in this program, in MQTT 3.1 and 3.1.1; the RabbitMQ cases are built into a
// program of their own (TARVISK_RABBITMQ_CASES), which starts one node for the whole suite
// because a node needs many seconds to start.
//
// Where the brokers differ, TBrokerTraits states what each one does, and the tests check it.
#include <gtest/gtest.h>

#include <signal.h>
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

// What each broker does where the protocol leaves room, as observed against the versions that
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
  // The CONNACK return code for a CONNECT with an empty client identifier (clean session set),
  // in 3.1 and in 3.1.1.
  int32_t EmptyClientIdCode31;
  int32_t EmptyClientIdCode311;
  // How the test has the broker refuse a connection, and the CONNACK return code that says so.
  const char* RefusalSetUp;
  int32_t RefusedCode;
  // A retained message stored before a subscription to "#" is handed to it (with the retain
  // flag); a subscription to the message's own topic receives it from every broker here.
  bool StoredMessageUnderHash;
  // A message published with the retain flag to a subscriber already present keeps the flag.
  bool RetainFlagOnLiveDelivery;
  // How a connection at MQTT 5 ends (EndText), or nullptr when the broker accepts it.
  const char* Level5End;
};

const TBrokerTraits Brokers[] = {
    {TBrokerKind::Mosquitto, "mosquitto", true, true, false, 2, 0, "allow_anonymous false", 5, true,
     false, nullptr},
    {TBrokerKind::Aedes, "aedes", true, true, false, 0, 0,
     "an authenticate hook refusing anonymous clients", 5, true, false,
     "broker refused: unacceptable protocol version (1)"},
    {TBrokerKind::RabbitMQ, "RabbitMQ", true, false, false, 0, 0,
     "a listener mapped to a missing virtual host", 4, false, false,
     "broker closed the connection: closed without answering a CONNECT of level 5: the broker may "
     "not speak MQTT 5"},
};

const TBrokerTraits& TraitsOf(TBrokerKind Kind) {
  for (const TBrokerTraits& Traits : Brokers)
    if (Traits.Kind == Kind) return Traits;
  throw std::logic_error("unknown broker kind");
}

// Test names and CTest labels show the broker by name and the protocol level.
void PrintTo(TBrokerKind Kind, std::ostream* Out) {
  *Out << TraitsOf(Kind).Name;
}

const char* LevelName(TMQTTProtocol Protocol) {
  return Protocol == TMQTTProtocol::MQTT311 ? "3_1_1" : "3_1";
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
  TTestClient(const TBrokerUnderTest& Broker, const std::string& ClientId, TMQTTProtocol Protocol)
      : Client(Broker.Address(), Broker.Port()) {
    Client.ClientId = ClientId;
    Client.Options.Protocol = Protocol;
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

class ClientBroker : public testing::TestWithParam<std::tuple<TBrokerKind, TMQTTProtocol>> {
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
    return TraitsOf(std::get<TBrokerKind>(GetParam()));
  }
  TMQTTProtocol Level() const {
    return std::get<TMQTTProtocol>(GetParam());
  }
  std::unique_ptr<TBrokerUnderTest> StartBroker(bool Refusing = false) const {
    return std::make_unique<TBrokerUnderTest>(std::get<TBrokerKind>(GetParam()), Rabbit.get(),
                                              Refusing);
  }

  static std::unique_ptr<TRabbitMQ> Rabbit;
};

std::unique_ptr<TRabbitMQ> ClientBroker::Rabbit;

// A broker that does not speak MQTT 5 is named as such, whichever way it says so.
TEST_P(ClientBroker, ALevel5ConnectIsAcceptedOrNamed) {
  if (Level() != TMQTTProtocol::MQTT311) GTEST_SKIP() << "once per broker";
  const auto Broker = StartBroker();
  TTestClient Level5(*Broker, "Five", TMQTTProtocol::MQTT5);
  Level5.Client.Connect();
  ASSERT_TRUE(
      ServeUntil([&] { return Level5.Client.Connected() || !Level5.Client.ReaderRunning(); }));
  if (Traits().Level5End == nullptr) {
    EXPECT_TRUE(Level5.Client.Connected()) << EndText(Level5.Client.End(), TMQTTProtocol::MQTT5);
  } else {
    EXPECT_EQ(EndText(Level5.Client.End(), TMQTTProtocol::MQTT5), Traits().Level5End);
  }
}

TEST_P(ClientBroker, ReceivesPublicationsInOrderWithTheirExactBytes) {
  const auto Broker = StartBroker();
  // Published before the subscription, so the broker hands it over as retained.
  ASSERT_EQ(Broker->Pub({"-t", "kept", "-m", "old news", "-r"}), 0);
  TTestClient Monitor(*Broker, "Watcher", Level());
  ASSERT_TRUE(Monitor.Subscribed("#"));
  // Where "#" gets nothing stored, the next check (the first live message comes first) proves it.
  if (Traits().StoredMessageUnderHash) {
    EXPECT_EQ(Text(Monitor.NextMessage().get()), "kept [8] old news retained");
  }
  TTestClient Exact(*Broker, "Exact", Level());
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
  TTestClient Monitor(*Broker, "Echo", Level());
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
  TTestClient Observer(*Broker, "Observer", Level());
  ASSERT_TRUE(Observer.Subscribed("lwt"));

  TTestClient Aborted(*Broker, "Aborted", Level());
  Aborted.Client.Connect();
  ASSERT_EQ(Aborted.NextAck()->ReturnCode, 0);
  Aborted.Client.AbortConnection();
  EXPECT_EQ(Text(Observer.NextMessage().get()), "lwt [12] Aborted died");

  TTestClient Polite(*Broker, "Polite", Level());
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
  TTestClient Refused(*Broker, "Anonymous", Level());
  Refused.Client.Connect();
  const auto Ack = Refused.NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::CONNACK);
  EXPECT_EQ(Ack->ReturnCode, Traits().RefusedCode);
  EXPECT_FALSE(Refused.Client.Connected());
  ASSERT_TRUE(ServeUntil([&] { return !Refused.Client.ReaderRunning(); }));
  EXPECT_EQ(Refused.Client.End().Reason, TMQTTEndReason::BROKER_REFUSED);
  EXPECT_EQ(Refused.Client.End().Code, Traits().RefusedCode);
}

TEST_P(ClientBroker, AnEmptyClientIdentifierIsAcceptedOrRefusedAsTheBrokerDoes) {
  const auto Broker = StartBroker();
  TTestClient Nameless(*Broker, "", Level());
  Nameless.Client.Connect();
  const auto Ack = Nameless.NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::CONNACK);
  const int32_t Code = Level() == TMQTTProtocol::MQTT311 ? Traits().EmptyClientIdCode311
                                                         : Traits().EmptyClientIdCode31;
  EXPECT_EQ(Ack->ReturnCode, Code);
  if (Code == 0) {
    EXPECT_TRUE(Nameless.Client.Connected());
    EXPECT_TRUE(Nameless.Client.Disconnect());
  } else {
    EXPECT_FALSE(Nameless.Client.Connected());
    EXPECT_TRUE(ServeUntil([&] { return !Nameless.Client.ReaderRunning(); }));
    EXPECT_EQ(Nameless.Client.End().Reason, TMQTTEndReason::BROKER_REFUSED);
  }
}

TEST_P(ClientBroker, SysTopicsUnderHashFollowTheBroker) {
  const auto Broker = StartBroker();
  TTestClient All(*Broker, "All", Level());
  ASSERT_TRUE(All.Subscribed("#"));
  TTestClient Sys(*Broker, "Sys", Level());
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

#ifndef TARVISK_RABBITMQ_CASES
TEST(ClientIPv6, AMosquittoListeningOnIPv6LoopbackOnlyIsReached) {
  TMosquitto Broker("::1");
  TMQTTClient Client("::1", Broker.Port());
  Client.ClientId = "Six";
  Client.Connect();
  std::unique_ptr<TMQTTMessageAck> Ack;
  ASSERT_TRUE(ServeUntil([&] { return (Ack = Client.NextAck()) != nullptr; }));
  EXPECT_EQ(Ack->ReturnCode, 0);
  const int32_t Id = Client.Subscribe("six/#");
  ASSERT_TRUE(ServeUntil([&] { return (Ack = Client.NextAck()) != nullptr; }));
  EXPECT_EQ(Ack->MessageID, Id);
  ASSERT_TRUE(Client.Publish("six/one", "over ::1"));
  std::unique_ptr<TMQTTMessage> Message;
  ASSERT_TRUE(ServeUntil([&] { return (Message = Client.NextMessage()) != nullptr; }));
  EXPECT_EQ(Text(Message.get()), "six/one [8] over ::1");
  EXPECT_TRUE(Client.Disconnect());
}
#endif

std::string CaseName(const testing::TestParamInfo<ClientBroker::ParamType>& Info) {
  return std::string(TraitsOf(std::get<TBrokerKind>(Info.param)).Name) + "_" +
         LevelName(std::get<TMQTTProtocol>(Info.param));
}

const auto Levels = testing::Values(TMQTTProtocol::MQTT31, TMQTTProtocol::MQTT311);

#ifdef TARVISK_RABBITMQ_CASES
INSTANTIATE_TEST_SUITE_P(Brokers, ClientBroker,
                         testing::Combine(testing::Values(TBrokerKind::RabbitMQ), Levels),
                         CaseName);
#else
INSTANTIATE_TEST_SUITE_P(
    Brokers, ClientBroker,
    testing::Combine(testing::Values(TBrokerKind::Mosquitto, TBrokerKind::Aedes), Levels),
    CaseName);

// A mosquitto that admits only the users of its password file, as a broker on a network
// address is set up.
class ClientPassword : public testing::TestWithParam<TMQTTProtocol> {
 protected:
  static constexpr const char* User = "alice";
  static constexpr const char* Secret = "s3cret pass";

  void SetUp() override {
    Dir = BrokerProcess::MakeTempDir("tarvisk-passwords");
    Broker = MosquittoWithOneUser(Dir, User, Secret);
  }
  void TearDown() override {
    Broker.reset();
    std::filesystem::remove_all(Dir);
  }

  TMQTTOptions Options(std::optional<std::string> Password) const {
    TMQTTOptions Made;
    Made.Host = "127.0.0.1";
    Made.Port = Broker->Port();
    Made.Protocol = GetParam();
    Made.UserName = User;
    Made.Password = std::move(Password);
    return Made;
  }
  std::string EndOf(const TMQTTClient& Client) const { return EndText(Client.End(), GetParam()); }

  std::string Dir;
  std::unique_ptr<TMosquitto> Broker;
};

TEST_P(ClientPassword, TheRightPasswordConnects) {
  TMQTTClient Client(Options(Secret));
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return Client.Connected() || !Client.ReaderRunning(); }));
  ASSERT_TRUE(Client.Connected()) << EndOf(Client);
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::NONE);
  ASSERT_TRUE(Client.Disconnect());
  EXPECT_EQ(EndOf(Client), "stopped by the program");
}

TEST_P(ClientPassword, AWrongOrMissingPasswordIsRefusedWithTheBrokersCode) {
  for (const std::optional<std::string>& Password :
       {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
    SCOPED_TRACE(Password ? "wrong password" : "no password");
    TMQTTClient Client(Options(Password));
    Client.Connect();
    ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }));
    std::unique_ptr<TMQTTMessageAck> Ack = Client.NextAck();
    ASSERT_TRUE(Ack) << "the CONNACK reaches the queue";
    EXPECT_EQ(Ack->ReturnCode, 5);
    EXPECT_EQ(Client.End().Reason, TMQTTEndReason::BROKER_REFUSED);
    EXPECT_EQ(EndOf(Client), "broker refused: not authorised (5)");
  }
}

TEST_P(ClientPassword, APortWhereNothingListensIsRefusedAtOnce) {
  TMQTTOptions Nowhere = Options(Secret);
  Nowhere.Port = BrokerProcess::PickFreePort("127.0.0.1");
  TMQTTClient Client(Nowhere);
  const auto Began = std::chrono::steady_clock::now();
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 500ms);
  EXPECT_EQ(EndOf(Client), "connection refused");
}

// A stopped broker process: its kernel still takes the connection, and nothing answers CONNECT.
TEST_P(ClientPassword, ABrokerThatNeverAnswersEndsAtTheConnectLimit) {
  TMQTTOptions Limited = Options(Secret);
  Limited.ConnectLimit = 1500ms;
  TMQTTClient Client(Limited);
  ASSERT_EQ(::kill(Broker->Pid(), SIGSTOP), 0);
  const auto Began = std::chrono::steady_clock::now();
  Client.Connect();
  const bool Ended = ServeUntil([&] { return !Client.ReaderRunning(); });
  const auto Took = std::chrono::steady_clock::now() - Began;
  ::kill(Broker->Pid(), SIGCONT);
  ASSERT_TRUE(Ended);
  EXPECT_EQ(EndOf(Client), "timed out");
  EXPECT_GE(Took, 1500ms);
  EXPECT_LT(Took, 3000ms);
}

INSTANTIATE_TEST_SUITE_P(Levels, ClientPassword, Levels,
                         [](const auto& Info) { return std::string(LevelName(Info.param)); });
#endif

}  // namespace
