// The client at MQTT 5: exact bytes against a broker played by the test (written from the
// protocol's layouts, never from the client's encoder), and a round trip through a real mosquitto.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "Aedes.h"
#include "BrokerProcess.h"
#include "ClientWaits.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

// "Tarvisk", MQTT 5, clean start, keep-alive 40 s, no properties, the default will ("Tarvisk
// died" on "lwt") with no will properties.
const std::string Level5Connect =
    "10 28 00 04 4D 51 54 54 05 06 00 28 00 00 07 54 61 72 76 69 73 6B 00 00 03 6C 77 74 00 0C "
    "54 61 72 76 69 73 6B 20 64 69 65 64";

class ClientLevel5 : public ::testing::Test {
 protected:
  void SetUp() override {
    TMQTTOptions Options;
    Options.Host = "127.0.0.1";
    Options.Port = Broker.Port();
    Options.ClientId = "Tarvisk";
    Options.Protocol = TMQTTProtocol::MQTT5;
    Client = std::make_unique<TMQTTClient>(Options);
  }

  // Starts the client and takes its CONNECT, byte for byte.
  void Start() {
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Level5Connect)));
  }

  // Starts the client and accepts it with CONNACK.
  void Open(const std::string& ConnAck = "20 03 00 00 00") {
    Start();
    ASSERT_TRUE(Broker.Send(Hex(ConnAck)));
    ASSERT_TRUE(ServeUntil([&] { return Client->Connected() || !Client->ReaderRunning(); }));
    ASSERT_TRUE(Client->Connected()) << EndOfClient();
    ASSERT_TRUE(Client->NextAck());
  }

  // Starts the client, whose CONNECT the test does not check, and accepts it.
  void Accepted(const char* ConnAck = "20 03 00 00 00") {
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_FALSE(Broker.ReadPacket().empty()) << "CONNECT";
    ASSERT_TRUE(Broker.Send(Hex(ConnAck)));
    ASSERT_TRUE(ServeUntil([&] { return Client->Connected() || !Client->ReaderRunning(); }));
    ASSERT_TRUE(Client->Connected()) << EndOfClient();
  }

  // The packets the client writes until it pauses for Wait.
  std::vector<std::string> Written(std::chrono::milliseconds Wait = 300ms) {
    std::vector<std::string> Packets;
    for (TBytes Packet; !(Packet = Broker.ReadPacket(Wait)).empty();)
      Packets.push_back(DescribePacket(Packet));
    return Packets;
  }

  std::unique_ptr<TMQTTMessageAck> NextAck() { return AwaitAck(*Client); }
  bool Ended() { return AwaitEnd(*Client); }

  std::string EndOfClient() const { return EndText(Client->End(), TMQTTProtocol::MQTT5); }

  TScriptedBroker Broker;
  std::unique_ptr<TMQTTClient> Client;
};

// A CONNACK with properties (Receive Maximum 10, Topic Alias Maximum 5, Maximum QoS 1) is taken;
// then the client's packets in level 5's layouts, the broker's with their properties taken off.
TEST_F(ClientLevel5, ConnAckWithPropertiesThenEveryPacketInLevel5Layouts) {
  Open("20 0B 00 00 08 21 00 0A 22 00 05 24 01");

  ASSERT_EQ(Client->Subscribe("a/b", 1), 1);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("82 09 00 01 00 00 03 61 2F 62 01")));
  ASSERT_EQ(Client->Subscribe("c", 2), 2);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("82 07 00 02 00 00 01 63 02")));
  // SUBACK 1 grants QoS 1 (with a Reason String), SUBACK 2 refuses: "Not authorized".
  ASSERT_TRUE(Broker.Send(Hex("90 09 00 01 05 1F 00 02 6F 6B 01 90 04 00 02 00 87")));
  auto Ack = NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::SUBACK);
  EXPECT_EQ(Ack->MessageID, 1);
  EXPECT_EQ(Ack->GrantedQoS, 1);
  Ack = NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageID, 2);
  EXPECT_EQ(Ack->GrantedQoS, 0x87);

  ASSERT_EQ(Client->Unsubscribe("c"), 3);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("A2 06 00 03 00 00 01 63")));
  ASSERT_TRUE(Broker.Send(Hex("B0 04 00 03 00 11")));
  Ack = NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::UNSUBACK);
  EXPECT_EQ(Ack->MessageID, 3);

  ASSERT_TRUE(Client->Publish("t", "p!"));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("30 06 00 01 74 00 70 21")));
  const uint64_t Token = Client->Publish("t", "q", false, 1);
  ASSERT_NE(Token, 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("32 07 00 01 74 00 04 00 71")));
  // The identifiers follow the requests' (1 to 3); the short PUBACK of a broker that has nothing
  // to add.
  ASSERT_TRUE(Broker.Send(Hex("40 02 00 04")));
  Ack = NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->Token, Token);
  EXPECT_EQ(Ack->ReturnCode, 0);

  // A publication with a Payload Format Indicator, one at QoS 1 answered by PUBACK.
  ASSERT_TRUE(Broker.Send(Hex("30 07 00 01 74 02 01 01 78 32 08 00 01 74 00 05 00 79 7A")));
  for (const auto* Expected : {"x", "yz"}) {
    std::unique_ptr<TMQTTMessage> Message;
    ASSERT_TRUE(ServeUntil([&] { return (Message = Client->NextMessage()) != nullptr; }));
    EXPECT_EQ(Message->Topic, "t");
    EXPECT_EQ(Message->Payload, Expected);
  }
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("40 02 00 05")));

  ASSERT_TRUE(Client->SendPing());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("C0 00")));
  ASSERT_TRUE(Client->Disconnect());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 00")));
}

