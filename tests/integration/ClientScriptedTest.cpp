// The client against a broker played by the test: exact bytes out, every kind of packet in,
// hostile input, and the lifecycle of the receive thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "MQTT.h"
#include "MQTTReadThread.h"
#include "MainLoop.h"
#include "PrivateHosts.h"
#include "ProcessMemory.h"
#include "ScriptedBroker.h"
#include "Wipe.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

const auto ConnAckAccepted = Hex("20 02 00 00");

TMQTTOptions LoopbackOptions(int32_t Port) {
  TMQTTOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = Port;
  return Options;
}

std::string Describe(const TMQTTMessageAck& Ack) {
  return std::to_string(static_cast<int>(Ack.MessageType)) +
         " id=" + std::to_string(Ack.MessageID) + " rc=" + std::to_string(Ack.ReturnCode) +
         " qos=" + std::to_string(Ack.GrantedQoS);
}
std::string Ack(TMQTTMessageType Type, int32_t Id, int32_t ReturnCode, int32_t QoS) {
  return Describe(TMQTTMessageAck(Type, Id, ReturnCode, QoS));
}

class ClientScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    Client = std::make_unique<TMQTTClient>("127.0.0.1", Broker.Port());
    Client->ClientId = "Tarvisk";
  }

  // Starts the client and lets the broker take its CONNECT.
  void Start() {
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_EQ(DescribePacket(Broker.ReadPacket()),
              DescribePacket(Hex("10 28 00 06 4D 51 49 73 64 70 03 06 " + KeepAliveBytes +
                                 " 00 07 54 61 72 76 69 73 6B "
                                 "00 03 6C 77 74 00 0C 54 61 72 76 69 73 6B 20 64 69 65 64")));
  }

  // Starts the client and accepts its connection; the CONNACK's ack is taken.
  void Open() {
    Start();
    ASSERT_TRUE(Broker.Send(ConnAckAccepted));
    ASSERT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::CONNACK, 0, 0, 0));
    ASSERT_TRUE(Client->Connected());
  }

  std::unique_ptr<TMQTTMessageAck> NextAck(std::chrono::milliseconds Wait = 5000ms) {
    std::unique_ptr<TMQTTMessageAck> Taken;
    ServeUntil([&] { return (Taken = Client->NextAck()) != nullptr; }, Wait);
    if (!Taken) ADD_FAILURE() << "no acknowledgement arrived";
    return Taken ? std::move(Taken)
                 : std::make_unique<TMQTTMessageAck>(TMQTTMessageType::Reserved0, -1, -1, -1);
  }

  std::unique_ptr<TMQTTMessage> NextMessage() {
    std::unique_ptr<TMQTTMessage> Taken;
    ServeUntil([&] { return (Taken = Client->NextMessage()) != nullptr; });
    if (!Taken) ADD_FAILURE() << "no publication arrived";
    return Taken ? std::move(Taken) : std::make_unique<TMQTTMessage>("", "", false);
  }

  // True once the receive thread's end has been reported to the client.
  bool ThreadEnded(std::chrono::milliseconds Wait = 5000ms) {
    return ServeUntil([&] { return !Client->ReaderRunning(); }, Wait);
  }

  std::string EndOfClient() const { return EndText(Client->End(), Client->Options.Protocol); }

  TScriptedBroker Broker;
  std::unique_ptr<TMQTTClient> Client;
  // The keep-alive that Start expects in the CONNECT.
  std::string KeepAliveBytes = "00 28";
};

TEST_F(ClientScripted, DecodesEveryKindOfPacketAndDropsWhatItCannotRead) {
  const std::string Stream =
      "D0 00 "                                // PINGRESP
      "20 02 00 05 "                          // CONNACK refused while connected
      "31 08 00 03 61 2F 62 78 79 7A "        // PUBLISH a/b xyz, retained
      "32 0A 00 03 61 2F 62 00 01 78 79 7A "  // QoS 1: the identifier taken off, PUBACK sent
      "90 03 00 07 01 "                       // SUBACK 7, QoS 1
      "90 02 00 07 "                          // SUBACK without QoS byte
      "B0 02 01 02 "                          // UNSUBACK 258
      "40 02 00 01 "                          // PUBACK of nothing in flight: dropped
      "20 01 00 "                             // CONNACK with one data byte
      "20 00 "                                // CONNACK without data
      "30 03 00 05 61 "                       // PUBLISH whose topic runs past its data
      "30 01 00 "                             // PUBLISH too short for a topic length
      "90 01 00 "                             // SUBACK too short
      "B0 00 "                                // UNSUBACK too short
      "00 00 "                                // reserved type
      "30 02 00 00 "                          // PUBLISH with empty topic and payload
      "B0 02 01 2C";                          // UNSUBACK 300
  for (const bool ByteByByte : {false, true}) {
    SCOPED_TRACE(ByteByByte ? "byte by byte" : "in one segment");
    SetUp();
    Open();
    const auto Bytes = Hex(Stream);
    if (ByteByByte) {
      for (uint8_t Byte : Bytes) ASSERT_TRUE(Broker.Send({Byte}));
    } else {
      ASSERT_TRUE(Broker.Send(Bytes));
    }
    const std::string Expected[] = {
        Ack(TMQTTMessageType::PINGRESP, 0, 0, 0),   Ack(TMQTTMessageType::CONNACK, 0, 5, 0),
        Ack(TMQTTMessageType::SUBACK, 7, 0, 1),     Ack(TMQTTMessageType::SUBACK, 7, 0, 0),
        Ack(TMQTTMessageType::UNSUBACK, 258, 0, 0), Ack(TMQTTMessageType::UNSUBACK, 300, 0, 0)};
    for (const auto& Want : Expected) EXPECT_EQ(Describe(*NextAck()), Want);
    EXPECT_TRUE(Client->Connected()) << "a refused CONNACK never clears the connected flag";

    auto First = NextMessage();
    EXPECT_EQ(First->Topic, "a/b");
    EXPECT_EQ(First->Payload, "xyz");
    EXPECT_TRUE(First->Retain);
    auto Second = NextMessage();
    EXPECT_EQ(Second->Payload, "xyz");
    EXPECT_EQ(Second->QoS, 1);
    EXPECT_FALSE(Second->Retain);
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("40 02 00 01")))
        << "the QoS 1 publication is acknowledged";
    auto Third = NextMessage();
    EXPECT_EQ(Third->Topic, "");
    EXPECT_EQ(Third->Payload, "");
    EXPECT_EQ(Client->NextMessage(), nullptr);
    EXPECT_EQ(Client->NextAck(), nullptr);
    EXPECT_TRUE(Client->ReaderRunning());
    Broker.CloseClient();
    ASSERT_TRUE(ThreadEnded());
  }
}

// A queue that stops being empty wakes the main thread: the wake hook runs (and a waiting
// ServeUntil looks again). More arrivals before the owner takes anything wake nothing more.
TEST_F(ClientScripted, AQueueThatStopsBeingEmptyWakesTheMainThreadOnce) {
  Open();
  const auto Wakes = std::make_shared<std::atomic<int>>(0);
  MainThread::SetWakeHook([Wakes] { ++*Wakes; });
  // Polls without serving, so that only the queues can wake here. A queue wakes just after its
  // append, so the count is read once the wake that was due has come.
  const auto WakesOnceThere = [&](int Due) {
    for (int I = 0; I < 10000 && *Wakes < Due; ++I) std::this_thread::sleep_for(1ms);
    return Wakes->load();
  };
  // Three publications, then a PINGRESP: one wake for each queue. Once the PINGRESP is taken,
  // every publication's append, and the wake it might have caused, has come before.
  ASSERT_TRUE(Broker.Send(Hex("30 03 00 01 61 30 03 00 01 62 30 03 00 01 63 D0 00")));
  std::unique_ptr<TMQTTMessageAck> PingResp;
  for (int I = 0; I < 10000 && !(PingResp = Client->NextAck()); ++I)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(PingResp);
  EXPECT_EQ(WakesOnceThere(2), 2);
  for (const char* Topic : {"a", "b", "c"}) EXPECT_EQ(Client->NextMessage()->Topic, Topic);

  ASSERT_TRUE(Broker.Send(Hex("30 03 00 01 64")));
  EXPECT_EQ(WakesOnceThere(3), 3) << "the emptied queue did not wake again";
  EXPECT_EQ(NextMessage()->Topic, "d");
  MainThread::SetWakeHook(nullptr);
}

TEST_F(ClientScripted, ALengthOfC102Reads321DataBytes) {
  Open();
  auto Packet = Hex("30 C1 02 00 01 74");
  Packet.resize(3 + 321, 'p');
  ASSERT_TRUE(Broker.Send(Packet));
  ASSERT_TRUE(Broker.Send(Hex("D0 00")));
  EXPECT_EQ(NextMessage()->Payload, std::string(318, 'p'));
  EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::PINGRESP, 0, 0, 0));
}

TEST_F(ClientScripted, SendsExactlyWhatEachOperationBuilds) {
  EXPECT_FALSE(Client->Publish("DummyTopic", "DummyPayload"));
  EXPECT_EQ(Client->Subscribe("#"), 1) << "taken before the CONNACK, and not written";
  Open();
  const struct {
    const char* Name;
    std::function<bool()> Send;
    const char* Bytes;
  } Cases[] = {
      {"subscribe", [&] { return Client->Subscribe("#") == 2; }, "82 06 00 02 00 01 23 00"},
      {"publish", [&] { return Client->Publish("DummyTopic", "DummyPayload"); },
       "30 18 00 0A 44 75 6D 6D 79 54 6F 70 69 63 44 75 6D 6D 79 50 61 79 6C 6F 61 64"},
      {"publish retained", [&] { return Client->Publish("DummyTopic", "DummyPayload", true); },
       "31 18 00 0A 44 75 6D 6D 79 54 6F 70 69 63 44 75 6D 6D 79 50 61 79 6C 6F 61 64"},
      {"unsubscribe", [&] { return Client->Unsubscribe("#") == 3; }, "A2 05 00 03 00 01 23"},
      {"ping", [&] { return Client->SendPing(); }, "C0 00"},
      {"disconnect", [&] { return Client->Disconnect(); }, "E0 00"},
  };
  for (const auto& Case : Cases) {
    EXPECT_TRUE(Case.Send()) << Case.Name;
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Case.Bytes))) << Case.Name;
  }
  EXPECT_FALSE(Client->Connected());
  EXPECT_EQ(Client->ReadThread(), nullptr);
  EXPECT_TRUE(Client->ReaderRunning()) << "a disconnected client stays stopped";
  EXPECT_EQ(EndOfClient(), "stopped by the program");
  EXPECT_FALSE(Client->Publish("t", "p"));
  EXPECT_TRUE(Broker.PeerClosed());
  Client->Connect();
  EXPECT_FALSE(Broker.Accept(300ms)) << "Connect on a stopped client does nothing";
}

