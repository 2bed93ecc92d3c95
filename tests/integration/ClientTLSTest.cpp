// The client over TLS, as a program sees it: against a real mosquitto with TLS listeners, a
// password file and certificates made by the test, a connection verified by address and by name
// carries a large publication at both protocol levels; each certificate fault, a wrong password
// and a peer that speaks the other protocol end the connection with their reason, and none
// connects; a stop in a stalled handshake is prompt; the receive thread and the program write and
// read the one TLS connection at once; a broker that vanishes is noticed as over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BrokerProcess.h"
#include "ClientSession.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "PrivateNetwork.h"
#include "ScriptedBroker.h"
#include "TLSBrokerEnvironment.h"
#include "TLSMosquitto.h"
#include "TestCertificates.h"

using namespace Tarvisk;

namespace {

using namespace ClientSession;

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A refused or failed attempt ends at once on loopback; a busy machine is given plenty.

// Shared by every case but the network fault: made once, since certificates and a broker take a
// moment to make.
TTestCertificates* Certificates = nullptr;
TTLSMosquitto* Broker = nullptr;

const auto* const Environment =
    testing::AddGlobalTestEnvironment(new TTLSBrokerEnvironment(Certificates, Broker));

const char* LevelName(TMQTTProtocol Protocol) {
  return Protocol == TMQTTProtocol::MQTT311 ? "3_1_1" : "3_1";
}

// Options for the TLS listener Listener, verified against the test authority.
TMQTTOptions TLSOptions(const std::string& ClientId, TTLSMosquitto::TListener Listener,
                        const std::string& Host = "127.0.0.1") {
  TMQTTOptions Options;
  Options.ClientId = ClientId;
  Options.Host = Host;
  Options.Port = Broker->TLSPort(Listener);
  Options.TLS.Enabled = true;
  Options.TLS.CAFile = Certificates->CAFile();
  return Options;
}

// Options for a TLS client of a scripted peer on loopback.
TMQTTOptions TLSOptionsFor(const TScriptedBroker& Peer) {
  TMQTTOptions Options;
  Options.Host = "127.0.0.1";
  Options.Port = Peer.Port();
  Options.TLS.Enabled = true;
  return Options;
}

// How the client is told whom to trust.
enum TTrust { CA_FILE, SYSTEM_STORE };

// SSL_CERT_FILE names the system store for OpenSSL: set for one connection attempt.
class TSystemStore {
 public:
  explicit TSystemStore(const std::string& File) {
    if (const char* Value = std::getenv("SSL_CERT_FILE")) FSaved = Value;
    setenv("SSL_CERT_FILE", File.c_str(), 1);
  }
  ~TSystemStore() {
    if (FSaved) {
      setenv("SSL_CERT_FILE", FSaved->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  TSystemStore(const TSystemStore&) = delete;
  TSystemStore& operator=(const TSystemStore&) = delete;

 private:
  std::optional<std::string> FSaved;
};

using TVerifiedCase = std::tuple<const char*, TTrust, TMQTTProtocol>;

class ClientTLSVerified : public testing::TestWithParam<TVerifiedCase> {};

TEST_P(ClientTLSVerified, ConnectsAndAMebibytePublicationComesBackWhole) {
  const auto [Host, Trust, Protocol] = GetParam();
  TMQTTOptions Options = TLSOptions("Verified", TTLSMosquitto::VERIFIED, Host);
  Options.Protocol = Protocol;
  const std::string Topic = std::string("tls/") + Host + "/" + LevelName(Protocol) + "/" +
                            std::to_string(static_cast<int>(Trust));
  TMQTTClient Client(Options);
  {
    std::optional<TSystemStore> Store;
    if (Trust == SYSTEM_STORE) {
      Client.Options.TLS.CAFile.clear();
      Store.emplace(Certificates->CAFile());
    }
    ASSERT_TRUE(StartSession(Client, Topic));
  }
  const std::string Payload = Pattern(1 << 20);
  ASSERT_TRUE(Client.Publish(Topic, Payload));
  const auto Back = NextMessage(Client);
  ASSERT_TRUE(Back) << "the publication never came back";
  EXPECT_EQ(Back->Topic, Topic);
  EXPECT_TRUE(Back->Payload == Payload)
      << "changed on the way: " << Back->Payload.size() << " bytes";
  EXPECT_TRUE(Client.Disconnect());
}

INSTANTIATE_TEST_SUITE_P(AddressNameTrustLevel, ClientTLSVerified,
                         testing::Combine(testing::Values("127.0.0.1", "localhost"),
                                          testing::Values(CA_FILE, SYSTEM_STORE),
                                          testing::Values(TMQTTProtocol::MQTT31,
                                                          TMQTTProtocol::MQTT311)),
                         [](const auto& Info) {
                           const std::string Host = std::get<0>(Info.param);
                           return std::string(Host == "localhost" ? "ByName" : "ByAddress") +
                                  (std::get<1>(Info.param) == CA_FILE ? "WithCAFile"
                                                                      : "WithSystemStore") +
                                  LevelName(std::get<2>(Info.param));
                         });

// One attempt that must not connect, and the end it must have.
struct TRefusalCase {
  const char* Name;
  TTLSMosquitto::TListener Listener;
  bool PlainPort;  // the broker's plain listener instead of Listener
  bool TLS;
  bool CAFile;
  const char* Password;  // for TTLSMosquitto::UserName; empty: anonymous
  TMQTTEndReason Reason;
  const char* Text;  // EndText of the end, or a part of it
};

class ClientTLSRefused : public testing::TestWithParam<TRefusalCase> {};

TEST_P(ClientTLSRefused, EndsPromptlyWithItsReasonAndNeverConnects) {
  const TRefusalCase& Case = GetParam();
  TMQTTOptions Options = TLSOptions(Case.Name, Case.Listener);
  Options.Protocol = TMQTTProtocol::MQTT311;
  Options.TLS.Enabled = Case.TLS;
  if (!Case.CAFile) Options.TLS.CAFile.clear();
  if (Case.PlainPort) Options.Port = Broker->Broker().Port();
  if (*Case.Password != '\0') {
    Options.UserName = TTLSMosquitto::UserName;
    Options.Password = Case.Password;
  }
  TMQTTClient Client(Options);
  const auto Start = TClock::now();
  Client.Connect();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, Prompt))
      << "still running after " << Prompt.count() << " s";
  const auto Took = TClock::now() - Start;
  const auto Ack = Client.NextAck();
  EXPECT_TRUE(!Ack || Ack->ReturnCode != 0) << "connected";
  const TMQTTEnd End = Client.End();
  EXPECT_EQ(static_cast<int>(End.Reason), static_cast<int>(Case.Reason))
      << EndText(End, Options.Protocol);
  EXPECT_NE(EndText(End, Options.Protocol).find(Case.Text), std::string::npos)
      << EndText(End, Options.Protocol);
  // Nothing here waits for a time-out: the end comes with the broker's answer.
  EXPECT_LT(Took, 3s);
}

using TL = TTLSMosquitto;
INSTANTIATE_TEST_SUITE_P(
    Faults, ClientTLSRefused,
    testing::Values(
        TRefusalCase{"WrongPassword", TL::VERIFIED, false, true, true, "not-the-password",
                     TMQTTEndReason::BROKER_REFUSED, "broker refused: not authorised (5)"},
        TRefusalCase{"WrongHost", TL::OTHER_HOST, false, true, true, "",
                     TMQTTEndReason::TLS_WRONG_HOST,
                     "TLS: certificate is for another host: IP address mismatch"},
        TRefusalCase{"Expired", TL::EXPIRED, false, true, true, "", TMQTTEndReason::TLS_EXPIRED,
                     "TLS: certificate outside its validity period: certificate has expired"},
        TRefusalCase{"UnknownCA", TL::UNKNOWN_CA, false, true, true, "",
                     TMQTTEndReason::TLS_UNKNOWN_ISSUER, "TLS: certificate issuer unknown"},
        TRefusalCase{"NoCAGiven", TL::VERIFIED, false, true, false, "",
                     TMQTTEndReason::TLS_UNKNOWN_ISSUER, "TLS: certificate issuer unknown"},
        TRefusalCase{"NoClientCertificate", TL::CLIENT_CERTIFICATE, false, true, true, "",
                     TMQTTEndReason::TLS_HANDSHAKE, "certificate required"},
        TRefusalCase{"TLSClientOnThePlainPort", TL::VERIFIED, true, true, true, "",
                     TMQTTEndReason::TLS_PLAIN_PEER, "does not speak TLS"},
        // mosquitto resets a plain client on its TLS port without a byte: all a client can know
        // is that the broker closed.
        TRefusalCase{"PlainClientOnTheTLSPort", TL::VERIFIED, false, false, false, "",
                     TMQTTEndReason::BROKER_CLOSED, ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A TLS server that answers a plain CONNECT with an alert record (as many do) before it closes.
TEST(ClientTLSOnPlainPort, APlainClientAnsweredWithATLSAlertIsToldToUseTLS) {
  TScriptedBroker Peer;
  TMQTTClient Client("127.0.0.1", Peer.Port());
  Client.Connect();
  ASSERT_TRUE(Peer.Accept());
  EXPECT_FALSE(Peer.ReadPacket().empty());
  // Alert, TLS 1.2, length 2: fatal (2), protocol_version (70).
  ASSERT_TRUE(Peer.Send(Hex("15 03 03 00 02 02 46")));
  Peer.CloseClient();
  ASSERT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, Prompt));
  EXPECT_EQ(static_cast<int>(Client.End().Reason),
            static_cast<int>(TMQTTEndReason::TLS_ON_PLAIN_PORT))
      << EndText(Client.End(), Client.Options.Protocol);
}

// A peer that takes the TCP connection and never answers the ClientHello: the stop ends the
// attempt within 100 ms (a busy machine is given ten times as long), with nothing more sent.
TEST(ClientTLSStalledHandshake, AStopEndsItPromptly) {
  TScriptedBroker Silent;
  const TMQTTOptions Options = TLSOptionsFor(Silent);
  auto Client = std::make_unique<TMQTTClient>(Options);
  Client->Connect();
  ASSERT_TRUE(Silent.Accept());
  const auto Hello = Silent.Read(5);
  ASSERT_EQ(Hello.size(), 5u);
  EXPECT_EQ(Hello[0], 0x16) << "no ClientHello";
  const auto Start = TClock::now();
  Client.reset();
  EXPECT_LT(TClock::now() - Start, 1s);
  EXPECT_TRUE(Silent.PeerClosed(2s));
}

// A TLS peer that answers the ClientHello with the start of a record and then resets or closes
// the connection, as a broker going down or a proxy losing its backend does: the attempt ends
// as a transport end that says where, worth another attempt, and a reconnecting client makes
// one. The failed handshake closes the socket, and the thread once went on to read the broker's
// last words from it, ending with "network error: Transport endpoint is not connected".
TEST(ClientTLSHandshakeCut, APeerThatResetsOrClosesInTheHandshakeIsTriedAgain) {
  for (const bool Reset : {true, false}) {
    SCOPED_TRACE(Reset ? "reset" : "closed");
    TScriptedBroker Peer;
    TMQTTOptions Options = TLSOptionsFor(Peer);
    Options.Reconnect = true;
    Options.ReconnectFirstDelay = 50ms;
    Options.ReconnectMaxDelay = 50ms;
    TMQTTClient Client(Options);
    Client.Connect();
    ASSERT_TRUE(Peer.Accept());
    const auto Hello = Peer.Read(5);
    ASSERT_EQ(Hello.size(), 5u);
    EXPECT_EQ(Hello[0], 0x16) << "no ClientHello";
    // All of it read, so that the close goes out as a close, not as a reset.
    const size_t Rest = size_t{Hello[3]} << 8 | Hello[4];
    ASSERT_EQ(Peer.Read(Rest).size(), Rest);
    // A handshake record, TLS 1.2, of 64 bytes that never come.
    ASSERT_TRUE(Peer.Send(Hex("16 03 03 00 40")));
    Reset ? Peer.ResetClient() : Peer.CloseClient();
    std::unique_ptr<TMQTTLinkNotice> Notice;
    ASSERT_TRUE(ServeUntil([&] { return (Notice = Client.NextLinkNotice()) != nullptr; }, Prompt));
    const std::string Text = EndText(Notice->End, Options.Protocol);
    EXPECT_EQ(Notice->Change, TMQTTLinkChange::ATTEMPT_FAILED) << Text;
    EXPECT_EQ(Notice->End.Reason, TMQTTEndReason::BROKER_CLOSED) << Text;
    EXPECT_EQ(Text, Reset ? "broker closed the connection: reset during the TLS handshake"
                          : "broker closed the connection: closed during the TLS handshake");
    EXPECT_TRUE(Peer.Accept()) << "no second attempt";
  }
}

std::string Sequence(int Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%08d", Number);
  return Text;
}

// The receive thread reads a flood from the TLS connection while the program writes its own
// publications to it: one OpenSSL connection used by two threads, taken in turns. Everything
// arrives, each stream complete and in order. Run under ThreadSanitizer by the tsan step.
TEST(ClientTLSFlood, AFloodInAndPublicationsOutAtOnceArriveCompleteAndInOrder) {
  constexpr int FloodCount = 20000;
  constexpr int OwnCount = 2000;
  TMQTTClient Client(TLSOptions("FloodAndPublish", TTLSMosquitto::VERIFIED));
  ASSERT_TRUE(StartSession(Client, "flood/#"));
  TMQTTClient Flooder(TLSOptions("Flooder", TTLSMosquitto::VERIFIED));
  Flooder.Connect();
  const auto Ack = NextAck(Flooder);
  ASSERT_TRUE(Ack && Ack->ReturnCode == 0);

  int NextFlood = 0;
  int NextOwn = 0;
  int FloodSent = 0;
  int OwnSent = 0;
  const auto Deadline = TClock::now() + 120s;
  while ((NextFlood < FloodCount || NextOwn < OwnCount) && TClock::now() < Deadline) {
    // Publish refuses while the socket is full, and the same message is offered again.
    for (int Burst = 0; Burst < 20 && FloodSent < FloodCount; ++Burst)
      FloodSent += Flooder.Publish("flood/in", Sequence(FloodSent)) ? 1 : 0;
    if (OwnSent < OwnCount) OwnSent += Client.Publish("flood/own", Sequence(OwnSent)) ? 1 : 0;
    MainThread::CheckSynchronize();
    while (auto Message = Client.NextMessage()) {
      int& Next = Message->Topic == "flood/in" ? NextFlood : NextOwn;
      ASSERT_EQ(Message->Payload, Sequence(Next)) << Message->Topic << " lost or out of order";
      ++Next;
    }
    ASSERT_TRUE(Client.ReaderRunning()) << EndText(Client.End(), Client.Options.Protocol);
  }
  EXPECT_EQ(NextFlood, FloodCount);
  EXPECT_EQ(NextOwn, OwnCount);
  EXPECT_TRUE(Flooder.Disconnect());
  EXPECT_TRUE(Client.Disconnect());
}

// No FIN, no reset: every packet dropped after the SUBACK, as when the broker's host loses power.
// The publication goes into the kernel's buffer (through OpenSSL) and is never acknowledged; the
// dead-broker bound ends the connection as over TCP. Root only: a network of the test's own.
TEST(ClientTLSNetworkFault, ABrokerThatVanishesIsNoticedWithinTheBound) {
  TPrivateNetwork Network;
  if (!Network.Available()) GTEST_SKIP() << Network.Why();
  const TTestCertificates OwnCertificates;
  TTLSMosquitto OwnBroker(OwnCertificates);
  TMQTTOptions Options;
  Options.ClientId = "Vanish";
  Options.Host = "127.0.0.1";
  Options.Port = OwnBroker.TLSPort(TTLSMosquitto::VERIFIED);
  Options.TLS.Enabled = true;
  Options.TLS.CAFile = OwnCertificates.CAFile();
  TMQTTClient Client(Options);
  ASSERT_TRUE(StartSession(Client, "fault/#"));

  Network.Filter("tcp dport " + std::to_string(Options.Port) + " drop\ntcp sport " +
                 std::to_string(Options.Port) + " drop\n");
  const auto Vanished = TClock::now();
  EXPECT_TRUE(Client.Publish("fault/vanish", "unheard")) << "the kernel still takes it";
  // The dead-broker bound, and a generous margin.
  EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, 75s))
      << "the library never noticed";
  std::printf("vanished broker noticed over TLS after %.1f s\n",
              std::chrono::duration<double>(TClock::now() - Vanished).count());
  EXPECT_EQ(static_cast<int>(Client.End().Reason), static_cast<int>(TMQTTEndReason::BROKER_SILENT))
      << EndText(Client.End(), Options.Protocol);
  EXPECT_FALSE(Client.Publish("fault/vanish", "refused"));
}

}  // namespace