// A broker that refuses a publication says so with a reason code of 0x80 and up in PUBACK or
// PUBREC: the publication completes as not delivered, with that code, and a refused QoS 2 one
// gets no PUBREL. Both once read as delivered.
TEST_F(ClientLevel5, APublicationTheBrokerRefusesCompletesAsNotDeliveredWithItsReason) {
  Open();
  const uint64_t First = Client->Publish("t", "a", false, 1);
  ASSERT_NE(First, 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("32 07 00 01 74 00 01 00 61")));
  const uint64_t Second = Client->Publish("t", "b", false, 2);
  ASSERT_NE(Second, 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("34 07 00 01 74 00 02 00 62")));
  // PUBACK "Not authorized", PUBREC "Quota exceeded".
  ASSERT_TRUE(Broker.Send(Hex("40 03 00 01 87 50 03 00 02 97")));
  for (const auto& [Token, Type, Code] : {std::tuple{First, TMQTTMessageType::PUBACK, 0x87},
                                          std::tuple{Second, TMQTTMessageType::PUBCOMP, 0x97}}) {
    const auto Done = NextAck();
    ASSERT_TRUE(Done);
    EXPECT_EQ(Done->Token, Token);
    EXPECT_EQ(Done->MessageType, Type);
    EXPECT_EQ(Done->ReturnCode, Code);
  }
  EXPECT_EQ(Client->Unacknowledged(), 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket(300ms)), DescribePacket(TBytes{}))
      << "a PUBREL for a refused publication";
}

// Each way a broker ends a level-5 connection, and the words the program reads for it.
TEST_F(ClientLevel5, EndsAsTheBrokerSays) {
  const struct {
    const char* Name;
    const char* Sent;
    bool Accepted;
    TMQTTEndReason Reason;
    int32_t Code;
    const char* Text;
    // What the client sends before it closes, if anything.
    const char* Answer;
    // The Server Reference the end carries.
    const char* Reference = "";
  } Cases[] = {
      {"refusal with a Reason String, its control byte escaped",
       "20 0B 00 86 08 1F 00 05 6E 6F 0A 70 65", false, TMQTTEndReason::BROKER_REFUSED, 0x86,
       "broker refused: bad user name or password (0x86): no\\x0Ape", nullptr},
      {"3.1.1's two bytes, as aedes answers", "20 02 00 01", false, TMQTTEndReason::BROKER_REFUSED,
       1, "broker refused: unacceptable protocol version (1)", nullptr},
      {"session taken over", "E0 0A 8E 08 1F 00 05 6F 74 68 65 72", true,
       TMQTTEndReason::BROKER_DISCONNECTED, 0x8E,
       "broker disconnected: session taken over (0x8E): other", nullptr},
      {"a PUBLISH whose properties run past its end", "30 04 00 01 74 05", true,
       TMQTTEndReason::PROTOCOL_ERROR, 0x81,
       "broker sent bytes that are not MQTT: Malformed Packet (0x81): ", "E0 01 81"},
      {"a PUBACK with identifier 0", "40 02 00 00", true, TMQTTEndReason::PROTOCOL_ERROR, 0x82,
       "broker sent bytes that are not MQTT: Protocol Error (0x82): ", "E0 01 82"},
      {"use another server, named", "20 10 00 9C 0D 1C 00 0A 6F 74 68 65 72 3A 31 38 38 34", false,
       TMQTTEndReason::BROKER_REFUSED, 0x9C,
       "broker refused: use another server (0x9C): server reference other:1884", nullptr,
       "other:1884"},
      {"server moved, with a Reason String", "E0 0D 9D 0B 1F 00 02 67 6F 1C 00 03 6E 65 77", true,
       TMQTTEndReason::BROKER_DISCONNECTED, 0x9D,
       "broker disconnected: server moved (0x9D): go; server reference new", nullptr, "new"},
      {"a Topic Alias the client never allowed", "30 07 00 00 03 23 00 01 7A", true,
       TMQTTEndReason::PROTOCOL_ERROR, 0x94,
       "broker sent bytes that are not MQTT: Topic Alias invalid (0x94): ", "E0 01 94"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    if (Case.Accepted) {
      Open();
    } else {
      Start();
    }
    ASSERT_TRUE(Broker.Send(Hex(Case.Sent)));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(Client->End().Reason, Case.Reason);
    EXPECT_EQ(Client->End().Code, Case.Code);
    EXPECT_EQ(Client->End().ServerReference, Case.Reference);
    EXPECT_TRUE(EndOfClient().starts_with(Case.Text)) << EndOfClient();
    if (Case.Answer) {
      EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Case.Answer)));
    }
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