TEST_F(ClientScripted, DisconnectBeforeTheConnAckChangesNothing) {
  Start();
  EXPECT_FALSE(Client->Disconnect());
  EXPECT_NE(Client->ReadThread(), nullptr);
  ASSERT_TRUE(Broker.Send(ConnAckAccepted));
  EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::CONNACK, 0, 0, 0));
  EXPECT_TRUE(Client->Connected()) << "the thread kept running";
}

// The broker keeps the connection open after its refusal: the client ends it all the same.
TEST_F(ClientScripted, ARefusedConnAckIsQueuedAndEndsTheConnectionAtOnce) {
  Start();
  ASSERT_TRUE(Broker.Send(Hex("20 02 00 05")));
  EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::CONNACK, 0, 5, 0));
  EXPECT_FALSE(Client->Connected());
  ASSERT_TRUE(ThreadEnded(500ms));
  EXPECT_EQ(Client->End().Reason, TMQTTEndReason::BROKER_REFUSED);
  EXPECT_EQ(Client->End().Code, 5);
  EXPECT_EQ(EndOfClient(), "broker refused: not authorised (5)");
  EXPECT_TRUE(Broker.PeerClosed());
}

TEST_F(ClientScripted, TheOptionsReachTheConnectPacket) {
  Client->Options.ClientId = "A";
  Client->Options.Protocol = TMQTTProtocol::MQTT311;
  Client->Options.UserName = "u";
  Client->Options.Password = "pw";
  Client->Options.KeepAlive = 10;
  Client->Options.WillChoice = TWillChoice::OWN_WILL;
  Client->Options.Will = {"w", "x", false};
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  // "MQTT" level 4; user name, password, will, clean session; keep-alive 10; then the
  // identifier, the will's topic and message, the user name and the password.
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("10 1A 00 04 4D 51 54 54 04 C6 00 0A 00 01 41 00 01 77 00 01 78 "
                               "00 01 75 00 02 70 77")));
}

TEST_F(ClientScripted, OptionsThatMakeNoConnectEndTheThreadWithTheirReason) {
  Client->Options.WillChoice = TWillChoice::OWN_WILL;
  Client->Options.Will = {"lwt/#", "x", false};
  Client->Connect();
  ASSERT_TRUE(ThreadEnded(1000ms));
  EXPECT_EQ(Client->End().Reason, TMQTTEndReason::BAD_OPTIONS);
  EXPECT_EQ(EndOfClient(), "bad options: the will's topic is empty or holds a wildcard");
  EXPECT_FALSE(Broker.Accept(100ms)) << "nothing is connected for options that cannot be sent";
}

TEST_F(ClientScripted, APublishTopicABrokerWouldRejectIsRefusedUnwritten) {
  Open();
  for (const char* Topic : {"", "#", "a/#", "+", "a/+/b"})
    EXPECT_FALSE(Client->Publish(Topic, "p")) << Topic;
  ASSERT_TRUE(Client->Publish("ok", "p"));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("30 05 00 02 6F 6B 70")))
      << "the first packet after CONNECT is the valid publication";
  EXPECT_TRUE(Client->Connected());
}

// CONNECT is written, and the broker never answers it.
TEST_F(ClientScripted, ABrokerThatNeverAnswersEndsTheAttemptAtTheConnectLimit) {
  Client->Options.ConnectLimit = 1500ms;
  const auto Began = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(ThreadEnded(5000ms));
  const auto Took = std::chrono::steady_clock::now() - Began;
  EXPECT_EQ(EndOfClient(), "timed out");
  EXPECT_GE(Took, 1500ms);
  EXPECT_LT(Took, 3000ms) << "a receive time-out past the limit at most";
  EXPECT_TRUE(Broker.PeerClosed());
}

// A program does what the monitor does: hands the client a password, overwrites its own copy
// after Connect, takes the broker's refusal and destroys the client. Then no copy of the password
// is left anywhere in the process's memory: the CONNECT packet and the buffers it was built from
// were once freed as they were, and the receive thread kept its copy for its whole life. Run
// with every library bound at start-up (LD_BIND_NOW, set by CTest): the registers that lazy
// binding saves on a thread's stack are no buffer of the library's.
TEST(PasswordInMemory, NoCopyIsLeftAfterARefusedClientIsDestroyed) {
  if (ProcessMemory::Sanitized) GTEST_SKIP() << "a sanitizer's shadow memory is too large to scan";
  if (std::getenv("LD_BIND_NOW") == nullptr) GTEST_SKIP() << "run with LD_BIND_NOW=1";
  // A password drawn at random, so that no literal holds it, as the test keeps it: each byte
  // XORed with Mask. Long enough to live outside the string object, as most passwords do.
  constexpr uint8_t Mask = 0x5A;
  std::random_device Random;
  // Level 5 builds CONNECT through the codec, from a copy of the options of its own.
  const struct {
    TMQTTProtocol Protocol;
    const char* Refusal;
  } Levels[] = {{TMQTTProtocol::MQTT31, "20 02 00 05"}, {TMQTTProtocol::MQTT5, "20 03 00 87 00"}};
  for (const auto& Level : Levels) {
    std::vector<uint8_t> Masked(48);
    for (uint8_t& Byte : Masked) Byte = static_cast<uint8_t>(('a' + Random() % 26) ^ Mask);
    ASSERT_EQ(ProcessMemory::CountMasked(Masked, Mask), 0u) << "the password is in memory already";

    TScriptedBroker Broker;
    TMQTTOptions Options = LoopbackOptions(Broker.Port());
    Options.UserName = "alice";
    Options.Protocol = Level.Protocol;
    std::string& Password = Options.Password.emplace(Masked.size(), '\0');
    for (size_t I = 0; I < Masked.size(); ++I) Password[I] = static_cast<char>(Masked[I] ^ Mask);
    auto Client = std::make_unique<TMQTTClient>(Options);
    Wipe(Password);
    Client->Connect();
    Wipe(*Client->Options.Password);
    ASSERT_TRUE(Broker.Accept());
    TScriptedBroker::Bytes Connect = Broker.ReadPacket();
    const bool ConnectCame = !Connect.empty() && Connect[0] == 0x10;
    Wipe(Connect);
    ASSERT_TRUE(ConnectCame);
    ASSERT_TRUE(Broker.Send(Hex(Level.Refusal)));
    ASSERT_TRUE(ServeUntil([&] { return !Client->ReaderRunning(); }, 5000ms));
    EXPECT_EQ(Client->End().Reason, TMQTTEndReason::BROKER_REFUSED);
    while (Client->NextAck()) {
    }
    Client.reset();

    EXPECT_EQ(ProcessMemory::CountMasked(Masked, Mask), 0u) << "copies of the password are left";
  }
}

TEST_F(ClientScripted, SecondConnectStartsNoSecondThread) {
  Start();
  Client->Connect();
  EXPECT_FALSE(Broker.Accept(300ms));
}

// An abort while the thread waits inside the CONNACK ends that wait at once: the rest of the
// packet, should it come, reaches nobody, and the client never counts as connected.
TEST_F(ClientScripted, ALateConnAckOfAnAbortedThreadNeverConnects) {
  Start();
  // The PINGRESP's acknowledgement shows that the thread has read this segment; the CONNACK's
  // last byte is held back, so the thread goes on to wait for it inside the packet.
  ASSERT_TRUE(Broker.Send(Hex("D0 00 20 02 00")));
  ASSERT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::PINGRESP, 0, 0, 0));
  const auto End = Client->ReadThread()->EndSignal();
  Client->AbortConnection();
  EXPECT_EQ(Client->ReadThread(), nullptr);
  Broker.Send(Hex("00"));
  EXPECT_TRUE(Broker.PeerClosed());
  ASSERT_TRUE(WaitForThreadEnd(End, 5000ms));
  EXPECT_FALSE(Client->Connected());
  EXPECT_FALSE(Client->Publish("t", "p"));
  EXPECT_EQ(Client->NextAck(), nullptr);
  EXPECT_EQ(Client->NextMessage(), nullptr);
  Client->Connect();
  EXPECT_FALSE(Broker.Accept(300ms)) << "an aborted client stays stopped";
}

TEST_F(ClientScripted, AbortBeforeAnyConnectOnlyClearsTheFlag) {
  Client->AbortConnection();
  EXPECT_FALSE(Client->ReaderRunning());
  Start();
}

TEST_F(ClientScripted, BrokerClosingEndsTheThreadAndKeepsWhatWasQueued) {
  Open();
  ASSERT_TRUE(Broker.Send(Hex("30 03 00 01 74 D0 00")));
  ServeUntil([&] { return false; }, 100ms);
  Broker.CloseClient();
  ASSERT_TRUE(ThreadEnded());
  EXPECT_EQ(EndOfClient(), "broker closed the connection");
  EXPECT_FALSE(Client->Connected());
  EXPECT_EQ(Client->ReadThread(), nullptr);
  EXPECT_FALSE(Client->Publish("t", "p"));
  EXPECT_EQ(NextMessage()->Topic, "t");
  EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::PINGRESP, 0, 0, 0));
  Start();  // from idle, the same client connects again
}

