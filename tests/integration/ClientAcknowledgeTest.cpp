// The program's own acknowledgements (AcknowledgeByProgram), exact bytes against a broker played
// by the test: no answer before the program's, answers in the order the publications came, the
// receive window and what the client does at it, and receipts that end with their connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientWaits.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

const auto PingReq = Hex("C0 00");

class ClientAcknowledge : public ::testing::Test {
 protected:
  void SetUp() override {
    Client = std::make_unique<TMQTTClient>("127.0.0.1", Broker.Port());
    Client->ClientId = "Tarvisk";
    Client->Options.AcknowledgeByProgram = true;
    Client->Options.WillChoice = TWillChoice::NO_WILL;
  }

  // Starts the client and accepts its connection, whose CONNECT is returned.
  TScriptedBroker::Bytes Open(const std::string& ConnAck = "20 02 00 00") {
    Client->Connect();
    EXPECT_TRUE(Broker.Accept());
    auto Connect = Broker.ReadPacket();
    EXPECT_TRUE(Broker.Send(Hex(ConnAck)));
    EXPECT_TRUE(ServeUntil([&] { return Client->Connected() || !Client->ReaderRunning(); }));
    EXPECT_TRUE(Client->Connected());
    EXPECT_NE(AwaitAck(*Client), nullptr) << "CONNACK";
    return Connect;
  }

  std::unique_ptr<TMQTTMessage> NextMessage(std::chrono::milliseconds Wait = 5000ms) {
    std::unique_ptr<TMQTTMessage> Taken;
    ServeUntil([&] { return (Taken = Client->NextMessage()) != nullptr; }, Wait);
    return Taken;
  }

  // The packets the client writes until it pauses for Wait, its own PINGREQs left out.
  std::vector<std::string> Written(std::chrono::milliseconds Wait = 300ms) {
    std::vector<std::string> Packets;
    for (TScriptedBroker::Bytes Packet; !(Packet = Broker.ReadPacket(Wait)).empty();)
      if (Packet != PingReq) Packets.push_back(DescribePacket(Packet));
    return Packets;
  }

  static std::vector<std::string> Packets(std::initializer_list<const char*> Hexes) {
    std::vector<std::string> Described;
    for (const char* Bytes : Hexes) Described.push_back(DescribePacket(Hex(Bytes)));
    return Described;
  }

  TScriptedBroker Broker;
  std::unique_ptr<TMQTTClient> Client;
};

// Nothing is answered before the program says so, and the answers keep the order of the
// publications: one acknowledged early waits for those before it. A resend while the program
// holds a publication is not handed over again; a QoS 2 one resent after its PUBREC is answered
// at once. QoS 0 takes no acknowledgement, nor does anything twice.
TEST_F(ClientAcknowledge, AnswersWaitForTheProgramAndKeepTheOrderOfThePublications) {
  Open();
  ASSERT_TRUE(
      Broker.Send(Hex("30 04 00 01 74 7A "           // QoS 0 "z"
                      "32 06 00 01 74 00 01 61 "     // QoS 1, 1 "a"
                      "32 06 00 01 74 00 02 62 "     // QoS 1, 2 "b"
                      "34 06 00 01 74 00 03 63 "     // QoS 2, 3 "c"
                      "3C 06 00 01 74 00 03 63")));  // its resend, DUP
  const auto Z = NextMessage();
  const auto A = NextMessage();
  const auto B = NextMessage();
  const auto C = NextMessage();
  ASSERT_TRUE(Z && A && B && C);
  EXPECT_EQ(A->Payload + B->Payload + C->Payload, "abc");
  EXPECT_EQ(Z->Receipt, 0u);
  EXPECT_NE(A->Receipt, 0u);
  EXPECT_EQ(NextMessage(300ms), nullptr) << "the resend was handed over again";
  EXPECT_TRUE(Written().empty()) << "answered before the program acknowledged";

  EXPECT_FALSE(Client->Acknowledge(*Z)) << "QoS 0";
  EXPECT_TRUE(Client->Acknowledge(*C));
  EXPECT_TRUE(Client->Acknowledge(*B));
  EXPECT_FALSE(Client->Acknowledge(*B)) << "twice";
  EXPECT_TRUE(Written().empty()) << "answered before the publication ahead of them";
  EXPECT_TRUE(Client->Acknowledge(*A));
  EXPECT_EQ(Written(), Packets({"40 02 00 01", "40 02 00 02", "50 02 00 03"}));

  // After PUBREC the program is done with it: a resend is answered, not handed over.
  ASSERT_TRUE(Broker.Send(Hex("3C 06 00 01 74 00 03 63")));
  EXPECT_EQ(Written(), Packets({"50 02 00 03"}));
  ASSERT_TRUE(Broker.Send(Hex("62 02 00 03")));
  EXPECT_EQ(Written(), Packets({"70 02 00 03"}));
  EXPECT_EQ(Client->NextMessage(), nullptr);
}

