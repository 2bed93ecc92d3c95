// Level 5's challenge and response against a broker played by the test: the exchange that follows
// CONNECT, a re-authentication the program begins, and the AUTH packets that break either. The
// bytes are written from the protocol's layouts, never from the client's encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientWaits.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "MainThread.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

// "Tarvisk", MQTT 5, clean start, keep-alive 40 s, no will; properties: Authentication Method
// "SCRAM", Authentication Data 01 02.
const std::string AuthConnect =
    "10 21 00 04 4D 51 54 54 05 02 00 28 0D 15 00 05 53 43 52 41 4D 16 00 02 01 02 00 07 54 61 72 "
    "76 69 73 6B";
// AUTH with "SCRAM" and one byte of data: reason 0x18 continue, 0x19 re-authenticate.
std::string Auth(const std::string& Reason, const std::string& Data) {
  return "F0 0E " + Reason + " 0C 15 00 05 53 43 52 41 4D 16 00 01 " + Data;
}
// AUTH with "SCRAM" alone, after its reason code.
std::string AuthMethodOnly(const std::string& Reason) {
  return "F0 0A " + Reason + " 08 15 00 05 53 43 52 41 4D";
}

// The program's authenticator, as the tests play it: it notes each challenge, and answers the
// next of its answers (none left: it declines). Before it answers it waits, at most Patience,
// until the main thread has called the client and said so (Release, once for each challenge; one
// given beforehand counts): a lock of the library held around the authenticator would keep those
// calls from returning, and the wait would run out.
class TProbe {
 public:
  static constexpr auto Patience = 5s;

  TMQTTAuthenticator Authenticator() {
    return [this](const TMQTTAuthChallenge& Challenge) -> std::optional<TBytes> {
      std::unique_lock Lock(FLock);
      FChallenges.push_back(Challenge);
      FOnMainThread = FOnMainThread || MainThread::IsMainThread();
      ++FEntered;
      FChange.notify_all();
      if (!FChange.wait_for(Lock, Patience, [&] { return FReleased >= FEntered; }))
        FTimedOut = true;
      if (FAnswers.empty()) return std::nullopt;
      auto Answer = FAnswers.front();
      FAnswers.pop_front();
      return Answer;
    };
  }
  void Answer(TBytes Data) {
    const std::lock_guard Lock(FLock);
    FAnswers.push_back(std::move(Data));
  }
  size_t Entered() {
    const std::lock_guard Lock(FLock);
    return FEntered;
  }
  void Release() {
    const std::lock_guard Lock(FLock);
    ++FReleased;
    FChange.notify_all();
  }
  std::vector<TMQTTAuthChallenge> Challenges() {
    const std::lock_guard Lock(FLock);
    return FChallenges;
  }
  bool TimedOut() {
    const std::lock_guard Lock(FLock);
    return FTimedOut;
  }
  bool OnMainThread() {
    const std::lock_guard Lock(FLock);
    return FOnMainThread;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChange;
  std::deque<TBytes> FAnswers;
  std::vector<TMQTTAuthChallenge> FChallenges;
  size_t FEntered = 0;
  size_t FReleased = 0;
  bool FTimedOut = false;
  bool FOnMainThread = false;
};

class ClientAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    TMQTTOptions Options;
    Options.Host = "127.0.0.1";
    Options.Port = Broker.Port();
    Options.ClientId = "Tarvisk";
    Options.Protocol = TMQTTProtocol::MQTT5;
    Options.WillChoice = TWillChoice::NO_WILL;
    Options.ConnectProperties.AuthenticationMethod = "SCRAM";
    Options.ConnectProperties.AuthenticationData = TBytes{0x01, 0x02};
    Options.Authenticator = Probe.Authenticator();
    Client = std::make_unique<TMQTTClient>(Options);
  }

  void Start() {
    Client->Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(AuthConnect)));
  }

  void Open() {
    Start();
    ASSERT_TRUE(Broker.Send(Hex("20 03 00 00 00")));
    ASSERT_TRUE(ServeUntil([&] { return Client->Connected() || !Client->ReaderRunning(); }));
    ASSERT_TRUE(Client->Connected()) << EndOfClient();
    ASSERT_TRUE(Client->NextAck());
  }

  // Data: one byte in hexadecimal.
  void Reauthenticate(const std::string& Data) {
    ASSERT_TRUE(Client->Reauthenticate(Hex(Data)));
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Auth("19", Data))));
  }

  // Sends the broker's challenge, and while the authenticator holds it, calls the client from the
  // main thread: the queue's lock and the session's must be free, and nothing is queued.
  void Challenge(const std::string& Sent) {
    const size_t Before = Probe.Entered();
    ASSERT_TRUE(Broker.Send(Hex(Sent)));
    ASSERT_TRUE(ServeUntil([&] { return Probe.Entered() > Before || !Client->ReaderRunning(); }));
    ASSERT_GT(Probe.Entered(), Before) << EndOfClient();
    EXPECT_FALSE(Client->NextAck());
    EXPECT_EQ(Client->Unacknowledged(), 0u);
    Probe.Release();
  }

  std::unique_ptr<TMQTTMessageAck> NextAck() { return AwaitAck(*Client); }
  bool Ended() { return AwaitEnd(*Client); }

  std::string EndOfClient() const { return EndText(Client->End(), TMQTTProtocol::MQTT5); }

  TScriptedBroker Broker;
  // Outlives the client, whose thread calls it.
  TProbe Probe;
  std::unique_ptr<TMQTTClient> Client;
};

