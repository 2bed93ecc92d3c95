// The client over WebSocket against a broker played by the test, for what real brokers forgive:
// a client frame without a mask or with a key used before, pings inside a packet, frames that
// break the protocol, and upgrades that are refused. The client is made from its ws:// address.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MQTT.h"
#include "MQTTOptions.h"
#include "MainLoop.h"
#include "ScriptedBroker.h"
#include "ScriptedWebSocketPeer.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using TPeer = TScriptedWebSocketPeer;

Bytes BytesOf(const std::string& Text) {
  return Bytes(Text.begin(), Text.end());
}

class ClientWebSocketScripted : public ::testing::Test {
 protected:
  // A client for ws://127.0.0.1:PORT followed by Rest (a path, a query) connects, and the peer
  // takes its upgrade request.
  void Start(const std::string& Rest = "/mqtt?protocol=3.1.1") {
    const auto URL = ParseBrokerURL("ws://127.0.0.1:" + std::to_string(Broker.Port()) + Rest);
    ASSERT_TRUE(std::holds_alternative<TBrokerURL>(URL)) << std::get<std::string>(URL);
    TMQTTOptions Options;
    Options.ClientId = "Tarvisk";
    ApplyBrokerURL(Options, std::get<TBrokerURL>(URL));
    Client = std::make_unique<TMQTTClient>(Options);
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    Request = Peer.ReadRequest();
    ASSERT_FALSE(Request.empty()) << "no upgrade request came";
  }

  // Start, the upgrade accepted, the CONNECT taken and accepted.
  void Open() {
    Start();
    ASSERT_TRUE(Peer.SendText(TPeer::Accepting(Request)));
    ASSERT_EQ(DescribePacket(Peer.ReadPacket()).substr(0, 7), "CONNECT") << Peer.Fault();
    ASSERT_TRUE(Peer.SendBinary(Hex("20 02 00 00")));
    ASSERT_TRUE(ServeUntil([&] { return Client->Connected(); }));
    ASSERT_NE(Client->NextAck(), nullptr);
  }

  bool Ended() {
    return ServeUntil([&] { return !Client->ReaderRunning(); });
  }

  // The client's next frame, which must be a close: its payload, empty when none came.
  Bytes CloseAnswer() {
    const auto Frame = Peer.ReadFrame();
    if (!Frame || Frame->Opcode != 0x8) return {};
    return Frame->Payload;
  }

  TScriptedBroker Broker;
  TPeer Peer{Broker};
  std::unique_ptr<TMQTTClient> Client;
  std::string Request;
};