// Each way a connection is cut is named by what the socket said: an orderly close, a reset, and
// a connection aborted on this host (as `ss -K` does, root only), which once read as "broker went
// silent" while the broker was not silent at all.
TEST_F(ClientScripted, EveryEndOfTheConnectionIsNamedByWhatTheSocketSaid) {
  const struct {
    const char* Name;
    std::function<bool(TScriptedBroker&)> Cut;
    TMQTTEndReason Reason;
    int32_t Code;
    const char* Text;
  } Cases[] = {
      {"closed", [](TScriptedBroker& B) { return B.CloseClient(), true; },
       TMQTTEndReason::BROKER_CLOSED, 0, "broker closed the connection"},
      {"reset", [](TScriptedBroker& B) { return B.ResetClient(), true; },
       TMQTTEndReason::BROKER_CLOSED, ECONNRESET, "broker closed the connection"},
      {"aborted here",
       [](TScriptedBroker& B) {
         const std::string Kill =
             "ss -K dst 127.0.0.1 dport = " + std::to_string(B.Port()) + " >/dev/null 2>&1";
         return ::geteuid() == 0 && std::system(Kill.c_str()) == 0;
       },
       TMQTTEndReason::NETWORK_ERROR, ECONNABORTED,
       "network error: Software caused connection abort"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Open();
    if (!Case.Cut(Broker)) {
      std::cerr << "skipped: " << Case.Name << " needs root and ss -K\n";
      continue;
    }
    ASSERT_TRUE(ThreadEnded());
    EXPECT_EQ(Client->End().Reason, Case.Reason);
    EXPECT_EQ(Client->End().Code, Case.Code);
    EXPECT_EQ(EndOfClient(), Case.Text);
  }
}

TEST_F(ClientScripted, PausesBetweenPacketsAreIdlingButAPauseInsideDataEndsTheConnection) {
  Open();
  // Longer than one receive time-out, to show the thread waits on.
  ServeUntil([] { return false; }, 1500ms);
  ASSERT_TRUE(Broker.Send(Hex("30")));
  ServeUntil([] { return false; }, 1500ms);
  ASSERT_TRUE(Broker.Send(Hex("03 00 01 74")));
  EXPECT_EQ(NextMessage()->Topic, "t");
  ASSERT_TRUE(Broker.Send(Hex("30 05 00 01 74")));
  ASSERT_TRUE(ThreadEnded());
  EXPECT_EQ(EndOfClient(), "broker went silent");
  EXPECT_TRUE(Broker.PeerClosed());
  EXPECT_EQ(Client->NextMessage(), nullptr);
}

TEST_F(ClientScripted, HostileLengthsEndTheConnection) {
  const struct {
    const char* Name;
    const char* Bytes;
    const char* End;
  } Cases[] = {
      {"five length bytes", "30 80 80 80 80 01", "broker sent bytes that are not MQTT"},
      {"the largest length, then silence", "30 FF FF FF 7F 00 01", "broker went silent"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Open();
    ASSERT_TRUE(Broker.Send(Hex(Case.Bytes)));
    EXPECT_TRUE(ThreadEnded());
    EXPECT_EQ(EndOfClient(), Case.End);
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

TEST_F(ClientScripted, SurvivesRandomGarbage) {
  std::mt19937 Random(20261215);
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    SetUp();
    Open();
    std::vector<uint8_t> Garbage(4096);
    for (auto& Byte : Garbage) Byte = static_cast<uint8_t>(Random());
    Broker.Send(Garbage);
    Broker.CloseClient();
    ASSERT_TRUE(ThreadEnded());
    while (Client->NextMessage() || Client->NextAck()) {
    }
  }
}

TEST_F(ClientScripted, DestroyIsSafeInEveryState) {
  Start();  // starting: no CONNACK yet
  Client.reset();
  EXPECT_TRUE(Broker.PeerClosed()) << "the connection is closed when the client is gone";

  SetUp();
  Open();
  Broker.Send(Hex("30 03 00 01 74 D0 00"));  // left queued
  ServeUntil([] { return false; }, 100ms);
  Client.reset();
  EXPECT_TRUE(Broker.PeerClosed());

  SetUp();
  Open();
  Client->AbortConnection();  // stopped
  Client.reset();
  EXPECT_TRUE(Broker.PeerClosed());
}

TEST_F(ClientScripted, OwnerCallbacksTakeNotificationsInsteadOfTheQueues) {
  std::mutex Lock;
  std::vector<std::string> Seen;
  Client->OnConnAck = [&](TObject* Sender, int32_t ReturnCode) {
    std::lock_guard Guard(Lock);
    Seen.push_back((Sender == Client.get() ? "client " : "other ") + std::to_string(ReturnCode));
  };
  Client->OnPublish = [&](TObject*, const std::string& topic, const std::string& payload, bool) {
    std::lock_guard Guard(Lock);
    Seen.push_back(topic + "=" + payload);
  };
  Start();
  ASSERT_TRUE(Broker.Send(Hex("20 02 00 00 30 04 00 01 74 70 D0 00")));
  EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::PINGRESP, 0, 0, 0));
  EXPECT_TRUE(Client->Connected());
  EXPECT_EQ(Client->NextMessage(), nullptr);
  std::lock_guard Guard(Lock);
  EXPECT_EQ(Seen, (std::vector<std::string>{"client 0", "t=p"}));
}

TEST_F(ClientScripted, ASendIntoAFullSocketGivesUpWithinItsBound) {
  Open();
  // The broker reads nothing, so the socket fills; every publish must still return.
  const std::string Payload(64UL * 1024, 'x');
  bool Refused = false;
  for (int i = 0; i < 2000 && !Refused; ++i) {
    const auto Began = std::chrono::steady_clock::now();
    Refused = !Client->Publish("t", Payload);
    EXPECT_LT(std::chrono::steady_clock::now() - Began, 5s) << "a send blocked its caller";
  }
  EXPECT_TRUE(Refused);
}

// The publication is taken, and its write stalls behind the program's back: the connection ends
// then, and the program learns it from the end and from every send refused after it.
TEST_F(ClientScripted, AWriteThatStallsEndsTheConnection) {
  Open();
  // The broker reads nothing, and this is more than the socket has room for (a few MiB here,
  // about 10 MiB at most on Linux).
  const std::string Payload(16 << 20, 'x');
  EXPECT_TRUE(Client->Publish("big", Payload));
  ASSERT_TRUE(ThreadEnded()) << "the receive thread goes on after a broken stream";
  EXPECT_EQ(EndOfClient(), "a write stalled");
  EXPECT_FALSE(Client->Connected());
  EXPECT_FALSE(Client->Publish("later", "p"));

  // The broker, reading at last, finds the start of the big packet and then the end of the stream.
  const auto Header = Hex("30 85 80 80 08 00 03 62 69 67");  // remaining length 2 + 3 + 16 MiB
  const auto Received = Broker.Read(Header.size() + Payload.size(), 10s);
  ASSERT_GT(Received.size(), Header.size());
  ASSERT_LT(Received.size(), Header.size() + Payload.size());
  EXPECT_TRUE(std::equal(Header.begin(), Header.end(), Received.begin()));
  EXPECT_EQ(std::count(Received.begin() + static_cast<std::ptrdiff_t>(Header.size()),
                       Received.end(), 'x'),
            static_cast<std::ptrdiff_t>(Received.size() - Header.size()))
      << "bytes of another packet after the fragment";
  EXPECT_TRUE(Broker.PeerClosed());
}

// A large publication once failed, and the session with it, as soon as the broker took more than
// a millisecond to make room: here the broker reads 64 KiB every 5 ms, and the socket stalls
// thousands of times on the way.
TEST_F(ClientScripted, APublicationLargerThanTheSocketCrossesABrokerThatDrainsSlowly) {
  Open();
  const std::string Payload(16 << 20, 'x');
  const auto Header = Hex("30 85 80 80 08 00 03 62 69 67");  // remaining length 2 + 3 + 16 MiB
  const size_t Total = Header.size() + Payload.size();
  size_t Received = 0;
  size_t InPlace = 0;
  std::thread SlowBroker([&] {
    while (Received < Total) {
      // The first bytes come once the packet is built, which a sanitizer makes slow.
      const auto Chunk = Broker.Read(std::min(size_t{64} * 1024, Total - Received), 60s);
      if (Chunk.empty()) return;
      for (size_t I = 0; I < Chunk.size(); ++I) {
        const bool InHeader = Received + I < Header.size();
        InPlace += InHeader ? Chunk[I] == Header[Received + I] : Chunk[I] == 'x';
      }
      Received += Chunk.size();
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(Client->Publish("big", Payload));
  SlowBroker.join();
  EXPECT_EQ(Received, Total);
  EXPECT_EQ(InPlace, Total) << "bytes out of place";
  EXPECT_TRUE(Client->Connected());
  EXPECT_TRUE(Client->Publish("after", "p"));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("30 08 00 05 61 66 74 65 72 70")));
}

// A connection that has ended takes no more packets, even before the main thread has served its
// end: a publication is refused, not kept for a connection that will never write it.
TEST_F(ClientScripted, ASendAfterTheEndIsRefusedBeforeTheEndIsServed) {
  Open();
  Broker.CloseClient();
  bool Refused = false;
  for (int I = 0; I < 5000 && !Refused; ++I) {
    Refused = !Client->Publish("t", "p");
    if (!Refused) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(Refused);
  EXPECT_TRUE(Client->Connected()) << "the end was served already: this tests nothing";
  ASSERT_TRUE(ThreadEnded());
  EXPECT_FALSE(Client->Publish("t", "p"));
}

// Disconnect writes every packet taken before it, in order, however many wait behind a broker that
// reads slowly; nothing follows DISCONNECT, and a send after it is refused.
TEST_F(ClientScripted, DisconnectWritesEverythingTakenBeforeItAndNothingAfter) {
  Open();
  // Four times what the socket and the writer's buffer hold together, in packets of 1 KiB.
  constexpr int Count = 16 * 1024;
  const std::string Payload(1000, 'x');
  const auto Topic = [](int I) { return "t/" + std::to_string(I); };
  std::vector<uint8_t> Expected;
  for (int I = 0; I < Count; ++I) {
    const auto Packet = MakePublishPacket(Topic(I), Payload, false);
    Expected.insert(Expected.end(), Packet.begin(), Packet.end());
  }
  const auto Disconnect = MakeDisconnectPacket();
  Expected.insert(Expected.end(), Disconnect.begin(), Disconnect.end());
  std::vector<uint8_t> Received;
  std::thread SlowBroker([&] {
    while (Received.size() < Expected.size()) {
      const size_t Left = Expected.size() - Received.size();
      const auto Chunk = Broker.Read(std::min(size_t{256} * 1024, Left), 30s);
      if (Chunk.empty()) return;
      Received.insert(Received.end(), Chunk.begin(), Chunk.end());
      std::this_thread::sleep_for(2ms);
    }
  });
  int Taken = 0;
  while (Taken < Count && Client->Publish(Topic(Taken), Payload)) ++Taken;
  EXPECT_EQ(Taken, Count);
  EXPECT_TRUE(Client->Disconnect());
  SlowBroker.join();
  EXPECT_TRUE(Received == Expected)
      << "received " << Received.size() << " of " << Expected.size() << " bytes, or not in order";
  EXPECT_FALSE(Client->Publish("after", "p"));
  EXPECT_TRUE(Broker.PeerClosed());
}

// Ends the test program when a call that must return hangs instead, so that a deadlock fails
// the test at once rather than at the test runner's time-out.
class TWatchdog {
 public:
  TWatchdog(std::chrono::seconds Limit, std::string What)
      : FThread([this, Limit, What = std::move(What)] {
          std::unique_lock Lock(FLock);
          if (!FCancelled.wait_for(Lock, Limit, [this] { return FDone; })) {
            std::fprintf(stderr, "hung for %lld s: %s\n", static_cast<long long>(Limit.count()),
                         What.c_str());
            std::_Exit(1);
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard Lock(FLock);
      FDone = true;
    }
    FCancelled.notify_all();
    FThread.join();
  }

 private:
  std::mutex FLock;
  std::condition_variable FCancelled;
  bool FDone = false;
  std::thread FThread;
};

// With pings on, the CONNECT announces the keep-alive chosen, and the client pings after half of it
// without a packet sent. Its own PINGRESP is not queued; the owner's is. A PINGREQ left
// unanswered for a keep-alive ends the connection.
TEST_F(ClientScripted, PingWhenIdleKeepsAQuietConnectionAliveAndEndsAnUnansweredOne) {
  Client->ClientId = "T";
  Client->KeepAlive = 2;
  Client->PingWhenIdle = true;
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  ASSERT_EQ(DescribePacket(Broker.ReadPacket()),
            DescribePacket(Hex("10 1C 00 06 4D 51 49 73 64 70 03 06 00 02 00 01 54 "
                               "00 03 6C 77 74 00 06 54 20 64 69 65 64")));
  ASSERT_TRUE(Broker.Send(ConnAckAccepted));
  ASSERT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::CONNACK, 0, 0, 0));

  ASSERT_TRUE(Client->SendPing());
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("C0 00")));
  ASSERT_TRUE(Broker.Send(Hex("D0 00")));
  EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::PINGRESP, 0, 0, 0));

  // A publication every 300 ms, each one echoed by the broker: a ping (due after 1 s without a
  // packet sent or received) never comes between.
  for (int I = 0; I < 6; ++I) {
    ASSERT_TRUE(Client->Publish("t", "p"));
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("30 04 00 01 74 70")));
    ASSERT_TRUE(Broker.Send(Hex("30 04 00 01 74 70")));
    ServeUntil([] { return false; }, 300ms);
  }
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("C0 00")));
  ASSERT_TRUE(Broker.Send(Hex("D0 00")));
  // The next ping goes out only once the answer to the last one was taken.
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("C0 00")));
  EXPECT_EQ(Client->NextAck(), nullptr) << "the client's own PINGRESP was queued";
  EXPECT_TRUE(Client->Connected());

  EXPECT_TRUE(ThreadEnded()) << "a ping left unanswered did not end the connection";
  EXPECT_EQ(EndOfClient(), "broker went silent");
  EXPECT_TRUE(Broker.PeerClosed());
  EXPECT_FALSE(Client->Connected());
}

