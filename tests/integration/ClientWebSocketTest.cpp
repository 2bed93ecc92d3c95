// The client over WebSocket as a program sees it, against a real mosquitto with WebSocket
// listeners, plain and under TLS: ws:// and wss:// addresses carry publications at every
// protocol level, 16 MiB out and a quarter of a mebibyte in; an address that meets the wrong kind
// of listener, and a certificate no trusted authority signed, end with their reason and never
// connect. And against a scripted WebSocket peer, a Maximum Packet Size bounds the broker's
// frames.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include "ClientSession.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "ProcessMemory.h"
#include "ScriptedBroker.h"
#include "ScriptedWebSocketPeer.h"
#include "TestCertificates.h"
#include "WebSocketMosquitto.h"

using namespace Tarvisk;

namespace {

using namespace ClientSession;

using namespace std::chrono_literals;

// Made once for every case: certificates and a broker take a moment to make.
TTestCertificates* Certificates = nullptr;
TWebSocketMosquitto* Broker = nullptr;

class TBrokerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    FCertificates = std::make_unique<TTestCertificates>();
    FBroker = std::make_unique<TWebSocketMosquitto>(*FCertificates);
    Certificates = FCertificates.get();
    Broker = FBroker.get();
  }
  void TearDown() override {
    Broker = nullptr;
    Certificates = nullptr;
    FBroker.reset();
    FCertificates.reset();
  }

 private:
  std::unique_ptr<TTestCertificates> FCertificates;
  std::unique_ptr<TWebSocketMosquitto> FBroker;
};
const auto* const Environment = testing::AddGlobalTestEnvironment(new TBrokerEnvironment);

// The address of a WebSocket listener, as a user writes it: wss:// trusts the test authority.
std::string WebSocketURL(bool Secure) {
  if (!Secure)
    return "ws://127.0.0.1:" + std::to_string(Broker->Port(TWebSocketMosquitto::WEBSOCKET));
  return "wss://127.0.0.1:" + std::to_string(Broker->Port(TWebSocketMosquitto::SECURE_WEBSOCKET)) +
         "/mqtt?cafile=" + Certificates->CAFile();
}

TMQTTOptions OptionsFor(const std::string& URL, const std::string& ClientId,
                        TMQTTProtocol Protocol) {
  TMQTTOptions Options;
  Options.ClientId = ClientId;
  Options.Protocol = Protocol;
  const auto Parsed = ParseBrokerURL(URL);
  if (const auto* Wrong = std::get_if<std::string>(&Parsed)) ADD_FAILURE() << URL << ": " << *Wrong;
  if (const auto* Address = std::get_if<TBrokerURL>(&Parsed)) ApplyBrokerURL(Options, *Address);
  return Options;
}

const char* LevelName(TMQTTProtocol Protocol) {
  switch (Protocol) {
    case TMQTTProtocol::MQTT31:
      return "3_1";
    case TMQTTProtocol::MQTT311:
      return "3_1_1";
    case TMQTTProtocol::MQTT5:
      return "5";
  }
  return "";
}

// mosquitto's name for a level in its log: "(p2, c1, k60)" for 3.1.1.
std::string LoggedLevel(TMQTTProtocol Protocol) {
  switch (Protocol) {
    case TMQTTProtocol::MQTT31:
      return "(p1,";
    case TMQTTProtocol::MQTT311:
      return "(p2,";
    case TMQTTProtocol::MQTT5:
      return "(p5,";
  }
  return "";
}

using TRoundTripCase = std::tuple<bool, TMQTTProtocol>;

class ClientWebSocket : public testing::TestWithParam<TRoundTripCase> {};