// Two rounds after CONNECT, the CONNACK's data reaching the program; then a re-authentication of
// one round and its success. The authenticator gets each challenge whole, on the receive thread,
// with no lock of the library held.
TEST_F(ClientAuth, ChallengesAnsweredAfterCONNECTAndInAReauthentication) {
  Probe.Answer({0x03});
  Probe.Answer({0x04});
  Probe.Answer({0x06});
  Start();
  Challenge(Auth("18", "AA"));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Auth("18", "03"))));
  // With a Reason String, "go".
  Challenge("F0 13 18 11 15 00 05 53 43 52 41 4D 16 00 01 CC 1F 00 02 67 6F");
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Auth("18", "04"))));
  // Accepted, with the broker's last Authentication Data, DD.
  ASSERT_TRUE(Broker.Send(Hex("20 0F 00 00 0C 15 00 05 53 43 52 41 4D 16 00 01 DD")));
  const auto ConnAck = NextAck();
  ASSERT_TRUE(ConnAck);
  EXPECT_EQ(ConnAck->MessageType, TMQTTMessageType::CONNACK);
  EXPECT_EQ(ConnAck->ReturnCode, 0);
  ASSERT_TRUE(ConnAck->Properties);
  EXPECT_EQ(ConnAck->Properties->AuthenticationData, TBytes{0xDD});
  ASSERT_TRUE(Client->Connected());

  Reauthenticate("05");
  Challenge(Auth("18", "EE"));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Auth("18", "06"))));
  ASSERT_TRUE(Broker.Send(Hex(AuthMethodOnly("00"))));
  const auto Done = NextAck();
  ASSERT_TRUE(Done);
  EXPECT_EQ(Done->MessageType, AuthMessageType);
  EXPECT_EQ(Done->ReturnCode, 0);
  ASSERT_TRUE(Done->Properties);
  EXPECT_EQ(Done->Properties->AuthenticationMethod, "SCRAM");
  EXPECT_TRUE(Client->Connected());

  const auto Seen = Probe.Challenges();
  ASSERT_EQ(Seen.size(), 3u);
  const struct {
    TBytes Data;
    bool Reauthentication;
    std::optional<std::string> ReasonString;
  } Expected[] = {{{0xAA}, false, {}}, {{0xCC}, false, "go"}, {{0xEE}, true, {}}};
  for (size_t Round = 0; Round < Seen.size(); ++Round) {
    SCOPED_TRACE(Round);
    EXPECT_EQ(Seen[Round].Method, "SCRAM");
    EXPECT_EQ(Seen[Round].Data, Expected[Round].Data);
    EXPECT_EQ(Seen[Round].Properties.AuthenticationData, Expected[Round].Data);
    EXPECT_EQ(Seen[Round].Properties.ReasonString, Expected[Round].ReasonString);
    EXPECT_EQ(Seen[Round].Reauthentication, Expected[Round].Reauthentication);
  }
  EXPECT_FALSE(Probe.OnMainThread());
  EXPECT_FALSE(Probe.TimedOut()) << "the main thread's calls waited for the authenticator";
  ASSERT_TRUE(Client->Disconnect());
}