// The program's CONNECT properties and the will's go out; the CONNACK's properties reach the
// program, its Server Keep Alive sets the pings' pace, and topic aliases within the maximum
// CONNECT allowed stand for their topics.
TEST_F(ClientLevel5, PropertiesBothWaysAroundTheConnection) {
  Client->Options.PingWhenIdle = true;
  auto& Properties = Client->Options.ConnectProperties;
  Properties.SessionExpiryInterval = 120;
  Properties.RequestProblemInformation = false;
  Properties.ReceiveMaximum = 10;
  Properties.TopicAliasMaximum = 2;
  Properties.UserProperties = {{"k", "v"}};
  Properties.MaximumPacketSize = 1000;
  Client->Options.WillProperties.WillDelayInterval = 5;
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  // Properties (0x19 bytes): Session Expiry Interval 120, Request Problem Information 0, Receive
  // Maximum 10, Topic Alias Maximum 2, User Property k=v, Maximum Packet Size 1000; the will's
  // (5 bytes): Will Delay Interval 5.
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("10 46 00 04 4D 51 54 54 05 06 00 28 19 11 00 00 00 78 17 00 21 00 "
                               "0A 22 00 02 26 00 01 6B 00 01 76 27 00 00 03 E8 00 07 54 61 72 76 "
                               "69 73 6B 05 18 00 00 00 05 00 03 6C 77 74 00 0C 54 61 72 76 69 73 "
                               "6B 20 64 69 65 64")));
  // Server Keep Alive 5, Reason String "ok", Maximum QoS 1.
  ASSERT_TRUE(Broker.Send(Hex("20 0D 00 00 0A 13 00 05 1F 00 02 6F 6B 24 01")));
  const auto ConnAck = NextAck();
  ASSERT_TRUE(ConnAck);
  EXPECT_EQ(ConnAck->MessageType, TMQTTMessageType::CONNACK);
  ASSERT_TRUE(ConnAck->Properties);
  TMQTTProperties Expected;
  Expected.ServerKeepAlive = 5;
  Expected.ReasonString = "ok";
  Expected.MaximumQoS = 1;
  EXPECT_EQ(*ConnAck->Properties, Expected);
  EXPECT_EQ(Client->ConnAckProperties(), Expected);
  // Half the broker's 5 s of silence, not half of CONNECT's 40.
  EXPECT_EQ(DescribePacket(Broker.ReadPacket(10s)), DescribePacket(Hex("C0 00")));
  ASSERT_TRUE(Broker.Send(Hex("D0 00")));

  // "a/b" set as alias 1 and then sent as the alias alone; alias 2 set to "c".
  ASSERT_TRUE(
      Broker.Send(Hex("30 0A 00 03 61 2F 62 03 23 00 01 78 30 07 00 00 03 23 00 01 79 "
                      "30 08 00 01 63 03 23 00 02 7A")));
  for (const auto& [Topic, Payload] : {std::pair{"a/b", "x"}, {"a/b", "y"}, {"c", "z"}}) {
    std::unique_ptr<TMQTTMessage> Message;
    ASSERT_TRUE(ServeUntil([&] { return (Message = Client->NextMessage()) != nullptr; }));
    EXPECT_EQ(Message->Topic, Topic);
    EXPECT_EQ(Message->Payload, Payload);
  }
  // Alias 3 is above the maximum.
  ASSERT_TRUE(Broker.Send(Hex("30 07 00 00 03 23 00 03 7A")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 01 94")));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Client->End().Code, 0x94);
}

// Publications carry their properties both ways; an acknowledgement's reason and properties
// reach the program; the broker's limits refuse a publication before it is written; an unknown
// identifier is answered with 0x92.
TEST_F(ClientLevel5, PublicationsAndAcknowledgementsWithTheirReasonsAndProperties) {
  // Maximum QoS 1, Retain Available 0, Maximum Packet Size 40.
  Open("20 0C 00 00 09 24 01 25 00 27 00 00 00 28");
  const struct {
    uint8_t QoS;
    bool Retain;
    size_t PayloadSize;
    TMQTTRefusal Refusal;
  } Limits[] = {{2, false, 1, TMQTTRefusal::QOS_NOT_SUPPORTED},
                {0, true, 1, TMQTTRefusal::RETAIN_NOT_SUPPORTED},
                {1, false, 40, TMQTTRefusal::TOO_LARGE_FOR_BROKER}};
  for (const auto& Limit : Limits) {
    EXPECT_EQ(Client->Publish("t", std::string(Limit.PayloadSize, 'p'), Limit.Retain, Limit.QoS),
              0u);
    EXPECT_EQ(Client->LastRefusal(), Limit.Refusal);
  }
  TMQTTProperties Given;
  Given.SubscriptionIdentifiers = {1};
  EXPECT_EQ(Client->Publish("t", "p", false, 1, Given), 0u);
  EXPECT_EQ(Client->LastRefusal(), TMQTTRefusal::BAD_PROPERTIES);

  Given = {};
  Given.ContentType = "a/b";
  Given.UserProperties = {{"k", "v"}};
  const uint64_t Token = Client->Publish("t", "p", false, 1, Given);
  ASSERT_NE(Token, 0u);
  // Properties (0x0D bytes): Content Type "a/b", User Property k=v. Nothing refused went out.
  EXPECT_EQ(
      DescribePacket(Broker.ReadPacket()),
      DescribePacket(Hex("32 14 00 01 74 00 01 0D 03 00 03 61 2F 62 26 00 01 6B 00 01 76 70")));
  // PUBACK 0x10 No matching subscribers, Reason String "none": delivered, with its reason.
  ASSERT_TRUE(Broker.Send(Hex("40 0B 00 01 10 07 1F 00 04 6E 6F 6E 65")));
  auto Ack = NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->Token, Token);
  EXPECT_EQ(Ack->ReturnCode, 0);
  EXPECT_EQ(Ack->ReasonCode, 0x10);
  ASSERT_TRUE(Ack->Properties);
  EXPECT_EQ(Ack->Properties->ReasonString, "none");

  // Correlation Data AB CD and User Property a=b; then a publication without properties.
  ASSERT_TRUE(Broker.Send(
      Hex("30 11 00 01 74 0C 09 00 02 AB CD 26 00 01 61 00 01 62 78 30 05 00 01 74 00 79")));
  std::unique_ptr<TMQTTMessage> Message;
  ASSERT_TRUE(ServeUntil([&] { return (Message = Client->NextMessage()) != nullptr; }));
  EXPECT_EQ(Message->Payload, "x");
  ASSERT_TRUE(Message->Properties);
  EXPECT_EQ(Message->Properties->CorrelationData, (TBytes{0xAB, 0xCD}));
  EXPECT_EQ(Message->Properties->UserProperties, (TMQTTUserProperties{{"a", "b"}}));
  ASSERT_TRUE(ServeUntil([&] { return (Message = Client->NextMessage()) != nullptr; }));
  EXPECT_EQ(Message->Payload, "y");
  EXPECT_FALSE(Message->Properties);

  ASSERT_EQ(Client->Unsubscribe("c"), 2);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("A2 06 00 02 00 00 01 63")));
  ASSERT_TRUE(Broker.Send(Hex("B0 04 00 02 00 87")));
  Ack = NextAck();
  ASSERT_TRUE(Ack);
  EXPECT_EQ(Ack->MessageType, TMQTTMessageType::UNSUBACK);
  EXPECT_EQ(Ack->ReturnCode, 0x87);
  EXPECT_EQ(Ack->ReasonCode, 0x87);

  // PUBREC and PUBREL of identifiers nobody holds: Packet Identifier not found.
  ASSERT_TRUE(Broker.Send(Hex("50 02 00 09 62 02 00 08")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("62 03 00 09 92")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("70 03 00 08 92")));
}