// OnMessage hands over the receipt; OnPublish, which has none to hand, leaves the answers to the
// client as without the option.
TEST_F(ClientAcknowledge, TheWholeMessageCallbackHandsOverTheReceiptAndOnPublishAnswersAtOnce) {
  // The callback runs on the receive thread.
  std::atomic<uint64_t> Receipt{0};
  Client->OnMessage = [&](TObject*, TMQTTMessage& Message) { Receipt = Message.Receipt; };
  Open();
  ASSERT_TRUE(Broker.Send(Hex("32 06 00 01 74 00 01 61")));
  ASSERT_TRUE(ServeUntil([&] { return Receipt != 0; }));
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(Client->Acknowledge(TMQTTMessage("t", "a", false, 1, false, nullptr, Receipt)));
  EXPECT_EQ(Written(), Packets({"40 02 00 01"}));
  Client.reset();

  SetUp();
  Client->OnPublish = [](TObject*, const std::string&, const std::string&, bool) {};
  Open();
  ASSERT_TRUE(Broker.Send(Hex("32 06 00 01 74 00 02 62")));
  EXPECT_EQ(Written(), Packets({"40 02 00 02"}));
}

// The window full, the client reads nothing more: its answers stop, and the broker's writes
// stop too once the sockets' buffers are full. Its PINGREQs go on meanwhile, and no PINGRESP left
// unread ends the connection. An acknowledgement resumes the reading; the PINGRESPs then read
// are the client's own and reach nobody.
TEST_F(ClientAcknowledge, AtTheWindowTheClientStopsReadingAndKeepsTheConnection) {
  Client->Options.ReceiveWindow = 2;
  Client->Options.KeepAlive = 1;
  Client->Options.PingWhenIdle = true;
  Open();
  // Publications 1 to 3 at once; then, once the test says how many pings came, as many
  // PINGRESPs, and a flood of large publications that no socket buffer holds.
  constexpr int Large = 32;
  constexpr size_t LargePayload = size_t{1} << 20;
  std::atomic<int> Pongs{-1};
  std::atomic<int> LargeSent{0};
  std::thread Sender([&] {
    Broker.Send(Hex("32 06 00 01 74 00 01 61 32 06 00 01 74 00 02 62 32 06 00 01 74 00 03 63"));
    while (Pongs < 0) std::this_thread::sleep_for(5ms);
    for (int Pong = 0; Pong < Pongs; ++Pong) Broker.Send(Hex("D0 00"));
    // QoS 1, remaining length 5 + 1 MiB: topic "t", identifier, payload.
    TScriptedBroker::Bytes Packet = Hex("32 85 80 40 00 01 74 00 00");
    Packet.resize(Packet.size() + LargePayload, 'p');
    for (int Id = 4; Id < 4 + Large; ++Id) {
      Packet[7] = static_cast<uint8_t>(Id >> 8);
      Packet[8] = static_cast<uint8_t>(Id & 0xFF);
      if (!Broker.Send(Packet)) return;
      ++LargeSent;
    }
  });
  const auto First = NextMessage();
  const auto Second = NextMessage();
  ASSERT_TRUE(First && Second);
  // Three keep-alives held: a ping every half of one, no answer read, no end.
  int Pings = 0;
  const auto HeldUntil = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < HeldUntil) {
    const auto Packet = Broker.ReadPacket(100ms);
    if (Packet.empty()) continue;
    EXPECT_EQ(DescribePacket(Packet), DescribePacket(PingReq)) << "an answer at the window";
    Pings += Packet == PingReq ? 1 : 0;
  }
  EXPECT_GE(Pings, 4);
  EXPECT_TRUE(Client->Connected()) << EndText(Client->End(), Client->Options.Protocol);
  EXPECT_EQ(Client->NextMessage(), nullptr) << "a publication past the window";
  Pongs = Pings;
  EXPECT_FALSE(ServeUntil([&] { return LargeSent == Large; }, 2s))
      << "the broker wrote everything to a client that reads nothing";

  // Each acknowledgement makes room for one more.
  EXPECT_TRUE(Client->Acknowledge(*First));
  EXPECT_EQ(Written(), Packets({"40 02 00 01"}));
  const auto Third = NextMessage();
  ASSERT_TRUE(Third);
  EXPECT_EQ(Third->Payload, "c");
  EXPECT_TRUE(Client->Acknowledge(*Second));
  EXPECT_TRUE(Client->Acknowledge(*Third));
  EXPECT_EQ(Written(), Packets({"40 02 00 02", "40 02 00 03"}));
  for (int Id = 4; Id < 4 + Large; ++Id) {
    const auto Message = NextMessage();
    ASSERT_TRUE(Message) << "publication " << Id;
    EXPECT_EQ(Message->Payload.size(), LargePayload);
    EXPECT_TRUE(Client->Acknowledge(*Message));
  }
  Sender.join();
  EXPECT_EQ(LargeSent, Large);
  const auto Answers = Written();
  ASSERT_EQ(Answers.size(), static_cast<size_t>(Large));
  EXPECT_EQ(Answers.back(), DescribePacket(Hex("40 02 00 23")));
  EXPECT_EQ(Client->NextAck(), nullptr) << "the client's own PINGRESP was queued";
  EXPECT_TRUE(Client->Connected());
}

