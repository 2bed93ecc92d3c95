// The client at MQTT 5 against a real mosquitto: a kept session that expires or not while the
// client is away, the broker's refusal of a publication, properties carried through the broker,
// and the broker's Receive Maximum counted on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BrokerProcess.h"
#include "LinkRelay.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"
#include "PacketRelay.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

TMQTTOptions Level5(int Port, std::string ClientId) {
  TMQTTOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = Port;
  Options.ClientId = std::move(ClientId);
  Options.Protocol = TMQTTProtocol::MQTT5;
  Options.WillChoice = TWillChoice::NO_WILL;
  return Options;
}

// The next acknowledgement Wanted takes, those before it let go; none when the client's thread
// ends first or none comes within 10 s.
template <class TWanted>
std::unique_ptr<TMQTTMessageAck> NextAck(TMQTTClient& Client, TWanted Wanted) {
  std::unique_ptr<TMQTTMessageAck> Ack;
  ServeUntil([&] {
    while ((Ack = Client.NextAck()) != nullptr)
      if (Wanted(*Ack)) return true;
    return !Client.ReaderRunning();
  });
  return Ack;
}
std::unique_ptr<TMQTTMessageAck> NextAck(TMQTTClient& Client, TMQTTMessageType Type) {
  return NextAck(Client, [&](const TMQTTMessageAck& Ack) { return Ack.MessageType == Type; });
}
std::unique_ptr<TMQTTMessageAck> Completion(TMQTTClient& Client, uint64_t Token) {
  return NextAck(Client, [&](const TMQTTMessageAck& Ack) { return Ack.Token == Token; });
}

// Connects and returns the broker's CONNACK; none when it never came.
std::unique_ptr<TMQTTMessageAck> Connected(TMQTTClient& Client) {
  Client.Connect();
  return NextAck(Client, TMQTTMessageType::CONNACK);
}

// Subscribes and returns what the broker granted, -1 when no SUBACK came.
int32_t Subscribed(TMQTTClient& Client, const TMQTTSubscription& Subscription,
                   const TMQTTProperties& Properties = {}) {
  if (Client.Subscribe(Subscription, Properties) == 0) return -1;
  const auto Ack = NextAck(Client, TMQTTMessageType::SUBACK);
  return Ack ? Ack->GrantedQoS : -1;
}

std::unique_ptr<TMQTTMessage> NextMessage(TMQTTClient& Client) {
  std::unique_ptr<TMQTTMessage> Message;
  ServeUntil([&] { return (Message = Client.NextMessage()) != nullptr; });
  return Message;
}

// Waits until mosquitto's log holds Line, at most 20 s.
bool AwaitLog(const TMosquitto& Broker, const std::string& Line) {
  return ServeUntil([&] { return Broker.Log().find(Line) != std::string::npos; }, 20s);
}

// --- a kept session, expired or not --------------------------------------------------------