// The broker's Receive Maximum bounds the publications written and not yet acknowledged, on each
// connection by its own CONNACK.
TEST_F(ClientLevel5, TheBrokersReceiveMaximumBoundsWhatIsInFlight) {
  Client->Options.CleanSession = false;
  // Receive Maximum 2.
  Accepted("20 06 00 00 03 21 00 02");
  for (const char* Payload : {"a", "b", "c", "d"})
    ASSERT_NE(Client->Publish("t", Payload, false, 1), 0u);
  EXPECT_EQ(Written(),
            (std::vector<std::string>{DescribePacket(Hex("32 07 00 01 74 00 01 00 61")),
                                      DescribePacket(Hex("32 07 00 01 74 00 02 00 62"))}));
  ASSERT_TRUE(Broker.Send(Hex("40 02 00 01")));
  EXPECT_EQ(Written(), std::vector<std::string>{DescribePacket(Hex("32 07 00 01 74 00 03 00 63"))});

  // The next connection's broker kept the session and takes one at a time.
  Broker.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return !Client->ReaderRunning(); }));
  Accepted("20 06 01 00 03 21 00 01");
  EXPECT_EQ(Written(), std::vector<std::string>{DescribePacket(Hex("3A 07 00 01 74 00 02 00 62"))})
      << "the first unacknowledged one again, with DUP, and no more";
  ASSERT_TRUE(Broker.Send(Hex("40 02 00 02")));
  EXPECT_EQ(Written(), std::vector<std::string>{DescribePacket(Hex("3A 07 00 01 74 00 03 00 63"))});
}