// A broker whose kernel takes every byte but which itself sends nothing, while the client keeps
// publishing: the client pings because nothing came back, and ends the connection once nothing
// came for half a keep-alive after its ping. Pings once went only after a pause in sending, so
// such a connection never ended.
TEST_F(ClientScripted, APublishingClientEndsAConnectionWhoseBrokerSendsNothing) {
  Client->KeepAlive = 2;
  Client->PingWhenIdle = true;
  KeepAliveBytes = "00 02";
  Open();
  bool Pinged = false;
  // Ten seconds at most: the end is due two seconds after the CONNACK.
  for (int I = 0; I < 40 && Client->Publish("t", "p"); ++I) {
    for (auto Packet = Broker.ReadSome(0ms); Packet && !Packet->empty();
         Packet = Broker.ReadSome(0ms))
      Pinged = Pinged || std::find(Packet->begin(), Packet->end(), 0xC0) != Packet->end();
    ServeUntil([] { return false; }, 250ms);
  }
  EXPECT_TRUE(Pinged) << "no PINGREQ among the publications";
  EXPECT_TRUE(ThreadEnded()) << "still connected to a broker that sends nothing";
  EXPECT_EQ(EndOfClient(), "broker went silent");
}

TEST_F(ClientScripted, WithoutPingWhenIdleTheClientSendsNothingByItself) {
  Client->KeepAlive = 1;
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty());
  ASSERT_TRUE(Broker.Send(ConnAckAccepted));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket(2500ms)), DescribePacket(TBytes{}));
}

// The ways a client lets go of its receive thread, for the lifetime tests below.
struct TLetGo {
  const char* Name;
  std::function<void(std::unique_ptr<TMQTTClient>&)> Call;
  // The broker reads DISCONNECT first, as Disconnect writes one.
  bool WritesDisconnect;
};
const TLetGo LetGoWays[] = {
    {"AbortConnection", [](auto& Owned) { Owned->AbortConnection(); }, false},
    {"Disconnect", [](auto& Owned) { EXPECT_TRUE(Owned->Disconnect()); }, true},
    {"destruction", [](auto& Owned) { Owned.reset(); }, false},
};

// Letting go of the thread waits for a running callback, serving the main thread's calls
// meanwhile, since the callback may wait for one. With the broker closing at that moment, the
// thread ends inside that wait too: its end is one of the calls served. The race is widened on
// purpose (the callback waits until the broker has closed), and run many times: under
// AddressSanitizer a thread object touched after its end shows as a use after free.
TEST_F(ClientScripted, ACallbackWaitingForTheMainThreadWhileTheBrokerClosesIsWaitedFor) {
  constexpr int Rounds = 100;
  for (const auto& Way : LetGoWays) {
    for (int Round = 0; Round < Rounds; ++Round) {
      SCOPED_TRACE(std::string(Way.Name) + ", round " + std::to_string(Round));
      SetUp();
      std::atomic<bool> Entered{false};
      std::atomic<bool> Returned{false};
      std::thread::id RanOn;
      Client->OnPublish = [&](TObject*, const std::string&, const std::string&, bool) {
        Entered = true;
        MainThread::Synchronize([&RanOn] { RanOn = std::this_thread::get_id(); });
        Returned = true;
      };
      Open();
      const auto End = Client->ReadThread()->EndSignal();
      ASSERT_TRUE(Broker.Send(Hex("30 03 00 01 74")));
      // Waits without serving the main thread, so that the callback is still waiting.
      for (int I = 0; I < 10000 && !Entered; ++I) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(Entered);
      TBytes Disconnect;
      std::thread Closer([&] {
        if (Way.WritesDisconnect) Disconnect = Broker.ReadPacket();
        Broker.CloseClient();
      });
      if (!Way.WritesDisconnect) Closer.join();
      Way.Call(Client);
      if (Closer.joinable()) Closer.join();
      EXPECT_TRUE(Returned) << "let go of the thread before its callback returned";
      EXPECT_EQ(RanOn, std::this_thread::get_id());
      if (Way.WritesDisconnect) {
        EXPECT_EQ(DescribePacket(Disconnect), DescribePacket(Hex("E0 00")));
      }
      ASSERT_TRUE(WaitForThreadEnd(End, 5000ms));
    }
  }
}

// A program whose client lives on the main thread reacts to a CONNACK by handing a call to the
// main thread, which may end the client. That call must not wait for the callback, which waits
// for the call.
TEST_F(ClientScripted, AConnAckCallbackMayHandTheEndOfTheClientToTheMainThread) {
  for (const auto& Way : LetGoWays) {
    SCOPED_TRACE(Way.Name);
    SetUp();
    std::atomic<bool> Handed{false};
    Client->OnConnAck = [&](TObject*, int32_t) {
      MainThread::Synchronize([&] { Way.Call(Client); });
      Handed = true;
    };
    Start();
    // Disconnect needs an accepted connection; the others answer a refused one.
    ASSERT_TRUE(Broker.Send(Hex(Way.WritesDisconnect ? "20 02 00 00" : "20 02 00 05")));
    {
      TWatchdog Watch(30s, std::string(Way.Name) + " handed over by a CONNACK callback");
      ASSERT_TRUE(ServeUntil([&] { return Handed.load(); }));
    }
    if (Way.WritesDisconnect) {
      EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 00")));
    }
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

// A listener whose accept queue is full: further connection attempts get no answer.
class TSilentAddress {
 public:
  TSilentAddress() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(FListen, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    listen(FListen, 0);
    socklen_t Size = sizeof Address;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&Address), &Size);
    Port = ntohs(Address.sin_port);
    for (int i = 0; i < 8 && !Hangs(Address); ++i) {
    }
  }
  ~TSilentAddress() {
    for (int Fd : FFillers) close(Fd);
    close(FListen);
  }
  bool Silent() const { return FSilent; }
  int Port = 0;

 private:
  bool Hangs(const sockaddr_in& Address) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    FFillers.push_back(Fd);
    // A non-blocking attempt: whether it is answered is what the poll below finds out.
    (void)connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    pollfd Entry{Fd, POLLOUT, 0};
    FSilent = poll(&Entry, 1, 300) == 0;
    return FSilent;
  }
  int FListen = -1;
  std::vector<int> FFillers;
  bool FSilent = false;
};

TEST(ClientStart, TerminateEndsAThreadWhoseConnectionAttemptHangs) {
  TSilentAddress Silent;
  if (!Silent.Silent()) GTEST_SKIP() << "this kernel answers every connection attempt";
  TMQTTClient Client("127.0.0.1", Silent.Port);
  Client.Connect();
  ServeUntil([] { return false; }, 1500ms);  // well into the wait for the connection
  const auto End = Client.ReadThread()->EndSignal();
  Client.AbortConnection();
  EXPECT_TRUE(WaitForThreadEnd(End, 5000ms));
}

TEST(ClientStart, TheEndIsReadBeforeAnyConnectAndAfterAnAbort) {
  TSilentAddress Silent;
  TMQTTClient Client("127.0.0.1", Silent.Port);
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::NONE);
  Client.Connect();
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::NONE);
  Client.AbortConnection();
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::STOPPED);
}

TEST(ClientStart, AnAddressThatNeverAnswersEndsTheAttemptAtTheConnectLimit) {
  TSilentAddress Silent;
  if (!Silent.Silent()) GTEST_SKIP() << "this kernel answers every connection attempt";
  TMQTTClient Client("127.0.0.1", Silent.Port);
  Client.Options.ConnectLimit = 1500ms;
  const auto Began = std::chrono::steady_clock::now();
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, 5000ms));
  const auto Took = std::chrono::steady_clock::now() - Began;
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::TIMED_OUT);
  EXPECT_GE(Took, 1500ms);
  EXPECT_LT(Took, 3000ms);
}