// One publication at each QoS comes back whole and in order, over a connection the broker logged
// at the level asked for.
TEST_P(ClientWebSocket, PublicationsAtEachQoSComeBackInOrder) {
  const auto [Secure, Protocol] = GetParam();
  const std::string Id = std::string(Secure ? "wss-" : "ws-") + LevelName(Protocol);
  TMQTTClient Client(OptionsFor(WebSocketURL(Secure), Id, Protocol));
  const std::string Topic = "websocket/" + Id;
  ASSERT_TRUE(StartSession(Client, Topic, 2));
  EXPECT_NE(Broker->Broker().Log().find("as " + Id + " " + LoggedLevel(Protocol)),
            std::string::npos)
      << Broker->Broker().Log();
  for (uint8_t QoS = 0; QoS <= 2; ++QoS)
    ASSERT_NE(Client.Publish(Topic, "at QoS " + std::to_string(QoS), false, QoS), 0u);
  for (uint8_t QoS = 0; QoS <= 2; ++QoS) {
    const auto Back = NextMessage(Client, Prompt);
    ASSERT_TRUE(Back) << "publication " << int{QoS} << " never came back";
    EXPECT_EQ(Back->Topic, Topic);
    EXPECT_EQ(Back->Payload, "at QoS " + std::to_string(QoS));
  }
  EXPECT_TRUE(Client.Disconnect());
  EXPECT_EQ(static_cast<int>(Client.End().Reason), static_cast<int>(TMQTTEndReason::STOPPED))
      << EndText(Client.End(), Protocol);
}

INSTANTIATE_TEST_SUITE_P(SchemeLevel, ClientWebSocket,
                         testing::Combine(testing::Bool(), testing::Values(TMQTTProtocol::MQTT31,
                                                                           TMQTTProtocol::MQTT311,
                                                                           TMQTTProtocol::MQTT5)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) ? "Wss" : "Ws") +
                                  LevelName(std::get<1>(Info.param));
                         });

class ClientWebSocketLarge : public testing::TestWithParam<bool> {};