// At level 5 CONNECT announces the window as its Receive Maximum, unless the program gave one.
TEST_F(ClientAcknowledge, AtLevel5TheWindowIsTheConnectsReceiveMaximum) {
  for (const std::optional<uint16_t> Own :
       {std::optional<uint16_t>(), std::optional<uint16_t>(7)}) {
    SCOPED_TRACE(Own ? "a Receive Maximum of the program's" : "none given");
    SetUp();
    Client->Options.Protocol = TMQTTProtocol::MQTT5;
    Client->Options.ReceiveWindow = 3;
    Client->Options.ConnectProperties.ReceiveMaximum = Own;
    const auto Connect = Open("20 03 00 00 00");
    EXPECT_EQ(DescribePacket(Connect),
              DescribePacket(Hex(std::string("10 17 00 04 4D 51 54 54 05 02 00 28 03 21 00 ") +
                                 (Own ? "07" : "03") + " 00 07 54 61 72 76 69 73 6B")));
    Client.reset();
  }
}

// A broker that sends more than the window it was announced meets the window, not the end of the
// connection: mosquitto 2.0 does after a kept session's reconnect.
TEST_F(ClientAcknowledge, AtLevel5ABrokerBeyondTheAnnouncedWindowMeetsTheWindow) {
  Client->Options.Protocol = TMQTTProtocol::MQTT5;
  Client->Options.ReceiveWindow = 1;
  Open("20 03 00 00 00");
  ASSERT_TRUE(Broker.Send(Hex("34 07 00 01 74 00 01 00 61 34 07 00 01 74 00 02 00 62")));
  const auto First = NextMessage();
  ASSERT_TRUE(First);
  EXPECT_EQ(NextMessage(300ms), nullptr) << "a publication past the window";
  EXPECT_TRUE(Client->Connected()) << EndText(Client->End(), Client->Options.Protocol);
  EXPECT_TRUE(Client->Acknowledge(*First));
  const auto Second = NextMessage();
  ASSERT_TRUE(Second);
  EXPECT_EQ(Second->Payload, "b");
  EXPECT_TRUE(Client->Acknowledge(*Second));
  EXPECT_EQ(Written(), Packets({"50 02 00 01", "50 02 00 02"}));
}

// A receipt ends with its connection: the broker sends the publication again on the next, with
// DUP, and it is handed over again, to be acknowledged anew. A QoS 2 publication the program
// acknowledged behind one it had not is not handed over again: its answer goes in its turn.
TEST_F(ClientAcknowledge, AReceiptOfAnEndedConnectionAcknowledgesNothing) {
  Client->Options.CleanSession = false;
  Client->Options.Reconnect = true;
  Client->Options.ReconnectFirstDelay = 20ms;
  Open();
  ASSERT_TRUE(Broker.Send(Hex("32 06 00 01 74 00 01 61 34 06 00 01 74 00 02 62")));
  const auto A = NextMessage();
  const auto B = NextMessage();
  ASSERT_TRUE(A && B);
  EXPECT_TRUE(Client->Acknowledge(*B));
  Broker.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return !Client->Connected(); }));

  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty()) << "CONNECT";
  ASSERT_TRUE(Broker.Send(Hex("20 02 01 00 3A 06 00 01 74 00 01 61 3C 06 00 01 74 00 02 62")));
  const auto Again = NextMessage();
  ASSERT_TRUE(Again);
  EXPECT_EQ(Again->Payload, "a");
  EXPECT_TRUE(Again->Dup);
  EXPECT_NE(Again->Receipt, A->Receipt);
  EXPECT_EQ(NextMessage(300ms), nullptr) << "the acknowledged QoS 2 publication came again";
  EXPECT_FALSE(Client->Acknowledge(*A)) << "a receipt of the ended connection";
  EXPECT_FALSE(Client->Acknowledge(*B));
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(Client->Acknowledge(*Again));
  EXPECT_EQ(Written(), Packets({"40 02 00 01", "50 02 00 02"}));
  ASSERT_TRUE(Broker.Send(Hex("62 02 00 02")));
  EXPECT_EQ(Written(), Packets({"70 02 00 02"}));
}

}  // namespace