// Each AUTH that breaks its exchange, and each way the program's side gives up.
TEST_F(ClientAuth, EndsAsTheExchangeBreaks) {
  enum TStage { CONNECTING, CONNECTED, REAUTHENTICATING };
  const struct {
    const char* Name;
    TStage Stage;
    void (*Set)(TMQTTOptions&);
    const char* Sent;
    TMQTTEndReason Reason;
    int32_t Code;
    const char* Words;
    // What the client sends before it closes, if anything.
    const char* Answer;
  } Cases[] = {
      {"a method other than CONNECT's", CONNECTING, nullptr, "F0 0A 18 08 15 00 05 4F 54 48 45 52",
       TMQTTEndReason::PROTOCOL_ERROR, 0x82, "another Authentication Method than CONNECT's: OTHER",
       "E0 01 82"},
      {"Re-authenticate from the broker", CONNECTING, nullptr,
       "F0 0A 19 08 15 00 05 53 43 52 41 4D", TMQTTEndReason::PROTOCOL_ERROR, 0x82,
       "AUTH Re-authenticate from the broker", "E0 01 82"},
      {"Success before the CONNACK", CONNECTING, nullptr, "F0 0A 00 08 15 00 05 53 43 52 41 4D",
       TMQTTEndReason::PROTOCOL_ERROR, 0x82, "AUTH Success before the CONNACK", "E0 01 82"},
      {"AUTH after a CONNECT without a method", CONNECTING,
       [](TMQTTOptions& O) { O.ConnectProperties = {}; }, "F0 0A 18 08 15 00 05 53 43 52 41 4D",
       TMQTTEndReason::PROTOCOL_ERROR, 0x82, "CONNECT carried no Authentication Method",
       "E0 01 82"},
      {"AUTH after the CONNACK unasked", CONNECTED, nullptr, "F0 0A 18 08 15 00 05 53 43 52 41 4D",
       TMQTTEndReason::PROTOCOL_ERROR, 0x82, "without a re-authentication", "E0 01 82"},
      {"the authenticator declines", CONNECTING, nullptr, "F0 0A 18 08 15 00 05 53 43 52 41 4D",
       TMQTTEndReason::AUTH_DECLINED, 0, "the authenticator declined the broker's challenge",
       nullptr},
      {"no authenticator set", CONNECTING, [](TMQTTOptions& O) { O.Authenticator = nullptr; },
       "F0 0A 18 08 15 00 05 53 43 52 41 4D", TMQTTEndReason::AUTH_DECLINED, 0,
       "the authenticator declined the broker's challenge: no authenticator is set", nullptr},
      {"the authenticator declines a re-authentication", REAUTHENTICATING, nullptr,
       "F0 0A 18 08 15 00 05 53 43 52 41 4D", TMQTTEndReason::AUTH_DECLINED, 0,
       "the authenticator declined the broker's challenge", "E0 01 80"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SetUp();
    if (Case.Set) Case.Set(Client->Options);
    if (Case.Stage == CONNECTING) {
      Client->Connect();
      ASSERT_TRUE(Broker.Accept());
      ASSERT_FALSE(Broker.ReadPacket().empty());
    } else {
      Open();
    }
    if (Case.Stage == REAUTHENTICATING) Reauthenticate("05");
    // Released beforehand, the probe, which has no answers, declines at once.
    Probe.Release();
    ASSERT_TRUE(Broker.Send(Hex(Case.Sent)));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(Client->End().Reason, Case.Reason);
    EXPECT_EQ(Client->End().Code, Case.Code);
    EXPECT_NE(EndOfClient().find(Case.Words), std::string::npos) << EndOfClient();
    if (Case.Answer) {
      EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Hex(Case.Answer)));
    }
    EXPECT_TRUE(Broker.PeerClosed());
  }
}

// What Reauthenticate refuses, writing nothing: no connection, a CONNECT without a method, a
// level below 5.
TEST(ClientAuthRefusals, ReauthenticateRefusesWhatCannotBeginOne) {
  TMQTTClient Idle("127.0.0.1", 1);
  EXPECT_FALSE(Idle.Reauthenticate({0x01}));
  EXPECT_EQ(Idle.LastRefusal(), TMQTTRefusal::NOT_CONNECTED);

  for (const auto& [Protocol, ConnAck] : {std::pair{TMQTTProtocol::MQTT5, "20 03 00 00 00"},
                                          {TMQTTProtocol::MQTT311, "20 02 00 00"}}) {
    SCOPED_TRACE(static_cast<int>(Protocol));
    TScriptedBroker Broker;
    TMQTTOptions Options;
    Options.Host = "127.0.0.1";
    Options.Port = Broker.Port();
    Options.ClientId = "Tarvisk";
    Options.Protocol = Protocol;
    TMQTTClient Client(Options);
    Client.Connect();
    ASSERT_TRUE(Broker.Accept());
    ASSERT_FALSE(Broker.ReadPacket().empty());
    ASSERT_TRUE(Broker.Send(Hex(ConnAck)));
    ASSERT_TRUE(ServeUntil([&] { return Client.Connected(); }));
    EXPECT_FALSE(Client.Reauthenticate({0x01}));
    EXPECT_EQ(Client.LastRefusal(), TMQTTRefusal::BAD_PROPERTIES);
    EXPECT_EQ(DescribePacket(Broker.ReadPacket(300ms)), DescribePacket(TBytes{}));
    EXPECT_TRUE(Client.Connected());
  }
}

}  // namespace