// 16 MiB out in 256 frames reaches a subscriber over TCP whole, at QoS 1; a publication of that
// subscriber's comes in over the WebSocket whole, in many of the broker's frames. Smaller:
// mosquitto 2.0 sends its WebSocket clients about 40 KiB a second, so 16 MiB would take minutes.
TEST_P(ClientWebSocketLarge, LargePublicationsCrossWholeBothWays) {
  // Proven once, in the plain build, as the other long cases are.
  if (ProcessMemory::Sanitized) GTEST_SKIP() << "a long case, proven in the plain build";
  const bool Secure = GetParam();
  const std::string Id = Secure ? "wss-large" : "ws-large";
  const std::string Topic = "websocket/" + Id;
  TMQTTOptions Options = OptionsFor(WebSocketURL(Secure), Id, TMQTTProtocol::MQTT311);
  Options.QueueBytesLimit = size_t{64} * 1024 * 1024;
  TMQTTClient Client(Options);
  TMQTTClient Peer(OptionsFor("mqtt://127.0.0.1:" + std::to_string(Broker->Broker().Port()),
                              Id + "-peer", TMQTTProtocol::MQTT311));
  ASSERT_TRUE(StartSession(Peer, Topic + "/out", 2));
  ASSERT_TRUE(StartSession(Client, Topic + "/in", 2));

  const std::string Out = Pattern(size_t{16} * 1024 * 1024);
  ASSERT_NE(Client.Publish(Topic + "/out", Out, false, 1), 0u);
  const auto Arrived = NextMessage(Peer, 60s);
  ASSERT_TRUE(Arrived) << "the publication never arrived; the end: "
                       << EndText(Client.End(), Options.Protocol);
  EXPECT_EQ(Arrived->Payload.size(), Out.size());
  EXPECT_TRUE(Arrived->Payload == Out) << "changed on the way out";

  const std::string In = Pattern(size_t{256} * 1024).substr(1);
  ASSERT_NE(Peer.Publish(Topic + "/in", In, false, 1), 0u);
  const auto Back = NextMessage(Client, 60s);
  ASSERT_TRUE(Back) << "the publication never came in; the end: "
                    << EndText(Client.End(), Options.Protocol);
  EXPECT_TRUE(Back->Payload == In) << "changed on the way in: " << Back->Payload.size();
  EXPECT_TRUE(Client.Disconnect());
  EXPECT_TRUE(Peer.Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Scheme, ClientWebSocketLarge, testing::Bool(),
                         [](const auto& Info) { return std::string(Info.param ? "Wss" : "Ws"); });

// An address that must not connect, and the end it must have. mosquitto serves its WebSocket at
// any path, so a wrong path is no refusal of its own; the scripted peer's refusals are the
// stream's tests'.
struct TRefusalCase {
  const char* Name;
  const char* Scheme;
  int (*Port)();
  TMQTTEndReason Reason;
  const char* Text;  // a part of EndText
  bool Retried;
};

int WebSocketPort() {
  return Broker->Port(TWebSocketMosquitto::WEBSOCKET);
}
int SecureWebSocketPort() {
  return Broker->Port(TWebSocketMosquitto::SECURE_WEBSOCKET);
}
int PlainPort() {
  return Broker->Broker().Port();
}

class ClientWebSocketRefused : public testing::TestWithParam<TRefusalCase> {};

TEST_P(ClientWebSocketRefused, EndsPromptlyWithItsReasonAndNeverConnects) {
  const TRefusalCase& Case = GetParam();
  const std::string URL = std::string(Case.Scheme) + "://127.0.0.1:" + std::to_string(Case.Port());
  TMQTTClient Client(OptionsFor(URL, Case.Name, TMQTTProtocol::MQTT311));
  const auto Start = std::chrono::steady_clock::now();
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, Prompt));
  const auto Took = std::chrono::steady_clock::now() - Start;
  const auto Ack = Client.NextAck();
  EXPECT_TRUE(!Ack || Ack->ReturnCode != 0) << "connected";
  const TMQTTEnd End = Client.End();
  const std::string Text = EndText(End, TMQTTProtocol::MQTT311);
  EXPECT_EQ(static_cast<int>(End.Reason), static_cast<int>(Case.Reason)) << Text;
  EXPECT_NE(Text.find(Case.Text), std::string::npos) << Text;
  EXPECT_EQ(WorthRetrying(End), Case.Retried) << Text;
  EXPECT_FALSE(End.ConnAckReceived);
  // Nothing here waits for a time-out: the end comes with the broker's answer.
  EXPECT_LT(Took, 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClientWebSocketRefused,
    testing::Values(
        // mosquitto answers a raw CONNECT on its WebSocket port with "HTTP/1.0 403 Forbidden".
        TRefusalCase{"MqttOnTheWebSocketPort", "mqtt", WebSocketPort,
                     TMQTTEndReason::HTTP_ON_MQTT_PORT, "try ws://", false},
        // The system's store holds no test authority.
        TRefusalCase{"WssWithoutTheAuthority", "wss", SecureWebSocketPort,
                     TMQTTEndReason::TLS_UNKNOWN_ISSUER, "TLS: certificate issuer unknown", false},
        // mosquitto takes the request for a packet it does not want and closes.
        TRefusalCase{"WsOnThePlainPort", "ws", PlainPort, TMQTTEndReason::BROKER_CLOSED,
                     "without answering the WebSocket upgrade", true},
        // mosquitto closes a plain client on its TLS port without a byte.
        TRefusalCase{"WsOnTheTLSPort", "ws", SecureWebSocketPort, TMQTTEndReason::BROKER_CLOSED,
                     "without answering the WebSocket upgrade", true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// At level 5 a Maximum Packet Size in CONNECT bounds the broker's frames too: a frame longer than
// any packet the client takes ends the connection at its header, named, as the stream's fault.
TEST(ClientWebSocketFrameBound, AFrameLongerThanTheMaximumPacketSizeEndsTheConnection) {
  TScriptedBroker Server;
  TMQTTOptions Options = OptionsFor("ws://127.0.0.1:" + std::to_string(Server.Port()), "bounded",
                                    TMQTTProtocol::MQTT5);
  Options.ConnectProperties.MaximumPacketSize = 100;
  TMQTTClient Client(Options);
  Client.Connect();
  ASSERT_TRUE(Server.Accept());
  TScriptedWebSocketPeer Peer(Server);
  ASSERT_FALSE(Peer.Upgrade().empty());
  ASSERT_TRUE(Peer.ReadFrame()) << Peer.Fault();
  ASSERT_TRUE(Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("20 03 00 00 00"))));
  // A PUBLISH of 101 bytes in one frame.
  TScriptedWebSocketPeer::Bytes Publish = Hex("30 63 00 01 74");
  Publish.resize(101, 'x');
  ASSERT_TRUE(Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Publish)));
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, Prompt));
  const TMQTTEnd End = Client.End();
  EXPECT_EQ(static_cast<int>(End.Reason), static_cast<int>(TMQTTEndReason::WEBSOCKET_ERROR))
      << EndText(End, Options.Protocol);
  EXPECT_EQ(End.Detail, "WebSocket: the server sent a frame longer than the client takes");
  EXPECT_TRUE(WorthRetrying(End));
}

}  // namespace