// The connect limit bounds every wait of an attempt, whichever step stalls: the TCP connect
// (SYNs never answered), the TLS handshake (a listener that never answers the ClientHello), the
// CONNACK. An attempt once checked the limit only between writes of CONNECT, each of which waited
// for the connection for a second and more, and a 300 ms limit ended after 1.1 s.
TEST(ConnectLimit, EveryWaitOfTheAttemptEndsAtTheLimit) {
  enum TStall { SYN_UNANSWERED, HANDSHAKE_UNANSWERED, CONNECT_UNANSWERED };
  const struct {
    const char* Name;
    TStall Stall;
  } Cases[] = {{"SYNs unanswered", SYN_UNANSWERED},
               {"TLS handshake unanswered", HANDSHAKE_UNANSWERED},
               {"CONNECT unanswered", CONNECT_UNANSWERED}};
  constexpr auto Limit = 300ms;
  // A late end that the code causes comes every time; a thread the machine left waiting comes
  // now and then. So each case has three tries, and the quickest end counts.
  constexpr int Tries = 3;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Quickest = std::chrono::steady_clock::duration::max();
    for (int Try = 0; Try < Tries && Quickest > 800ms; ++Try) {
      std::optional<TSilentAddress> Silent;
      std::optional<TScriptedBroker> Broker;
      if (Case.Stall == SYN_UNANSWERED) {
        Silent.emplace();
        if (!Silent->Silent()) {
          std::printf("skipped: this kernel answers every connection attempt\n");
          break;
        }
      } else {
        Broker.emplace();
      }
      TMQTTOptions Options = LoopbackOptions(Silent ? Silent->Port : Broker->Port());
      Options.TLS.Enabled = Case.Stall == HANDSHAKE_UNANSWERED;
      Options.ConnectLimit = Limit;
      TMQTTClient Client(Options);
      const auto Began = std::chrono::steady_clock::now();
      Client.Connect();
      if (Broker) {
        ASSERT_TRUE(Broker->Accept());
      }
      ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, 5000ms));
      const auto Took = std::chrono::steady_clock::now() - Began;
      EXPECT_EQ(EndText(Client.End(), Options.Protocol), "timed out");
      EXPECT_GE(Took, Limit);
      Quickest = std::min(Quickest, Took);
    }
    if (Quickest == std::chrono::steady_clock::duration::max()) continue;
    EXPECT_LE(Quickest, 800ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(Quickest).count() << " ms";
  }
}

// Failures that end an attempt at once: the thread once retried an unresolvable name for ever.
TEST(ClientStart, AFailedAttemptEndsTheThreadAtOnceWithItsReason) {
  int Port = 0;
  {
    TScriptedBroker Gone;
    Port = Gone.Port();
  }
  const struct {
    const char* Name;
    std::string Host;
    const char* End;
  } Cases[] = {
      // An empty name, or one with a space, fails in the resolver itself, without asking a name
      // server.
      {"empty name", "", "no such host"},
      {"not a name", "no such host", "no such host"},
      {"nothing listens", "127.0.0.1", "connection refused"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TMQTTClient Client(Case.Host, Port);
    const auto Began = std::chrono::steady_clock::now();
    Client.Connect();
    EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, 5000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - Began, 500ms);
    EXPECT_EQ(Client.ReadThread(), nullptr);
    EXPECT_EQ(EndText(Client.End(), Client.Options.Protocol), Case.End);
  }
}

// Connect used to try only the first address of the broker's name. Here the name gives ::1 and
// 127.0.0.1 (in the resolver's order): nothing listens at the port of the first (as on a Debian
// desktop's localhost, ::1 first, against a broker listening on IPv4 only), and at the second
// the broker listens or refuses; or 127.0.0.1 never answers.
TEST(ClientStart, EveryAddressOfTheBrokerNameIsTriedInTurn) {
  TPrivateHosts Hosts("::1 tarvisk-broker\n127.0.0.1 tarvisk-broker\n");
  if (!Hosts.Available()) GTEST_SKIP() << Hosts.Why();
  const auto Addresses = TPrivateHosts::Resolve("tarvisk-broker");
  ASSERT_EQ(Addresses.size(), 2u);
  {
    SCOPED_TRACE("a broker at the second address");
    TScriptedBroker Broker(Addresses[1]);
    TMQTTClient Client("tarvisk-broker", Broker.Port());
    Client.ClientId = "T";
    Client.Connect();
    ASSERT_TRUE(Broker.Accept());
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
              DescribePacket(Hex("10 1C 00 06 4D 51 49 73 64 70 03 06 00 28 00 01 54 "
                                 "00 03 6C 77 74 00 06 54 20 64 69 65 64")));
    ASSERT_TRUE(Broker.Send(ConnAckAccepted));
    EXPECT_TRUE(ServeUntil([&] { return Client.Connected(); }));
    EXPECT_TRUE(Client.Disconnect());
  }
  {
    SCOPED_TRACE("every address refuses");
    int Port = 0;
    {
      TScriptedBroker Gone;
      Port = Gone.Port();
    }
    TMQTTClient Client("tarvisk-broker", Port);
    Client.Connect();
    EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }))
        << "the thread ends after the last address";
  }
  TSilentAddress Silent;
  if (!Silent.Silent()) GTEST_SKIP() << "this kernel answers every connection attempt";
  SCOPED_TRACE("127.0.0.1 never answers");
  TMQTTClient Client("tarvisk-broker", Silent.Port);
  Client.Connect();
  ServeUntil([] { return false; }, 1500ms);  // both addresses tried
  EXPECT_TRUE(Client.ReaderRunning());
  const auto End = Client.ReadThread()->EndSignal();
  Client.AbortConnection();
  EXPECT_TRUE(WaitForThreadEnd(End, 5000ms));
}

// The thread's socket is gone by the time its end is reported; a write then is refused.
TEST(ReadThread, WriteAfterItsSocketIsFreedIsRefused) {
  TScriptedBroker Broker;
  const auto Thread = std::make_shared<TMQTTReadThread>(LoopbackOptions(Broker.Port()));
  bool Ended = false;
  bool Written = true;
  Thread->OnTerminate = [&](TObject*) {
    Ended = true;
    Written = Thread->WriteToSocket(MakePingReqPacket());
  };
  Thread->Start();
  ASSERT_TRUE(Broker.Accept());
  Broker.ReadPacket();
  Broker.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return Ended; }));
  EXPECT_FALSE(Written);
}

// Counts the wake hook's calls while it is installed.
class TWakeCount {
 public:
  TWakeCount() {
    MainThread::SetWakeHook([Count = FCount] { ++*Count; });
  }
  ~TWakeCount() { MainThread::SetWakeHook(nullptr); }
  TWakeCount(const TWakeCount&) = delete;
  TWakeCount& operator=(const TWakeCount&) = delete;
  int operator()() const { return *FCount; }
  // Waits, without serving, until Count wakes have come.
  bool Reaches(int Count) const {
    for (int I = 0; I < 10000 && *FCount < Count; ++I) std::this_thread::sleep_for(1ms);
    return *FCount >= Count;
  }

 private:
  std::shared_ptr<std::atomic<int>> FCount = std::make_shared<std::atomic<int>>(0);
};