// A whole session, from the upgrade at the address's path to Disconnect: every frame the client
// sends is masked, each with a key of its own; a ping between the fragments of a packet is
// answered with a pong and the packet goes on; packets split over messages and packets sharing
// one arrive whole; Disconnect sends DISCONNECT, then a close 1000, then closes the connection.
TEST_F(ClientWebSocketScripted, AWholeSessionIsMaskedWithFreshKeysHoweverThePacketsAreFramed) {
  Start("/brokers/one?protocol=3.1.1");
  EXPECT_EQ(Request.rfind("GET /brokers/one HTTP/1.1\r\n", 0), 0u) << Request;
  ASSERT_TRUE(Peer.SendText(TPeer::Accepting(Request)));
  ASSERT_EQ(DescribePacket(Peer.ReadPacket()).substr(0, 7), "CONNECT") << Peer.Fault();

  // The CONNACK in two fragments, a ping between them.
  Peer.Send(TPeer::Frame(0x2, Hex("20 02"), false));
  Peer.Send(TPeer::Frame(0x9, BytesOf("inside a packet")));
  Peer.Send(TPeer::Frame(0x0, Hex("00 00")));
  ASSERT_TRUE(ServeUntil([&] { return Client->Connected(); }));
  const auto Pong = Peer.ReadFrame();
  ASSERT_TRUE(Pong) << Peer.Fault();
  EXPECT_EQ(Pong->Opcode, 0xA);
  EXPECT_EQ(Pong->Payload, BytesOf("inside a packet"));

  ASSERT_NE(Client->Subscribe("a/b", 1), 0);
  const Bytes Subscribe = Peer.ReadPacket();
  ASSERT_EQ(Subscribe.size(), 10u) << DescribePacket(Subscribe) << Peer.Fault();
  // The SUBACK and a publication in one message; a publication over three messages.
  Bytes SubAckAndPublish = {0x90, 0x03, Subscribe[2], Subscribe[3], 0x01};
  for (const uint8_t Byte : Hex("30 08 00 03 61 2F 62 78 79 7A")) SubAckAndPublish.push_back(Byte);
  Peer.SendBinary(SubAckAndPublish);
  for (const char* Part : {"30 08 00", "03 61 2F", "62 75 76 77"}) Peer.SendBinary(Hex(Part));
  for (const char* Payload : {"xyz", "uvw"}) {
    std::unique_ptr<TMQTTMessage> Message;
    ASSERT_TRUE(ServeUntil([&] { return (Message = Client->NextMessage()) != nullptr; }));
    EXPECT_EQ(Message->Payload, Payload);
  }

  constexpr int Count = 40;
  for (int I = 1; I <= Count; ++I) {
    ASSERT_NE(Client->Publish("t", std::to_string(I), false, 1), 0u);
    const Bytes Publish = Peer.ReadPacket();
    ASSERT_EQ(Publish.size() > 4 ? Publish[0] : 0, 0x32) << Peer.Fault();
    Peer.SendBinary({0x40, 0x02, Publish[5], Publish[6]});
  }
  ASSERT_TRUE(ServeUntil([&] { return Client->Unacknowledged() == 0; }));

  EXPECT_TRUE(Client->Disconnect());
  EXPECT_EQ(DescribePacket(Peer.ReadPacket()), DescribePacket(Hex("E0 00")));
  EXPECT_EQ(CloseAnswer(), Hex("03 E8"));
  EXPECT_TRUE(Broker.PeerClosed());

  EXPECT_EQ(Peer.Fault(), "");
  EXPECT_GE(Peer.FramesRead(), static_cast<size_t>(Count + 4));
  EXPECT_EQ(Peer.DistinctMasks(), Peer.FramesRead()) << "a mask key came twice in one session";
}