// A publication taken while the client was still connecting, which the CONNACK's limits then rule
// out, completes as not delivered with the broker's code for it, and is never written.
TEST_F(ClientLevel5, APublicationTakenBeforeTheConnAckThatRulesItOutIsNotWritten) {
  Client->Options.Reconnect = true;
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty()) << "CONNECT";
  const uint64_t Token = Client->Publish("t", "a", false, 2);
  ASSERT_NE(Token, 0u) << "taken while trying";
  // Maximum QoS 1.
  ASSERT_TRUE(Broker.Send(Hex("20 05 00 00 02 24 01")));
  std::unique_ptr<TMQTTMessageAck> Done;
  ASSERT_TRUE(ServeUntil([&] {
    while ((Done = Client->NextAck()) != nullptr)
      if (Done->Token == Token) return true;
    return false;
  }));
  EXPECT_EQ(Done->ReturnCode, 0x9B);
  EXPECT_EQ(Done->ReasonCode, 0x9B);
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(Client->Unacknowledged(), 0u);
}

// A QoS 2 publication whose PUBREC came, when the next connection's broker kept no session: the
// protocol has both sides forget it, so it completes as unconfirmed, and no PUBREL goes out.
TEST_F(ClientLevel5, APublicationTheBrokerTookCompletesUnconfirmedWhenItsSessionIsGone) {
  Client->Options.CleanSession = false;
  Accepted();
  while (Client->NextAck()) {
  }
  const uint64_t Token = Client->Publish("t", "a", false, 2);
  ASSERT_NE(Token, 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("34 07 00 01 74 00 01 00 61")));
  ASSERT_TRUE(Broker.Send(Hex("50 02 00 01")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("62 02 00 01")));
  Broker.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return !Client->ReaderRunning(); }));
  EXPECT_EQ(Client->Unacknowledged(), 1u);

  Accepted();
  std::unique_ptr<TMQTTMessageAck> Done;
  ASSERT_TRUE(ServeUntil([&] {
    while ((Done = Client->NextAck()) != nullptr)
      if (Done->Token == Token) return true;
    return false;
  }));
  EXPECT_EQ(Done->ReturnCode, DeliveryUnconfirmed);
  EXPECT_EQ(Client->Unacknowledged(), 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket(300ms)), DescribePacket(TBytes{})) << "a PUBREL";
}

// A subscription's options and identifier go out, and a renewal repeats them; what SUBSCRIBE
// cannot carry is refused before it is written.
TEST_F(ClientLevel5, SubscriptionOptionsAndIdentifierGoOutAndAreRenewed) {
  Client->Options.CleanSession = false;
  Accepted();
  TMQTTProperties Identified;
  Identified.SubscriptionIdentifiers = {5};
  const TMQTTSubscription Options{.Filter = "a",
                                  .MaximumQoS = 1,
                                  .NoLocal = true,
                                  .RetainAsPublished = true,
                                  .RetainHandling = TMQTTRetainHandling::DO_NOT_SEND};
  TMQTTProperties Twice;
  Twice.SubscriptionIdentifiers = {5, 6};
  EXPECT_EQ(Client->Subscribe(Options, Twice), 0);
  EXPECT_EQ(Client->LastRefusal(), TMQTTRefusal::BAD_PROPERTIES);
  EXPECT_EQ(Client->Subscribe(TMQTTSubscription{.Filter = "$share/g/a", .NoLocal = true}), 0);
  EXPECT_EQ(Client->LastRefusal(), TMQTTRefusal::BAD_PROPERTIES);
  ASSERT_EQ(Client->Subscribe(Options, Identified), 1);
  // Subscription Identifier 5; options QoS 1, No Local, Retain As Published, Retain Handling 2.
  EXPECT_EQ(Written(),
            std::vector<std::string>{DescribePacket(Hex("82 09 00 01 02 0B 05 00 01 61 2D"))});
  Broker.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return !Client->ReaderRunning(); }));
  Accepted();
  EXPECT_EQ(Written(),
            std::vector<std::string>{DescribePacket(Hex("82 09 00 02 02 0B 05 00 01 61 2D"))})
      << "the renewal, to a broker that kept no session";
}