// Another thread hands the end of the client to the main thread while the client's callback
// hands over a call of its own: both run in one CheckSynchronize batch, the end first, as in an
// event loop that serves the queue when woken. The end waits for the callback, which waits for
// the call after it in the batch: that call must still be served.
TEST_F(ClientScripted, AnEndAheadOfItsCallbacksCallInOneBatchNeverHangs) {
  for (const auto& Way : LetGoWays) {
    SCOPED_TRACE(Way.Name);
    SetUp();
    std::atomic<bool> Returned{false};
    Client->OnPublish = [&](TObject*, const std::string&, const std::string&, bool) {
      MainThread::Synchronize([] {});
      Returned = true;
    };
    Open();
    const TWakeCount Wakes;
    std::thread Ender([&] { MainThread::Synchronize([&] { Way.Call(Client); }); });
    ASSERT_TRUE(Wakes.Reaches(1));
    ASSERT_TRUE(Broker.Send(Hex("30 03 00 01 74")));
    ASSERT_TRUE(Wakes.Reaches(2));
    {
      TWatchdog Watch(30s, std::string(Way.Name) + " ahead of its callback's call in a batch");
      EXPECT_TRUE(MainThread::CheckSynchronize());
    }
    Ender.join();
    EXPECT_TRUE(Returned);
    if (Way.WritesDisconnect) {
      EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 00")));
    }
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

// A wake hook may take a lock that the main thread holds while it ends the client (an event
// loop's own mutex): the library calls the hook with none of its locks held, so ending the client
// never waits for the hook.
TEST_F(ClientScripted, AWakeHookTakingALockTheMainThreadHoldsNeverBlocksTheEnd) {
  for (const auto& Way : LetGoWays) {
    SCOPED_TRACE(Way.Name);
    SetUp();
    Open();
    std::mutex LoopLock;
    std::atomic<bool> Entered{false};
    MainThread::SetWakeHook([&] {
      Entered = true;
      const std::lock_guard Guard(LoopLock);
    });
    const auto End = Client->ReadThread()->EndSignal();
    {
      std::unique_lock Held(LoopLock);
      // A publication into the empty queue wakes the main thread: the hook now waits for the lock.
      ASSERT_TRUE(Broker.Send(Hex("30 03 00 01 74")));
      for (int I = 0; I < 10000 && !Entered; ++I) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(Entered);
      TWatchdog Watch(30s, std::string(Way.Name) + " while holding the wake hook's lock");
      Way.Call(Client);
    }
    ASSERT_TRUE(WaitForThreadEnd(End, 5000ms));
    MainThread::SetWakeHook(nullptr);
    if (Way.WritesDisconnect) {
      EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 00")));
    }
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

// With a keep-alive of 1 s the ping is due after 500 ms: it was computed in whole seconds, as
// 0 s, and the client pinged at every step.
TEST_F(ClientScripted, AKeepAliveOfOneSecondPingsEveryHalfSecondNotAtEveryStep) {
  Client->KeepAlive = 1;
  Client->PingWhenIdle = true;
  KeepAliveBytes = "00 01";
  Open();
  int Pings = 0;
  const auto Until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < Until) {
    const auto Packet = Broker.ReadPacket(100ms);
    if (Packet.empty()) continue;
    EXPECT_EQ(DescribePacket(Packet), DescribePacket(Hex("C0 00")));
    ++Pings;
    ASSERT_TRUE(Broker.Send(Hex("D0 00")));
  }
  // Four in 2 s, one more for a ping that the wait's rounding moved.
  EXPECT_GE(Pings, 2);
  EXPECT_LE(Pings, 5);
}

// A broker that stops inside a packet and then answers nothing: a client that pings by itself
// ends the connection a keep-alive after its unanswered PINGREQ, wherever the packet stopped. It
// stayed connected for good when the packet stopped in its fixed header or length.
TEST_F(ClientScripted, APingingClientEndsAConnectionWhoseBrokerStopsInsideAPacket) {
  const struct {
    const char* Where;
    const char* Bytes;
  } Cases[] = {{"after the first byte", "30"},
               {"inside the length", "30 85"},
               {"inside the data", "30 05 00 01"}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Where);
    SetUp();
    Client->KeepAlive = 1;
    Client->PingWhenIdle = true;
    KeepAliveBytes = "00 01";
    Open();
    ASSERT_TRUE(Broker.Send(Hex(Case.Bytes)));
    EXPECT_TRUE(ThreadEnded(10000ms)) << "still connected to a broker that answers nothing";
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

// Nothing follows DISCONNECT on the wire: a PINGREQ that the receive thread had decided on waited
// for the socket and went out after it.
TEST(ReadThread, NothingIsWrittenAfterDisconnect) {
  TScriptedBroker Broker;
  const auto Thread = std::make_shared<TMQTTReadThread>(LoopbackOptions(Broker.Port()));
  std::atomic<bool> Accepted{false};
  Thread->OnConnAck = [&](TObject*, const TConnAckFields&) { Accepted = true; };
  Thread->Start();
  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty());
  // The thread takes packets from others once CONNECT has gone, which the broker may read a moment
  // before: the CONNACK's arrival comes after it.
  ASSERT_TRUE(Broker.Send(Hex("20 02 00 00")));
  for (int I = 0; I < 5000 && !Accepted; ++I) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(Accepted);
  EXPECT_TRUE(Thread->WriteToSocket(MakeDisconnectPacket()));
  EXPECT_FALSE(Thread->WriteToSocket(MakePingReqPacket()));
  EXPECT_FALSE(Thread->WriteToSocket(MakePublishPacket("t", "p", false)));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("E0 00")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket(300ms)), DescribePacket(TBytes{}));
  const auto End = Thread->EndSignal();
  Thread->OnTerminate = nullptr;
  Thread->Stop();
  EXPECT_TRUE(WaitForThreadEnd(End, 5000ms));
}

// Callbacks that take every notification wake the main thread for none of them: every owner
// callback used to end with a wake, even with nothing waiting.
TEST_F(ClientScripted, OwnerCallbacksWakeNobodyPerPublication) {
  std::atomic<int> Taken{0};
  Client->OnPublish = [&](TObject*, const std::string&, const std::string&, bool) { ++Taken; };
  Open();
  const TWakeCount Wakes;
  TBytes Stream;
  for (int I = 0; I < 100; ++I) {
    const auto Packet = Hex("30 03 00 01 74");
    Stream.insert(Stream.end(), Packet.begin(), Packet.end());
  }
  ASSERT_TRUE(Broker.Send(Stream));
  for (int I = 0; I < 10000 && Taken < 100; ++I) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Taken, 100);
  EXPECT_EQ(Wakes(), 0);
}

// After Disconnect or AbortConnection the destructor returned at once, while the thread still
// held the connection for up to a receive time-out. It waits for the thread, which the stop has
// woken, so that the connection is closed when it returns.
TEST_F(ClientScripted, TheDestructorAfterAStopReturnsOnceTheThreadHasEnded) {
  for (const auto& Way : LetGoWays) {
    if (!Way.WritesDisconnect && std::string(Way.Name) == "destruction") continue;
    SCOPED_TRACE(Way.Name);
    SetUp();
    Open();
    Way.Call(Client);
    Client.reset();
    // Loopback delivers the close at once: a short look, not a wait for a thread still going.
    EXPECT_TRUE(Broker.PeerClosed(50ms)) << "the destructor returned before the connection closed";
  }
}

}  // namespace

namespace {

// Delivery at QoS 1 and 2 against a broker that follows a script of its own, one script a row.
TEST_F(ClientScripted, DeliveryAtQoS1And2HoldsAgainstEachBrokerScript) {
  const auto Reads = [&](const char* Bytes) {
    return DescribePacket(Broker.ReadPacket()) == DescribePacket(Hex(Bytes));
  };
  const struct {
    const char* Name;
    std::function<void()> Script;
  } Cases[] = {
      {"a QoS 2 publication resent with DUP before its PUBREL is handed over once",
       [&] {
         Open();
         ASSERT_TRUE(Broker.Send(Hex("34 08 00 01 74 00 05 61 62 63")));
         EXPECT_TRUE(Reads("50 02 00 05"));
         ASSERT_TRUE(Broker.Send(Hex("3C 08 00 01 74 00 05 61 62 63")));
         EXPECT_TRUE(Reads("50 02 00 05")) << "the resend is answered again";
         ASSERT_TRUE(Broker.Send(Hex("62 02 00 05")));
         EXPECT_TRUE(Reads("70 02 00 05"));
         // After its PUBREL the identifier belongs to a new publication.
         ASSERT_TRUE(Broker.Send(Hex("34 08 00 01 74 00 05 78 79 7A")));
         EXPECT_TRUE(Reads("50 02 00 05"));
         const auto First = NextMessage();
         EXPECT_EQ(First->Payload, "abc");
         EXPECT_EQ(First->QoS, 2);
         EXPECT_FALSE(First->Dup);
         EXPECT_EQ(NextMessage()->Payload, "xyz");
         EXPECT_EQ(Client->NextMessage(), nullptr) << "the resend was handed over";
       }},
      {"a QoS 2 publication without DUP under an identifier awaiting PUBREL is a new message",
       [&] {
         // A broker that lost its session begins its identifiers again.
         Open();
         ASSERT_TRUE(Broker.Send(Hex("34 08 00 01 74 00 05 61 62 63")));
         EXPECT_TRUE(Reads("50 02 00 05"));
         ASSERT_TRUE(Broker.Send(Hex("34 08 00 01 74 00 05 78 79 7A")));
         EXPECT_TRUE(Reads("50 02 00 05"));
         EXPECT_EQ(NextMessage()->Payload, "abc");
         EXPECT_EQ(NextMessage()->Payload, "xyz");
       }},
      {"a PUBREC for an identifier the session does not hold gets its PUBREL",
       [&] {
         Open();
         ASSERT_TRUE(Broker.Send(Hex("50 02 00 2A")));
         EXPECT_TRUE(Reads("62 02 00 2A"));
         EXPECT_EQ(Client->NextAck(), nullptr);
       }},
      {"a PUBREL for an identifier never received is completed, and nothing handed over",
       [&] {
         Open();
         ASSERT_TRUE(Broker.Send(Hex("62 02 00 63")));
         EXPECT_TRUE(Reads("70 02 00 63"));
         EXPECT_EQ(Client->NextMessage(), nullptr);
       }},
      {"a refused subscription reaches the program as 0x80",
       [&] {
         Open();
         EXPECT_EQ(Client->Subscribe("a", 1), 1);
         EXPECT_TRUE(Reads("82 06 00 01 00 01 61 01"));
         ASSERT_TRUE(Broker.Send(Hex("90 03 00 01 80")));
         EXPECT_EQ(Describe(*NextAck()), Ack(TMQTTMessageType::SUBACK, 1, 0, SubscriptionRefused));
       }},
      {"a QoS 2 publication completes after PUBREC, PUBREL and PUBCOMP",
       [&] {
         Open();
         const uint64_t Token = Client->Publish("t", "a", false, 2);
         ASSERT_NE(Token, 0u);
         EXPECT_TRUE(Reads("34 06 00 01 74 00 01 61"));
         ASSERT_TRUE(Broker.Send(Hex("50 02 00 01")));
         EXPECT_TRUE(Reads("62 02 00 01"));
         EXPECT_EQ(Client->Unacknowledged(), 1u);
         ASSERT_TRUE(Broker.Send(Hex("70 02 00 01")));
         const auto Done = NextAck();
         EXPECT_EQ(Describe(*Done), Ack(TMQTTMessageType::PUBCOMP, 1, 0, 2));
         EXPECT_EQ(Done->Token, Token);
         EXPECT_EQ(Client->Unacknowledged(), 0u);
       }},
      {"a broker that never acknowledges holds the client to its window and queue, and the end "
       "reports each publication as not delivered",
       [&] {
         Client->Options.InFlightWindow = 2;
         Client->Options.QueueLimit = 2;
         Open();
         std::vector<uint64_t> Tokens;
         for (const char* Payload : {"a", "b", "c", "d"})
           Tokens.push_back(Client->Publish("t", Payload, false, 1));
         EXPECT_EQ(Tokens, (std::vector<uint64_t>{1, 2, 3, 4}));
         EXPECT_EQ(Client->Publish("t", "e", false, 1), 0u) << "refused at once";
         EXPECT_TRUE(Reads("32 06 00 01 74 00 01 61"));
         EXPECT_TRUE(Reads("32 06 00 01 74 00 02 62"));
         EXPECT_TRUE(Broker.ReadSome(300ms).value_or(Hex("00")).empty())
             << "nothing past the window";
         EXPECT_EQ(Client->Unacknowledged(), 4u);
         Broker.CloseClient();
         ASSERT_TRUE(ThreadEnded());
         for (const uint64_t Token : Tokens) {
           const auto Lost = NextAck();
           EXPECT_EQ(Lost->MessageType, TMQTTMessageType::PUBACK);
           EXPECT_EQ(Lost->ReturnCode, NotDelivered);
           EXPECT_EQ(Lost->Token, Token);
         }
         EXPECT_EQ(Client->Unacknowledged(), 0u);
       }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Case.Script();
  }
}

// With clean session off the client keeps what is unacknowledged across its connections, and
// sends it again as the broker's CONNACK says: with DUP when the broker kept the session;
// otherwise the subscription first, then the publication as a new one.
TEST_F(ClientScripted, AKeptSessionResendsWhatWasUnacknowledgedOnTheNextConnection) {
  // "MQTT" level 4, no flag at all: no will, no clean session.
  const auto Connect = Hex("10 13 00 04 4D 51 54 54 04 00 00 28 00 07 54 61 72 76 69 73 6B");
  for (const bool SessionPresent : {true, false}) {
    SCOPED_TRACE(SessionPresent ? "session present" : "no session");
    SetUp();
    Client->Options.CleanSession = false;
    Client->Options.Protocol = TMQTTProtocol::MQTT311;
    Client->Options.WillChoice = TWillChoice::NO_WILL;
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Connect));
    ASSERT_TRUE(Broker.Send(ConnAckAccepted));
    ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
    EXPECT_EQ(Client->NextLinkNotice(), nullptr) << "a first connection has no session to lose";
    EXPECT_EQ(Client->Subscribe("a", 1), 1);
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("82 06 00 01 00 01 61 01")));
    const uint64_t Token = Client->Publish("t", "x", false, 1);
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("32 06 00 01 74 00 02 78")));
    Broker.CloseClient();
    ASSERT_TRUE(ThreadEnded());
    EXPECT_EQ(Client->NextAck(), nullptr) << "a kept session reports nothing as lost";
    EXPECT_EQ(Client->Unacknowledged(), 1u);

    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Connect));
    ASSERT_TRUE(Broker.Send(Hex(SessionPresent ? "20 02 01 00" : "20 02 00 00")));
    const auto ConnAck = NextAck();
    ASSERT_EQ(ConnAck->MessageType, TMQTTMessageType::CONNACK);
    EXPECT_EQ(ConnAck->SessionPresent, SessionPresent);
    // The program learns that the broker forgot what it kept: once, on this connection only.
    const auto Notice = Client->NextLinkNotice();
    if (SessionPresent) {
      EXPECT_EQ(Notice, nullptr);
    } else {
      ASSERT_NE(Notice, nullptr);
      EXPECT_EQ(Notice->Change, TMQTTLinkChange::SESSION_LOST);
      EXPECT_EQ(Client->NextLinkNotice(), nullptr);
    }
    if (!SessionPresent) {
      EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
                DescribePacket(Hex("82 06 00 03 00 01 61 01")));
    }
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
              DescribePacket(
                  Hex(SessionPresent ? "3A 06 00 01 74 00 02 78" : "32 06 00 01 74 00 02 78")));
    ASSERT_TRUE(Broker.Send(Hex("40 02 00 02")));
    const auto Done = NextAck();
    EXPECT_EQ(Describe(*Done), Ack(TMQTTMessageType::PUBACK, 2, 0, 1));
    EXPECT_EQ(Done->Token, Token);
  }
}