// Each frame a server must not send ends the connection with a reason that names it, answered
// with a close 1002; a close from the server, in the middle of a packet too, ends it with the
// server's code and reason, answered with that code; the connection cut inside a frame ends it
// as any cut does.
TEST_F(ClientWebSocketScripted, EveryHostileFrameAndEveryCloseEndsTheConnectionNamed) {
  const std::array<uint8_t, 4> Mask{1, 2, 3, 4};
  const Bytes GoingDown = Hex("03 F3 67 6F 69 6E 67 20 64 6F 77 6E");
  struct TCase {
    const char* Name;
    Bytes Sent;
    bool CutAfter;
    TMQTTEndReason Reason;
    std::string Detail;
    Bytes Answer;  // the payload of the client's close; none when the connection was cut
  };
  const std::string Protocol = "WebSocket: the server sent ";
  const Bytes ProtocolError = Hex("03 EA");
  const TCase Cases[] = {
      {"masked", TPeer::Frame(0x2, Hex("D0 00"), true, Mask), false,
       TMQTTEndReason::WEBSOCKET_ERROR, Protocol + "a masked frame", ProtocolError},
      {"text", TPeer::Frame(0x1, BytesOf("hello")), false, TMQTTEndReason::WEBSOCKET_ERROR,
       Protocol + "a text frame, where MQTT travels in binary frames", ProtocolError},
      {"reserved opcode", TPeer::Frame(0x3, Hex("D0 00")), false, TMQTTEndReason::WEBSOCKET_ERROR,
       Protocol + "a frame with a reserved opcode", ProtocolError},
      {"reserved bits", Hex("C2 02 D0 00"), false, TMQTTEndReason::WEBSOCKET_ERROR,
       Protocol + "a frame with reserved bits set", ProtocolError},
      {"long control", TPeer::Frame(0x9, Bytes(126, 'p')), false, TMQTTEndReason::WEBSOCKET_ERROR,
       Protocol + "a control frame longer than 125 bytes", ProtocolError},
      {"fragmented control", TPeer::Frame(0x9, BytesOf("ping"), false), false,
       TMQTTEndReason::WEBSOCKET_ERROR, Protocol + "a fragmented control frame", ProtocolError},
      {"one-byte close", TPeer::Frame(0x8, Hex("03")), false, TMQTTEndReason::WEBSOCKET_ERROR,
       Protocol + "a close frame with a 1-byte payload", ProtocolError},
      {"too long", Hex("82 7F 00 00 00 01 00 00 00 01"), false, TMQTTEndReason::WEBSOCKET_ERROR,
       Protocol + "a frame longer than the client takes", ProtocolError},
      {"close", TPeer::Frame(0x8, GoingDown), false, TMQTTEndReason::WEBSOCKET_CLOSED,
       "WebSocket close 1011: going down", Hex("03 F3")},
      {"close inside a packet",
       [&] {
         Bytes Both = TPeer::Frame(0x2, Hex("30 08 00"), false);
         const Bytes Close = TPeer::Frame(0x8, GoingDown);
         Both.insert(Both.end(), Close.begin(), Close.end());
         return Both;
       }(),
       false, TMQTTEndReason::WEBSOCKET_CLOSED, "WebSocket close 1011: going down", Hex("03 F3")},
      {"cut inside a frame", Hex("82 0A 30 08 00"), true, TMQTTEndReason::BROKER_CLOSED, "", {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Broker.CloseClient();
    Open();
    ASSERT_TRUE(Peer.Send(Case.Sent));
    if (Case.CutAfter) Broker.CloseClient();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(Client->End().Reason, Case.Reason);
    EXPECT_EQ(Client->End().Detail, Case.Detail);
    if (!Case.CutAfter) {
      EXPECT_EQ(CloseAnswer(), Case.Answer) << Peer.Fault();
    }
    EXPECT_EQ(Peer.Fault(), "");
  }
}

// An upgrade the server does not grant ends the attempt before any CONNECT, named by what the
// server answered.
TEST_F(ClientWebSocketScripted, EveryRefusedUpgradeIsNamed) {
  const auto Refusal = [](const std::string& Status) {
    return [Status](const std::string&) {
      return "HTTP/1.1 " + Status + "\r\nContent-Length: 0\r\n\r\n";
    };
  };
  // The accepting answer with one header line replaced.
  const auto Accepting = [](const std::string& Header, const std::string& With) {
    return [Header, With](const std::string& Asked) {
      std::string Answer = TPeer::Accepting(Asked);
      const size_t At = Answer.find(Header);
      return Answer.replace(At, Answer.find("\r\n", At) + 2 - At, With);
    };
  };
  const std::string WrongAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct TCase {
    const char* Name;
    std::function<std::string(const std::string&)> Answer;
    std::function<std::string(const std::string&)> Detail;
  };
  const auto Words = [](const std::string& Text) {
    return [Text](const std::string&) { return Text; };
  };
  const TCase Cases[] = {
      {"404", Refusal("404 Not Found"), Words("WebSocket upgrade refused: 404 Not Found")},
      {"401", Refusal("401 Unauthorized"), Words("WebSocket upgrade refused: 401 Unauthorized")},
      {"403", Refusal("403 Forbidden"), Words("WebSocket upgrade refused: 403 Forbidden")},
      {"426", Refusal("426 Upgrade Required"),
       Words("WebSocket upgrade refused: 426 Upgrade Required")},
      {"no subprotocol", Accepting("Sec-WebSocket-Protocol:", ""),
       Words("the server did not choose the WebSocket subprotocol mqtt (none)")},
      {"wrong accept",
       Accepting("Sec-WebSocket-Accept:", "Sec-WebSocket-Accept: " + WrongAccept + "\r\n"),
       [&](const std::string& Asked) {
         const std::string Right = TPeer::Accepting(Asked);
         const size_t At = Right.find("Accept: ") + 8;
         return "the server's answer to the WebSocket upgrade has the Sec-WebSocket-Accept " +
                WrongAccept + ", not " + Right.substr(At, Right.find("\r\n", At) - At) +
                " for the key sent";
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Broker.CloseClient();
    Start();
    ASSERT_TRUE(Peer.SendText(Case.Answer(Request)));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(Client->End().Reason, TMQTTEndReason::WEBSOCKET_REFUSED);
    EXPECT_EQ(Client->End().Detail, Case.Detail(Request));
    EXPECT_FALSE(Client->End().ConnAckReceived);
    EXPECT_FALSE(Peer.ReadFrame(200ms)) << "a frame followed a refused upgrade";
  }
}

}  // namespace