// The client's own limits in CONNECT bind the broker: a larger packet, or more QoS 2 publications
// unreleased than its Receive Maximum, end the connection with the reason that says so.
TEST_F(ClientLevel5, ABrokerPastTheClientsLimitsIsDisconnected) {
  const struct {
    const char* Name;
    void (*Set)(TMQTTProperties&);
    const char* Sent;
    const char* Answer;
  } Cases[] = {
      {"Maximum Packet Size 20", [](TMQTTProperties& P) { P.MaximumPacketSize = 20; },
       "30 17 00 01 74 00 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39", "E0 01 95"},
      {"Receive Maximum 1", [](TMQTTProperties& P) { P.ReceiveMaximum = 1; },
       "34 06 00 01 74 00 01 00 34 06 00 01 74 00 02 00", "E0 01 93"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Case.Set(Client->Options.ConnectProperties);
    Accepted();
    ASSERT_TRUE(Broker.Send(Hex(Case.Sent)));
    auto Packets = Written();
    ASSERT_FALSE(Packets.empty());
    EXPECT_EQ(Packets.back(), DescribePacket(Hex(Case.Answer)));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(Client->End().Reason, TMQTTEndReason::PROTOCOL_ERROR);
  }
}

// Disconnect with a reason and properties, and what it refuses without writing a byte.
TEST_F(ClientLevel5, DisconnectSaysWhy) {
  TMQTTProperties Expiry;
  Expiry.SessionExpiryInterval = 60;
  TMQTTProperties Reference;
  Reference.ServerReference = "x";
  TMQTTProperties Bye;
  Bye.ReasonString = "bye";
  Open();
  for (const auto& [Reason, Given] : {std::pair{TMQTTReasonCode::SUCCESS, Expiry},
                                      {TMQTTReasonCode::CONTINUE_AUTHENTICATION, TMQTTProperties{}},
                                      {TMQTTReasonCode::SUCCESS, Reference}}) {
    EXPECT_FALSE(Client->Disconnect(Reason, Given));
    EXPECT_EQ(Client->LastRefusal(), TMQTTRefusal::BAD_PROPERTIES);
  }
  EXPECT_TRUE(Client->Connected());
  ASSERT_TRUE(Client->Disconnect(TMQTTReasonCode::DISCONNECT_WITH_WILL_MESSAGE, Bye));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("E0 08 04 06 1F 00 03 62 79 65")));
  EXPECT_TRUE(Broker.PeerClosed());
}

// A session kept at level 5 asks for an expiry that never comes, as below level 5; a later
// Disconnect may shorten it.
TEST_F(ClientLevel5, AKeptSessionNeverExpiresUntilDisconnectSaysSo) {
  Client->Options.CleanSession = false;
  Client->Options.WillChoice = TWillChoice::NO_WILL;
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("10 19 00 04 4D 51 54 54 05 00 00 28 05 11 FF FF FF FF 00 07 54 61 "
                               "72 76 69 73 6B")));
  ASSERT_TRUE(Broker.Send(Hex("20 03 00 00 00")));
  ASSERT_TRUE(ServeUntil([&] { return Client->Connected(); }));
  TMQTTProperties Expiry;
  Expiry.SessionExpiryInterval = 60;
  ASSERT_TRUE(Client->Disconnect(TMQTTReasonCode::SUCCESS, Expiry));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 07 00 05 11 00 00 00 3C")));
}

// Properties the level or the packet cannot carry end Connect before it connects.
TEST(ClientLevels, PropertiesCONNECTCannotCarryAreBadOptions) {
  const struct {
    const char* Name;
    TMQTTProtocol Protocol;
    void (*Set)(TMQTTOptions&);
    const char* Detail;
  } Cases[] = {
      {"properties at 3.1.1", TMQTTProtocol::MQTT311,
       [](TMQTTOptions& O) { O.ConnectProperties.ReceiveMaximum = 5; },
       "properties need protocol level 5"},
      {"will properties at 3.1", TMQTTProtocol::MQTT31,
       [](TMQTTOptions& O) { O.WillProperties.ContentType = "text"; },
       "properties need protocol level 5"},
      {"a CONNACK's property", TMQTTProtocol::MQTT5,
       [](TMQTTOptions& O) { O.ConnectProperties.ServerKeepAlive = 5; }, "Server Keep Alive"},
      {"Receive Maximum 0", TMQTTProtocol::MQTT5,
       [](TMQTTOptions& O) { O.ConnectProperties.ReceiveMaximum = 0; }, "Receive Maximum"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TMQTTOptions Options;
    Options.Host = "127.0.0.1";
    Options.Port = 1;
    Options.ClientId = "Tarvisk";
    Options.Protocol = Case.Protocol;
    Case.Set(Options);
    TMQTTClient Client(Options);
    Client.Connect();
    ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }));
    EXPECT_EQ(Client.End().Reason, TMQTTEndReason::BAD_OPTIONS);
    EXPECT_NE(Client.End().Detail.find(Case.Detail), std::string::npos) << Client.End().Detail;
  }
}