// ---- Reconnect ----

// The client with reconnect on and pauses short enough for a test.
void Reconnecting(TMQTTClient& Client, std::chrono::milliseconds First = 50ms) {
  Client.Options.Reconnect = true;
  Client.Options.ReconnectFirstDelay = First;
  Client.Options.ReconnectMaxDelay = First;
}

std::unique_ptr<TMQTTLinkNotice> NextNotice(TMQTTClient& Client) {
  std::unique_ptr<TMQTTLinkNotice> Taken;
  ServeUntil([&] { return (Taken = Client.NextLinkNotice()) != nullptr; }, 5000ms);
  if (!Taken) ADD_FAILURE() << "no link notice arrived";
  return Taken ? std::move(Taken)
               : std::make_unique<TMQTTLinkNotice>(TMQTTLinkChange::GAVE_UP, TMQTTEnd{}, 0ms);
}

// One end of each kind the broker can cause: those worth retrying are followed by a new
// connection, the others by one notice and no attempt more.
TEST_F(ClientScripted, ReconnectRetriesWhatMayPassAndGivesUpOnTheRest) {
  struct TCase {
    const char* Name;
    bool Accepted;       // the broker accepts the connection before it ends
    std::string Ending;  // what the broker sends to end it (empty: it closes)
    TMQTTEndReason Reason;
    int32_t Code;
    bool Retried;
  };
  const TCase Cases[] = {
      {"broker closes", true, "", TMQTTEndReason::BROKER_CLOSED, 0, true},
      {"server unavailable", false, "20 02 00 03", TMQTTEndReason::BROKER_REFUSED, 3, true},
      {"bad password", false, "20 02 00 04", TMQTTEndReason::BROKER_REFUSED, 4, false},
      {"not authorised", false, "20 02 00 05", TMQTTEndReason::BROKER_REFUSED, 5, false},
      {"protocol error", true, "30 FF FF FF FF 7F", TMQTTEndReason::PROTOCOL_ERROR, 0, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    Reconnecting(*Client);
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_FALSE(Broker.ReadPacket().empty());
    EXPECT_EQ(Client->LinkState(), TMQTTLinkState::TRYING);
    if (Case.Accepted) {
      ASSERT_TRUE(Broker.Send(ConnAckAccepted));
      ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
      EXPECT_EQ(Client->LinkState(), TMQTTLinkState::CONNECTED);
    }
    if (Case.Ending.empty()) {
      Broker.CloseClient();
    } else {
      ASSERT_TRUE(Broker.Send(Hex(Case.Ending)));
    }
    const auto Notice = NextNotice(*Client);
    EXPECT_EQ(Notice->End.Reason, Case.Reason);
    EXPECT_EQ(Notice->End.Code, Case.Code);
    if (!Case.Retried) {
      EXPECT_EQ(Notice->Change, TMQTTLinkChange::GAVE_UP);
      EXPECT_EQ(Client->LinkState(), TMQTTLinkState::GAVE_UP);
      EXPECT_FALSE(Client->ReaderRunning());
      EXPECT_EQ(Client->End().Reason, Case.Reason) << "End holds the reason given up on";
      // Ten times the pause: an attempt would have come long before.
      EXPECT_FALSE(Broker.Accept(500ms)) << "no second attempt";
      continue;
    }
    EXPECT_EQ(Notice->Change,
              Case.Accepted ? TMQTTLinkChange::LOST : TMQTTLinkChange::ATTEMPT_FAILED);
    EXPECT_GE(Notice->RetryIn, 37ms);
    EXPECT_LE(Notice->RetryIn, 63ms);
    EXPECT_EQ(Client->LinkState(), TMQTTLinkState::TRYING);
    ASSERT_TRUE(Broker.Accept()) << "a new attempt";
    ASSERT_FALSE(Broker.ReadPacket().empty());
    // Session present: RESTORED says so, as the CONNACK does.
    ASSERT_TRUE(Broker.Send(Hex("20 02 01 00")));
    const auto Restored = NextNotice(*Client);
    EXPECT_EQ(Restored->Change, TMQTTLinkChange::RESTORED);
    EXPECT_TRUE(Restored->SessionPresent);
    EXPECT_EQ(Client->LinkState(), TMQTTLinkState::CONNECTED);
  }
}

// A connection the broker accepted and then answered on starts the pauses afresh; one it accepted
// and dropped without a word doubles them, as a failed attempt does.
TEST_F(ClientScripted, AConnectionThatWorkedDoesNotInheritTheLongerPause) {
  Reconnecting(*Client, 40ms);
  Client->Options.ReconnectMaxDelay = 640ms;
  Client->Connect();
  const struct {
    const char* Answer;  // after the CONNACK, before the broker closes
    int Nominal;         // the pause that follows
  } Steps[] = {{"", 40}, {"", 80}, {"", 160}, {"D0 00", 40}, {"", 80}};
  for (const auto& Step : Steps) {
    SCOPED_TRACE(Step.Nominal);
    ASSERT_TRUE(Broker.Accept());
    ASSERT_FALSE(Broker.ReadPacket().empty());
    ASSERT_TRUE(Broker.Send(ConnAckAccepted));
    ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
    if (*Step.Answer != '\0') {
      ASSERT_TRUE(Broker.Send(Hex(Step.Answer)));
      ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::PINGRESP);
    }
    Broker.CloseClient();
    std::unique_ptr<TMQTTLinkNotice> Notice;
    do Notice = NextNotice(*Client);
    while (Notice->Change == TMQTTLinkChange::RESTORED);
    EXPECT_EQ(Notice->Change, TMQTTLinkChange::LOST);
    EXPECT_GE(Notice->RetryIn.count(), Step.Nominal * 3 / 4);
    EXPECT_LE(Notice->RetryIn.count(), Step.Nominal * 5 / 4);
  }
  Client->AbortConnection();
}

// ReconnectNow cuts a long pause short; it does nothing for a client that is connected.
TEST_F(ClientScripted, ReconnectNowEndsThePauseWithAnAttemptAtOnce) {
  Reconnecting(*Client, 60s);
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty());
  ASSERT_TRUE(Broker.Send(ConnAckAccepted));
  ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
  EXPECT_FALSE(Client->ReconnectNow()) << "connected";
  Broker.CloseClient();
  const auto Lost = NextNotice(*Client);
  EXPECT_EQ(Lost->Change, TMQTTLinkChange::LOST);
  EXPECT_GE(Lost->RetryIn, 45s);
  EXPECT_TRUE(Client->ReconnectNow());
  EXPECT_TRUE(Broker.Accept()) << "no attempt within 5 s of a 45 s pause cut short";
  Client->AbortConnection();
  EXPECT_FALSE(Client->ReconnectNow()) << "stopped";
}

// A broker that answers pings but acknowledges no publication: the connection ends once the bound
// has passed without an acknowledgement, and the reconnect sends the publication again on a new
// connection, with DUP. A stop then says what the kept session still holds.
TEST_F(ClientScripted, ABrokerThatAcknowledgesNothingEndsTheConnectionAtTheBound) {
  Reconnecting(*Client, 50ms);
  Client->Options.Protocol = TMQTTProtocol::MQTT311;
  Client->Options.CleanSession = false;
  Client->Options.AcknowledgeLimit = 1s;
  Client->Connect();
  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty());
  ASSERT_TRUE(Broker.Send(ConnAckAccepted));
  ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
  ASSERT_NE(Client->Publish("t", "a", false, 1), 0u);
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("32 06 00 01 74 00 01 61")));
  // Answered in everything else: a ping of the program's, every half second.
  std::unique_ptr<TMQTTLinkNotice> Notice;
  for (int I = 0; I < 20 && !(Notice = Client->NextLinkNotice()); ++I) {
    if (Client->SendPing() && !Broker.ReadPacket().empty()) Broker.Send(Hex("D0 00"));
    ServeUntil([] { return false; }, 500ms);
  }
  ASSERT_NE(Notice, nullptr) << "still connected after 10 s without an acknowledgement";
  EXPECT_EQ(Notice->Change, TMQTTLinkChange::LOST);
  EXPECT_EQ(EndText(Notice->End, Client->Options.Protocol),
            "the broker acknowledged nothing for 1 s");
  ASSERT_TRUE(Broker.Accept());
  ASSERT_FALSE(Broker.ReadPacket().empty());
  ASSERT_TRUE(Broker.Send(Hex("20 02 01 00")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("3A 06 00 01 74 00 01 61")));
  Client->AbortConnection();
  EXPECT_EQ(EndOfClient(),
            "stopped by the program: 1 publication left unacknowledged in the kept session");
}