struct TAbsence {
  const char* Name;
  uint32_t Expiry;  // seconds
  bool Outlived;    // the client comes back only once mosquitto has let the session go
};
void PrintTo(const TAbsence& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class ClientLevel5SessionExpiry : public ::testing::TestWithParam<TAbsence> {};

// A subscriber whose link is cut gets on its return what was published at QoS 1 while it was
// away, while its session lasts; past the Session Expiry Interval it finds a fresh session, is
// told so, renews its subscription, and gets only what follows.
TEST_P(ClientLevel5SessionExpiry, WhatCameWhileAwayArrivesOnlyWithinTheExpiry) {
  const auto& [Name, Expiry, Outlived] = GetParam();
  const std::string Topic = "level5/away";
  TMosquitto Broker;
  TLinkRelay Link("127.0.0.1", 0, "127.0.0.1", Broker.Port(), {0ms, size_t{64} * 1024 * 1024});
  TMQTTOptions Options = Level5(Link.Port(), "level5-away");
  Options.CleanSession = false;
  Options.ConnectProperties.SessionExpiryInterval = Expiry;
  TMQTTClient Subscriber(Options);
  const auto First = Connected(Subscriber);
  ASSERT_TRUE(First) << EndText(Subscriber.End(), TMQTTProtocol::MQTT5);
  EXPECT_FALSE(First->SessionPresent);
  ASSERT_EQ(Subscribed(Subscriber, {.Filter = Topic, .MaximumQoS = 1}), 1);

  // Away from the moment mosquitto sees the connection end.
  ASSERT_GT(Link.CutConnections(), 0u);
  ASSERT_TRUE(ServeUntil([&] { return !Subscriber.ReaderRunning(); }));
  ASSERT_TRUE(AwaitLog(Broker, "Client level5-away closed its connection.")) << Broker.Log();
  TMQTTClient Publisher(Level5(Broker.Port(), "level5-publisher"));
  ASSERT_TRUE(Connected(Publisher));
  const auto Publish = [&](const char* Payload) {
    const uint64_t Token = Publisher.Publish(Topic, Payload, false, 1);
    ASSERT_NE(Token, 0u);
    const auto Done = Completion(Publisher, Token);
    ASSERT_TRUE(Done);
    EXPECT_EQ(Done->ReturnCode, 0);
  };
  Publish("meanwhile");
  if (Outlived) {
    ASSERT_TRUE(AwaitLog(Broker, "Expiring client level5-away due to timeout.")) << Broker.Log();
  }

  const auto Second = Connected(Subscriber);
  ASSERT_TRUE(Second) << EndText(Subscriber.End(), TMQTTProtocol::MQTT5);
  EXPECT_EQ(Second->SessionPresent, !Outlived);
  if (Outlived) {
    const auto Renewed = NextAck(Subscriber, TMQTTMessageType::SUBACK);
    ASSERT_TRUE(Renewed) << "the subscription renewed";
    EXPECT_EQ(Renewed->GrantedQoS, 1);
  }
  Publish("after");
  std::vector<std::string> Received;
  for (std::unique_ptr<TMQTTMessage> Message; Received.empty() || Received.back() != "after";) {
    ASSERT_TRUE(Message = NextMessage(Subscriber)) << testing::PrintToString(Received);
    Received.push_back(Message->Payload);
  }
  const std::vector<std::string> Expected =
      Outlived ? std::vector<std::string>{"after"} : std::vector<std::string>{"meanwhile", "after"};
  EXPECT_EQ(Received, Expected);
  int SessionsLost = 0;
  while (const auto Notice = Subscriber.NextLinkNotice())
    SessionsLost += Notice->Change == TMQTTLinkChange::SESSION_LOST ? 1 : 0;
  EXPECT_EQ(SessionsLost, Outlived ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ClientLevel5SessionExpiry,
                         ::testing::Values(TAbsence{"BackWithinTheExpiry", 5, false},
                                           TAbsence{"BackAfterTheExpiry", 1, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- the broker's answer to a publication ---------------------------------------------------

// Every completion as mosquitto answered it: refused by its access list (PUBACK or PUBREC 0x87,
// not delivered), taken with no subscriber (PUBACK 0x10, delivered), taken for one (0x00).
// mosquitto (2.0) looks for subscribers of a QoS 2 publication only once it is released, so its
// PUBREC says Success either way.
TEST(ClientLevel5Answers, EachCompletionCarriesTheBrokersReason) {
  const std::string Dir = BrokerProcess::MakeTempDir("tarvisk-level5-acl");
  const std::string AclPath = Dir + "/acl";
  std::ofstream(AclPath) << "topic readwrite level5/open/#\n";
  struct TRemover {
    std::string Dir;
    ~TRemover() { std::filesystem::remove_all(Dir); }
  } Remover{Dir};
  TMosquitto Broker("127.0.0.1", 0, "acl_file " + AclPath + "\n");
  TMQTTClient Client(Level5(Broker.Port(), "level5-answers"));
  ASSERT_TRUE(Connected(Client)) << EndText(Client.End(), TMQTTProtocol::MQTT5);
  ASSERT_EQ(Subscribed(Client, {.Filter = "level5/open/heard", .MaximumQoS = 2}), 2);

  const struct {
    const char* Topic;
    uint8_t QoS;
    int32_t ReturnCode;
    uint8_t ReasonCode;
  } Cases[] = {
      {"level5/closed", 1, 0x87, 0x87},   {"level5/closed", 2, 0x87, 0x87},
      {"level5/open/nobody", 1, 0, 0x10}, {"level5/open/nobody", 2, 0, 0x00},
      {"level5/open/heard", 1, 0, 0x00},  {"level5/open/heard", 2, 0, 0x00},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Topic) + " at QoS " + std::to_string(Case.QoS));
    const uint64_t Token = Client.Publish(Case.Topic, "p", false, Case.QoS);
    ASSERT_NE(Token, 0u);
    const auto Done = Completion(Client, Token);
    ASSERT_TRUE(Done);
    EXPECT_EQ(Done->ReturnCode, Case.ReturnCode);
    EXPECT_EQ(Done->ReasonCode, Case.ReasonCode);
  }
  EXPECT_EQ(Client.Unacknowledged(), 0u);
  EXPECT_TRUE(Client.Connected()) << "a refusal ends nothing";
}

// --- properties through the broker ----------------------------------------------------------

// A publication's properties arrive as they were published, byte for byte, with the
// subscription's identifier added; the Message Expiry Interval is what is left of it.
TEST(ClientLevel5Properties, APublicationsPropertiesComeThroughMosquittoAsTheyWent) {
  TMosquitto Broker;
  TMQTTClient Client(Level5(Broker.Port(), "level5-properties"));
  ASSERT_TRUE(Connected(Client)) << EndText(Client.End(), TMQTTProtocol::MQTT5);
  // The largest identifier there is: four bytes on the wire.
  constexpr uint32_t Identifier = 268'435'455;
  TMQTTProperties Identified;
  Identified.SubscriptionIdentifiers = {Identifier};
  ASSERT_EQ(Subscribed(Client, {.Filter = "level5/properties/#", .MaximumQoS = 1}, Identified), 1);

  TMQTTProperties Given;
  Given.PayloadFormatIndicator = 1;
  Given.MessageExpiryInterval = 3600;
  Given.ContentType = "text/plain; charset=utf-8";
  Given.ResponseTopic = "level5/answers/\xC3\xA9t\xC3\xA9";
  Given.CorrelationData = TBytes{0x00, 0xFF, 0x80, 0x00, 0x7F, 0xC3};
  Given.UserProperties = {{"z", "first"}, {"a", "second"}, {"z", "again"}, {"", ""}};
  const std::string Payload = "\xC3\xA9t\xC3\xA9";
  const uint64_t Token = Client.Publish("level5/properties/one", Payload, false, 1, Given);
  ASSERT_NE(Token, 0u);
  const auto Message = NextMessage(Client);
  ASSERT_TRUE(Message);
  EXPECT_EQ(Message->Payload, Payload);
  ASSERT_TRUE(Message->Properties);
  TMQTTProperties Expected = Given;
  Expected.SubscriptionIdentifiers = {Identifier};
  // mosquitto forwards the seconds left, a second less once a second has ticked over on its way.
  ASSERT_TRUE(Message->Properties->MessageExpiryInterval);
  EXPECT_GE(*Message->Properties->MessageExpiryInterval, 3599u);
  EXPECT_LE(*Message->Properties->MessageExpiryInterval, 3600u);
  Expected.MessageExpiryInterval = Message->Properties->MessageExpiryInterval;
  EXPECT_EQ(*Message->Properties, Expected);
  const auto Done = Completion(Client, Token);
  ASSERT_TRUE(Done);
  EXPECT_EQ(Done->ReturnCode, 0);
}

// --- the broker's Receive Maximum -----------------------------------------------------------

// Where a packet's variable header begins: after the type byte and the remaining length.
size_t VariableHeader(const std::vector<uint8_t>& Packet) {
  size_t At = 1;
  while (At < Packet.size() && (Packet[At] & 0x80) != 0) ++At;
  return At + 1;
}
uint16_t TwoBytes(const std::vector<uint8_t>& Packet, size_t At) {
  return static_cast<uint16_t>(Packet.at(At) << 8 | Packet.at(At + 1));
}

// The QoS 1 publications a client wrote and the broker has not acknowledged, counted on the
// wire: a publication when the relay reads it from the client, its PUBACK when the relay reads
// it from the broker, before the client can have it. So the count never exceeds what the client
// holds in flight, and a client that writes past the limit writes at once what the window lets
// it, far more than the limit.
class TInFlightCount {
 public:
  void See(bool FromClient, const std::vector<uint8_t>& Packet) {
    const uint8_t Type = Packet[0] >> 4;
    const size_t At = VariableHeader(Packet);
    if (FromClient && Type == 3 && (Packet[0] & 0x06) == 0x02) {
      FInFlight.insert(TwoBytes(Packet, At + 2 + TwoBytes(Packet, At)));
      ++FWritten;
      FMost = std::max(FMost.load(), FInFlight.size());
    } else if (!FromClient && Type == 4) {
      FInFlight.erase(TwoBytes(Packet, At));
    }
  }
  size_t Most() const { return FMost; }
  size_t Written() const { return FWritten; }

 private:
  // The relay's threads' alone, one call at a time.
  std::set<uint16_t> FInFlight;
  std::atomic<size_t> FMost{0};
  std::atomic<size_t> FWritten{0};
};

// mosquitto announces max_inflight_messages as its Receive Maximum and takes more at QoS 1
// without a word: the client holds itself to it, however wide its own window.
TEST(ClientLevel5ReceiveMaximum, NoMoreInFlightThanTheBrokerTakes) {
  constexpr size_t Count = 500;
  constexpr uint16_t BrokerMaximum = 3;
  TMosquitto Broker("127.0.0.1", 0,
                    "max_inflight_messages " + std::to_string(BrokerMaximum) + "\n");
  TInFlightCount Wire;
  TPacketRelay Relay("127.0.0.1", 0, "127.0.0.1", Broker.Port(), {},
                     [&](bool FromClient, const auto& Packet) { Wire.See(FromClient, Packet); });
  TMQTTOptions Options = Level5(Relay.Port(), "level5-window");
  Options.InFlightWindow = 50;
  TMQTTClient Client(Options);
  const auto ConnAck = Connected(Client);
  ASSERT_TRUE(ConnAck && ConnAck->Properties) << EndText(Client.End(), TMQTTProtocol::MQTT5);
  ASSERT_EQ(ConnAck->Properties->ReceiveMaximum, BrokerMaximum);

  std::set<uint64_t> Tokens;
  for (size_t N = 0; N < Count; ++N) {
    const uint64_t Token = Client.Publish("level5/window", std::to_string(N), false, 1);
    ASSERT_NE(Token, 0u) << N << ": " << RefusalText(Client.LastRefusal());
    Tokens.insert(Token);
  }
  int NotDone = 0;
  ASSERT_TRUE(ServeUntil(
      [&] {
        while (const auto Ack = Client.NextAck()) {
          NotDone += Ack->ReturnCode != 0 ? 1 : 0;
          Tokens.erase(Ack->Token);
        }
        return Tokens.empty() || !Client.ReaderRunning();
      },
      60s));
  EXPECT_TRUE(Tokens.empty()) << Tokens.size() << " not complete; "
                              << EndText(Client.End(), TMQTTProtocol::MQTT5);
  EXPECT_EQ(NotDone, 0);
  EXPECT_EQ(Wire.Written(), Count);
  EXPECT_GT(Wire.Most(), 0u);
  EXPECT_LE(Wire.Most(), BrokerMaximum);
}

}  // namespace