// A 3.1 address with every new option at its default sends today's bytes.
TEST(ClientLevels, APlain31AddressSendsTodaysBytes) {
  TScriptedBroker Broker;
  const auto URL = ParseBrokerURL("mqtt://127.0.0.1:" + std::to_string(Broker.Port()));
  ASSERT_TRUE(std::holds_alternative<TBrokerURL>(URL));
  TMQTTOptions Options;
  Options.ClientId = "Tarvisk";
  ApplyBrokerURL(Options, std::get<TBrokerURL>(URL));
  TMQTTClient Client(Options);
  Client.Connect();
  ASSERT_TRUE(Broker.Accept());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("10 28 00 06 4D 51 49 73 64 70 03 06 00 28 00 07 54 61 72 76 69 73 "
                               "6B 00 03 6C 77 74 00 0C 54 61 72 76 69 73 6B 20 64 69 65 64")));
  ASSERT_TRUE(Broker.Send(Hex("20 02 00 00")));
  ASSERT_TRUE(ServeUntil([&] { return Client.Connected(); }));
  ASSERT_EQ(Client.Subscribe("a/b", 1), 1);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("82 08 00 01 00 03 61 2F 62 01")));
  // Properties need level 5: refused, nothing written.
  TMQTTProperties Given;
  Given.ContentType = "text/plain";
  EXPECT_EQ(Client.Publish("t", "p", false, 2, Given), 0u);
  EXPECT_EQ(Client.LastRefusal(), TMQTTRefusal::BAD_PROPERTIES);
  ASSERT_TRUE(Client.Publish("t", "p", false, 2));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("34 06 00 01 74 00 02 70")));
}

// A kept session's publications are encoded at their level: a Connect at another level starts
// afresh, with clean start, and reports them not delivered.
TEST(ClientLevels, AnotherLevelStartsAFreshSession) {
  TScriptedBroker Broker;
  TMQTTOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = Broker.Port();
  Options.ClientId = "Tarvisk";
  Options.CleanSession = false;
  TMQTTClient Client(Options);
  Client.Connect();
  ASSERT_TRUE(Broker.Accept());
  const auto First = Broker.ReadPacket();
  ASSERT_GT(First.size(), 11u);
  EXPECT_EQ(First[11], 0x04) << "3.1, the session kept, a will";
  ASSERT_TRUE(Broker.Send(Hex("20 02 00 00")));
  ASSERT_TRUE(ServeUntil([&] { return Client.Connected(); }));
  const uint64_t Token = Client.Publish("t", "q", false, 1);
  ASSERT_NE(Token, 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("32 06 00 01 74 00 01 71")));
  Broker.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }));
  while (Client.NextAck()) {
  }
  EXPECT_EQ(Client.Unacknowledged(), 1u) << "kept for the next connection";

  Client.Options.Protocol = TMQTTProtocol::MQTT5;
  Client.Connect();
  ASSERT_TRUE(Broker.Accept());
  const auto Second = Broker.ReadPacket();
  ASSERT_GT(Second.size(), 9u);
  EXPECT_EQ(Second[8], 5) << "level 5";
  EXPECT_EQ(Second[9], 0x06) << "clean start, a will";
  std::unique_ptr<TMQTTMessageAck> Lost;
  ASSERT_TRUE(ServeUntil([&] { return (Lost = Client.NextAck()) != nullptr; }));
  EXPECT_EQ(Lost->Token, Token);
  EXPECT_EQ(Lost->ReturnCode, NotDelivered);
  EXPECT_EQ(Client.Unacknowledged(), 0u);
}

// A mosquitto that speaks MQTT 5, with the users of a password file.
class ClientLevel5Mosquitto : public ::testing::Test {
 protected:
  static constexpr const char* User = "alice";
  static constexpr const char* Secret = "s3cret pass";

  void SetUp() override {
    Dir = BrokerProcess::MakeTempDir("tarvisk-level5");
    Broker = MosquittoWithOneUser(Dir, User, Secret);
  }
  void TearDown() override {
    Broker.reset();
    std::filesystem::remove_all(Dir);
  }

  TMQTTOptions Options(std::string Password) const {
    TMQTTOptions Made;
    Made.Host = "127.0.0.1";
    Made.Port = Broker->Port();
    Made.ClientId = "level5";
    Made.Protocol = TMQTTProtocol::MQTT5;
    Made.UserName = User;
    Made.Password = std::move(Password);
    return Made;
  }

  std::string Dir;
  std::unique_ptr<TMosquitto> Broker;
};

TEST_F(ClientLevel5Mosquitto, PublicationsAtEachQoSComeBackWhole) {
  TMQTTClient Client(Options(Secret));
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return Client.Connected() || !Client.ReaderRunning(); }));
  ASSERT_TRUE(Client.Connected()) << EndText(Client.End(), TMQTTProtocol::MQTT5);
  ASSERT_NE(Client.Subscribe("level5/#", 2), 0);
  std::vector<uint64_t> Tokens;
  std::unique_ptr<TMQTTMessageAck> Ack;
  ASSERT_TRUE(ServeUntil([&] {
    while ((Ack = Client.NextAck()) != nullptr) {
      if (Ack->MessageType == TMQTTMessageType::SUBACK) return true;
    }
    return false;
  }));
  EXPECT_EQ(Ack->GrantedQoS, 2);

  const std::string Payloads[] = {"zero", std::string(1000, 'x'), std::string("two\0two", 7)};
  for (uint8_t QoS = 0; QoS <= 2; ++QoS) {
    const uint64_t Token =
        Client.Publish("level5/" + std::to_string(QoS), Payloads[QoS], false, QoS);
    ASSERT_NE(Token, 0u) << int{QoS};
    if (QoS > 0) Tokens.push_back(Token);
  }
  std::vector<std::unique_ptr<TMQTTMessage>> Received;
  ASSERT_TRUE(ServeUntil([&] {
    while (auto Message = Client.NextMessage()) Received.push_back(std::move(Message));
    while ((Ack = Client.NextAck()) != nullptr) {
      EXPECT_EQ(Ack->ReturnCode, 0);
      std::erase(Tokens, Ack->Token);
    }
    return Received.size() == 3 && Tokens.empty();
  })) << Received.size()
      << " received, " << Tokens.size() << " not complete";
  for (uint8_t QoS = 0; QoS <= 2; ++QoS) {
    const auto Found = std::find_if(Received.begin(), Received.end(), [&](const auto& Message) {
      return Message->Topic == "level5/" + std::to_string(QoS);
    });
    ASSERT_NE(Found, Received.end()) << int{QoS};
    EXPECT_EQ((*Found)->Payload, Payloads[QoS]);
    EXPECT_EQ((*Found)->QoS, QoS);
  }
  EXPECT_EQ(Client.Unacknowledged(), 0u);
  ASSERT_TRUE(Client.Disconnect());
}