// A program that waits for Unacknowledged to reach 0 finds every completion queued by then: the
// count once fell a moment before the completion was queued, and tarvisk-pub missed the last.
TEST_F(ClientScripted, UnacknowledgedReachesZeroOnlyWithTheCompletionQueued) {
  Open();
  for (int Round = 0; Round < 2000; ++Round) {
    ASSERT_NE(Client->Publish("t", "p", false, 1), 0u);
    const auto Packet = Broker.ReadPacket();
    ASSERT_EQ(Packet.size(), 8u);
    ASSERT_TRUE(Broker.Send({0x40, 0x02, Packet[5], Packet[6]}));
    const auto Until = std::chrono::steady_clock::now() + 5s;
    while (Client->Unacknowledged() != 0 && std::chrono::steady_clock::now() < Until) {
    }
    ASSERT_EQ(Client->Unacknowledged(), 0u);
    const auto Done = Client->NextAck();
    ASSERT_NE(Done, nullptr) << "round " << Round << ": none unacknowledged, no completion queued";
    EXPECT_EQ(Done->MessageType, TMQTTMessageType::PUBACK);
  }
}

// Each refusal of a send operation says why.
TEST_F(ClientScripted, ASendOperationThatRefusesSaysWhy) {
  EXPECT_FALSE(Client->Publish("t", "p"));
  EXPECT_EQ(Client->LastRefusal(), TMQTTRefusal::NOT_CONNECTED);
  Client->Options.InFlightWindow = 1;
  Client->Options.QueueLimit = 0;
  Open();
  const struct {
    const char* Name;
    std::function<bool()> Call;
    TMQTTRefusal Why;
  } Cases[] = {
      {"a wildcard topic", [&] { return Client->Publish("a/#", "p"); }, TMQTTRefusal::BAD_TOPIC},
      {"QoS 3", [&] { return Client->Publish("t", "p", false, 3) != 0; }, TMQTTRefusal::BAD_QOS},
      {"a filter no broker takes", [&] { return Client->Subscribe("a/#/b") != 0; },
       TMQTTRefusal::BAD_TOPIC},
      {"a topic beyond 65,535 bytes",
       [&] { return Client->Publish(std::string(70'000, 't'), "p"); }, TMQTTRefusal::TOO_LARGE},
      {"taken", [&] { return Client->Publish("t", "p", false, 1) != 0; }, TMQTTRefusal::NONE},
      {"the window and the queue full", [&] { return Client->Publish("t", "p", false, 1) != 0; },
       TMQTTRefusal::FULL},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(Case.Call(), Case.Why == TMQTTRefusal::NONE) << Case.Name;
    EXPECT_EQ(Client->LastRefusal(), Case.Why) << Case.Name << ": " << RefusalText(Case.Why);
  }
}

// A call from another thread than the main one is refused, and says so: a client connected from a
// worker thread once never learned that its connect went nowhere, and two threads publishing at
// once, or a publication from inside the receive callback, ran without a word.
TEST_F(ClientScripted, ACallFromAnotherThreadIsRefusedWithItsReason) {
  std::thread([&] {
    Client->Connect();
    EXPECT_EQ(EndOfClient(), "called from a thread other than the main thread");
    EXPECT_FALSE(Client->ReaderRunning());
  }).join();
  EXPECT_FALSE(Broker.Accept(300ms)) << "a connection from a worker thread";

  std::atomic<bool> Refused{false};
  Client->OnPublish = [&](TObject*, const std::string&, const std::string&, bool) {
    Refused = !Client->Publish("t", "from the callback") &&
              Client->LastRefusal() == TMQTTRefusal::WRONG_THREAD;
  };
  Open();
  std::thread([&] {
    EXPECT_FALSE(Client->Publish("t", "p"));
    EXPECT_EQ(Client->LastRefusal(), TMQTTRefusal::WRONG_THREAD);
    EXPECT_EQ(Client->Subscribe("a"), 0);
  }).join();
  ASSERT_TRUE(Broker.Send(Hex("30 04 00 01 74 70")));
  EXPECT_TRUE(ServeUntil([&] { return Refused.load(); }, 5000ms));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket(300ms)), DescribePacket(TBytes{}))
      << "a refused call wrote";
  EXPECT_TRUE(Client->Publish("t", "p")) << "the main thread's call is taken";
}

// The whole-publication callback gets QoS and DUP as the queue gives them.
TEST_F(ClientScripted, TheMessageCallbackGetsEachPublicationWhole) {
  std::vector<std::tuple<std::string, std::string, uint8_t, bool, bool>> Seen;
  std::mutex SeenLock;
  Client->OnMessage = [&](TObject*, TMQTTMessage& Message) {
    std::lock_guard Guard(SeenLock);
    Seen.emplace_back(Message.Topic, Message.Payload, Message.QoS, Message.Dup, Message.Retain);
  };
  Open();
  ASSERT_TRUE(Broker.Send(Hex("31 04 00 01 74 70 3A 06 00 01 74 00 07 71")));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("40 02 00 07")));
  std::lock_guard Guard(SeenLock);
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[0], std::make_tuple("t", "p", uint8_t{0}, false, true));
  EXPECT_EQ(Seen[1], std::make_tuple("t", "q", uint8_t{1}, true, false));
  EXPECT_EQ(Client->NextMessage(), nullptr) << "the callback took them";
}

// The pause doubles with each failed attempt up to its bound, within a quarter either way.
TEST_F(ClientScripted, TheReconnectPauseDoublesUpToItsBound) {
  Reconnecting(*Client, 40ms);
  Client->Options.ReconnectMaxDelay = 160ms;
  Broker.StopListening();
  Client->Connect();
  for (const int Nominal : {40, 80, 160, 160, 160}) {
    const auto Notice = NextNotice(*Client);
    EXPECT_EQ(Notice->Change, TMQTTLinkChange::ATTEMPT_FAILED);
    EXPECT_EQ(Notice->End.Reason, TMQTTEndReason::REFUSED);
    EXPECT_GE(Notice->RetryIn.count(), Nominal * 3 / 4);
    EXPECT_LE(Notice->RetryIn.count(), Nominal * 5 / 4);
  }
  Client->AbortConnection();
}

// Neither a stop nor the destructor waits out the pause before the next attempt.
TEST_F(ClientScripted, AStopOrTheDestructorEndsTheReconnectPauseAtOnce) {
  for (const bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy ? "destructor" : "AbortConnection");
    SetUp();
    Reconnecting(*Client, std::chrono::minutes(10));
    Open();
    Broker.CloseClient();
    const auto Notice = NextNotice(*Client);
    ASSERT_EQ(Notice->Change, TMQTTLinkChange::LOST);
    EXPECT_GE(Notice->RetryIn, std::chrono::minutes(7));
    ASSERT_EQ(Client->LinkState(), TMQTTLinkState::TRYING);
    const auto Began = std::chrono::steady_clock::now();
    if (Destroy) {
      Client.reset();
    } else {
      Client->AbortConnection();
      EXPECT_EQ(Client->End().Reason, TMQTTEndReason::STOPPED);
      EXPECT_EQ(Client->LinkState(), TMQTTLinkState::IDLE);
      Client.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);
    EXPECT_FALSE(Broker.Accept(200ms)) << "a stopped client never connects again";
  }
}

// While reconnecting a kept session holds what the program gave: what was in flight goes out
// again with DUP, in order, before what came while disconnected; QoS 0 is refused meanwhile.
TEST_F(ClientScripted, ReconnectCarriesTheSessionAndWhatWasPublishedWhileDisconnected) {
  for (const bool Clean : {false, true}) {
    SCOPED_TRACE(Clean ? "clean session" : "kept session");
    SetUp();
    Reconnecting(*Client);
    Client->Options.CleanSession = Clean;
    Client->Options.WillChoice = TWillChoice::NO_WILL;
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_FALSE(Broker.ReadPacket().empty());
    ASSERT_TRUE(Broker.Send(ConnAckAccepted));
    ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
    EXPECT_EQ(Client->NextLinkNotice(), nullptr) << "a first connection has no session to lose";
    EXPECT_EQ(Client->Subscribe("a", 1), 1);
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("82 06 00 01 00 01 61 01")));
    const uint64_t First = Client->Publish("t", "x", false, 1);
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("32 06 00 01 74 00 02 78")));
    Broker.CloseClient();
    ASSERT_EQ(NextNotice(*Client)->Change, TMQTTLinkChange::LOST);

    EXPECT_EQ(Client->Publish("t", "y", false, 0), 0u) << "QoS 0 is refused while disconnected";
    const uint64_t Second = Client->Publish("t", "y", false, 2);
    EXPECT_NE(Second, 0u);
    EXPECT_EQ(Client->Unacknowledged(), 2u);
    EXPECT_EQ(Client->NextAck(), nullptr) << "nothing is reported lost while reconnecting";

    ASSERT_TRUE(Broker.Accept());
    ASSERT_FALSE(Broker.ReadPacket().empty());
    ASSERT_TRUE(Broker.Send(ConnAckAccepted));
    ASSERT_EQ(NextAck()->MessageType, TMQTTMessageType::CONNACK);
    // The subscription is renewed (3.1 has no session-present flag; a clean session has none),
    // then the publications in order: a clean session's as new ones.
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("82 06 00 04 00 01 61 01")));
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()),
              DescribePacket(Hex(Clean ? "32 06 00 01 74 00 02 78" : "3A 06 00 01 74 00 02 78")));
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("34 06 00 01 74 00 03 79")));
    ASSERT_TRUE(Broker.Send(Hex("40 02 00 02 50 02 00 03 70 02 00 03")));
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex("62 02 00 03")));
    const auto FirstDone = NextAck();
    EXPECT_EQ(FirstDone->Token, First);
    EXPECT_EQ(FirstDone->ReturnCode, 0);
    const auto SecondDone = NextAck();
    EXPECT_EQ(SecondDone->Token, Second);
    EXPECT_EQ(SecondDone->ReturnCode, 0);
  }
}

}  // namespace