TEST_F(ClientLevel5Mosquitto, AWrongPasswordIsNotAuthorized) {
  TMQTTClient Client(Options("wrong"));
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }));
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::BROKER_REFUSED);
  EXPECT_EQ(EndText(Client.End(), TMQTTProtocol::MQTT5), "broker refused: not authorized (0x87)");
  EXPECT_FALSE(WorthRetrying(Client.End()));
}

// mosquitto's limits reach the program in its CONNACK; an identifier it assigned is used again by
// the client's next connection, whose session it kept.
TEST(ClientLevel5MosquittoLimits, TheCONNACKsPropertiesAndAnAssignedIdentifier) {
  TMosquitto Broker("127.0.0.1", 0,
                    "max_keepalive 10\nmax_inflight_messages 7\nmax_packet_size 2000\n");
  TMQTTOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = Broker.Port();
  Options.Protocol = TMQTTProtocol::MQTT5;
  Options.CleanSession = false;
  Options.WillChoice = TWillChoice::NO_WILL;
  TMQTTClient Client(Options);
  Client.Options.ClientId.clear();
  const auto Accepted = [&] {
    std::unique_ptr<TMQTTMessageAck> Ack;
    EXPECT_TRUE(ServeUntil([&] {
      while ((Ack = Client.NextAck()) != nullptr)
        if (Ack->MessageType == TMQTTMessageType::CONNACK) return true;
      return !Client.ReaderRunning();
    })) << EndText(Client.End(), TMQTTProtocol::MQTT5);
    return Ack;
  };
  Client.Connect();
  const auto First = Accepted();
  ASSERT_TRUE(First && First->Properties) << EndText(Client.End(), TMQTTProtocol::MQTT5);
  EXPECT_EQ(First->Properties->ServerKeepAlive, 10);
  EXPECT_EQ(First->Properties->ReceiveMaximum, 7);
  EXPECT_EQ(First->Properties->MaximumPacketSize, 2000u);
  ASSERT_TRUE(First->Properties->AssignedClientIdentifier);
  const std::string Assigned = *First->Properties->AssignedClientIdentifier;
  EXPECT_EQ(Client.AssignedClientId(), Assigned);
  EXPECT_FALSE(First->SessionPresent);

  // Another client takes the identifier over, so the first one's connection ends by itself.
  TMQTTOptions Other = Options;
  Other.ClientId = Assigned;
  auto Taker = std::make_unique<TMQTTClient>(Other);
  Taker->Connect();
  ASSERT_TRUE(ServeUntil([&] { return Taker->Connected() && !Client.ReaderRunning(); }));
  ASSERT_TRUE(Taker->Disconnect());
  Taker.reset();

  Client.Connect();
  const auto Second = Accepted();
  ASSERT_TRUE(Second) << EndText(Client.End(), TMQTTProtocol::MQTT5);
  EXPECT_TRUE(Second->SessionPresent) << "the assigned identifier's session, kept";
  EXPECT_TRUE(!Second->Properties || !Second->Properties->AssignedClientIdentifier);
  EXPECT_NE(Broker.Log().find(Assigned), std::string::npos);
}

// aedes speaks 3.1 and 3.1.1 only: it answers a level-5 CONNECT in 3.1.1's two bytes.
TEST(ClientLevel5Aedes, ABrokerWithoutLevel5RefusesInItsOwnWords) {
  TAedes Broker;
  TMQTTOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = Broker.Port();
  Options.ClientId = "level5";
  Options.Protocol = TMQTTProtocol::MQTT5;
  TMQTTClient Client(Options);
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }));
  EXPECT_EQ(EndText(Client.End(), TMQTTProtocol::MQTT5),
            "broker refused: unacceptable protocol version (1)");
  EXPECT_FALSE(WorthRetrying(Client.End()));
}

}  // namespace
