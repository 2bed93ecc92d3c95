// Network faults as the client library and the monitor's window meet them: a broker that vanishes
// without a word, a reset from the broker's side, an address that never answers, addresses that
// all never answer, a slow paced link, and a broker restarted under a session. Each case runs in
// a network of its own, where nftables rules drop packets and a relay slows the link; a library
// client and the real monitor meet the same fault at the same time. Root only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrokerProcess.h"
#include "LinkRelay.h"
#include "MQTT.h"
#include "MQTTReadThread.h"
#include "MainLoop.h"
#include "MonitorDesktop.h"
#include "Mosquitto.h"
#include "PrivateHosts.h"
#include "PrivateNetwork.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TLines = std::vector<std::string>;

// How soon a vanished broker must be noticed: the monitor shows "Enter State csFAILING" within
// this. The connection ends after the dead-broker bound, and the next test publish (due within
// 30 s) is refused.
constexpr auto VanishNoticeLimit = 75s;
// A stopped receive thread ends within a poll period of its writability wait; ten of them
// separate a stop that waits for the network (many seconds) from a slow machine.
constexpr auto StopLimit = std::chrono::milliseconds(10 * TMQTTReadThread::WritePollMs);
// The monitor gives up on a CONNACK after 31 ticks of 100 ms.
constexpr auto ConnAckWindow = 3s;
// Events that come at once on a healthy machine, given plenty of time on a busy one.
constexpr auto Prompt = 15s;
// The first test publish comes about 30 s after the monitor's start, its refusal one tick later.
constexpr auto FirstTestPublish = 45s;

// 16 MiB up and down a link paced to 1 MB/s take 34 s; a busy machine takes longer.
constexpr auto LargeRoundTrip = 120s;

constexpr int MonitorPort = 1883;
const std::string BrokerName = "tarvisk-broker";

const TLines RunningLines = {"ButtConnect Pressed", "Enter State CONNECT", "Received CONNACK",
                             "Enter RUNNING state", "Received SUBACK:      1 0"};
const TLines RefusedPublishLines = {"Publish: Topic= DummyTopic", "Error: Publish Failed.",
                                    "Enter State csFAILING"};

TLines Join(std::initializer_list<TLines> Parts) {
  TLines All;
  for (const TLines& Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

TLines OpeningLines(const std::string& Address) {
  return {"Main: Read Settings File: MQTTBrokerIP.txt", "Main: MQTT BrokerIP= " + Address,
          "FrmMain.Create"};
}

// The steps spent waiting for CONNACK: how many depends on the machine's speed.
TLines WithoutWaitLines(TLines Lines) {
  std::erase(Lines, "Enter State WAIT_CONNECT");
  return Lines;
}

std::string JoinText(const TLines& Lines) {
  std::string Text;
  for (const auto& Line : Lines) Text += Line.substr(0, 200) + "\n";
  return Text;
}

double SecondsSince(TClock::time_point Start) {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

// Threads and sockets of a process: what a connection that ended must give back. Threads are
// counted by the program's own name, which every thread it starts bears (a receive thread, a
// relay's); Qt's own, named after their role, come and go as Qt pleases.
struct TResources {
  size_t Threads = 0;
  size_t Sockets = 0;
  bool operator==(const TResources&) const = default;
};

std::string ThreadName(const std::filesystem::path& Task) {
  std::string Name = BrokerProcess::ReadFile((Task / "comm").string());
  if (!Name.empty() && Name.back() == '\n') Name.pop_back();
  return Name;
}

TResources ResourcesOf(const std::string& Process) {
  namespace fs = std::filesystem;
  const fs::path Root = "/proc/" + Process;
  const std::string Own = ThreadName(Root);
  TResources Counted;
  std::error_code Ec;
  for (fs::directory_iterator It(Root / "task", Ec), End; !Ec && It != End; It.increment(Ec))
    Counted.Threads += ThreadName(It->path()) == Own;
  for (fs::directory_iterator It(Root / "fd", Ec), End; !Ec && It != End; It.increment(Ec)) {
    std::error_code LinkEc;
    Counted.Sockets += fs::read_symlink(It->path(), LinkEc).string().starts_with("socket:");
  }
  return Counted;
}

// The counts, and every thread by name, for a failure's message.
std::string Describe(const std::string& Process) {
  namespace fs = std::filesystem;
  const TResources Counted = ResourcesOf(Process);
  std::string Text = std::to_string(Counted.Threads) + " threads of its own (all:";
  std::error_code Ec;
  for (fs::directory_iterator It("/proc/" + Process + "/task", Ec), End; !Ec && It != End;
       It.increment(Ec))
    Text += " " + ThreadName(It->path());
  return Text + "), " + std::to_string(Counted.Sockets) + " sockets";
}

// An nftables rule that drops every packet to Address's port 1883: its SYNs go unanswered.
std::string DropTo(const std::string& Address) {
  const std::string Family = Address.find(':') == std::string::npos ? "ip" : "ip6";
  return Family + " daddr " + Address + " tcp dport " + std::to_string(MonitorPort) + " drop";
}

const std::string DropEverything = "tcp sport 1883 drop\ntcp dport 1883 drop";

std::unique_ptr<TMQTTMessageAck> NextAck(TMQTTClient& Client, std::chrono::milliseconds Limit) {
  std::unique_ptr<TMQTTMessageAck> Taken;
  ServeUntil([&] { return (Taken = Client.NextAck()) != nullptr; }, Limit);
  return Taken;
}

// Connect, CONNACK 0, subscribe, SUBACK: the start of a session.
testing::AssertionResult StartSession(TMQTTClient& Client, const std::string& Filter,
                                      std::chrono::milliseconds Limit = Prompt) {
  Client.Connect();
  const auto ConnAck = NextAck(Client, Limit);
  if (!ConnAck || ConnAck->MessageType != TMQTTMessageType::CONNACK || ConnAck->ReturnCode != 0)
    return testing::AssertionFailure() << "no accepting CONNACK";
  const int32_t Id = Client.Subscribe(Filter);
  const auto SubAck = NextAck(Client, Prompt);
  if (!SubAck || SubAck->MessageType != TMQTTMessageType::SUBACK || SubAck->MessageID != Id)
    return testing::AssertionFailure() << "no SUBACK for " << Id;
  return testing::AssertionSuccess();
}

class NetworkFault : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "not root: the network faults need a network of their own";
    Network = std::make_unique<TPrivateNetwork>();
    if (!Network->Available()) GTEST_SKIP() << Network->Why();
    // A sanitizer's runtime starts a helper thread of its own with the first thread: start one
    // first, so that the count before holds it.
    std::thread([] {}).join();
    ProcessBefore = ResourcesOf("self");
  }

  void TearDown() override {
    if (Desktop && HasFailure()) std::cerr << Desktop->Report();
    Desktop.reset();
    Relay.reset();
    Broker.reset();
    if (Network) {
      EXPECT_TRUE(ServeUntil([&] { return ResourcesOf("self") == ProcessBefore; }, Prompt))
          << "the test process holds " << Describe("self") << "; before, " << ProcessBefore.Threads
          << " threads and " << ProcessBefore.Sockets << " sockets";
    }
    Hosts.reset();
    Network.reset();
  }

  // The broker's name with two addresses, ::1 and 127.0.0.1, in the resolver's order.
  std::vector<std::string> NameWithTwoAddresses() {
    Hosts =
        std::make_unique<TPrivateHosts>("::1 " + BrokerName + "\n127.0.0.1 " + BrokerName + "\n");
    if (!Hosts->Available()) return {};
    return TPrivateHosts::Resolve(BrokerName);
  }

  // The monitor on its own display, its session idle.
  void StartMonitor(const std::string& BrokerAddress) {
    Desktop = std::make_unique<TMonitorDesktop>();
    ASSERT_TRUE(Desktop->StartMonitor(BrokerAddress)) << Desktop->Report();
    MonitorIdle = MonitorResources();
  }

  // Session is the how-manieth one of this monitor.
  void ConnectMonitor(size_t Session = 1) {
    ASSERT_TRUE(Desktop->Click(ConnectPlace));
    ASSERT_TRUE(Desktop->WaitForMessage("Received SUBACK:      1 0", Prompt, Session));
  }

  TResources MonitorResources() const { return ResourcesOf(std::to_string(Desktop->MonitorPid())); }

  // Once a session has ended the monitor holds what it held before its first Connect.
  void ExpectMonitorGaveBack() const {
    EXPECT_TRUE(WaitFor([&] { return MonitorResources() == MonitorIdle; }, Prompt))
        << "the monitor holds " << Describe(std::to_string(Desktop->MonitorPid())) << "; idle, "
        << MonitorIdle.Threads << " threads and " << MonitorIdle.Sockets << " sockets";
  }

  void ExpectLines(const TLines& Expected) const {
    const TLines Logged = WithoutWaitLines(Desktop->Messages());
    EXPECT_EQ(Logged, Expected) << JoinText(Logged);
  }

  void ExpectClosedCleanly() {
    EXPECT_EQ(Desktop->Close(), std::optional<int>(0)) << "exit code on close";
  }

  // Declared in the order of building; torn down in reverse by TearDown.
  std::unique_ptr<TPrivateNetwork> Network;
  std::unique_ptr<TPrivateHosts> Hosts;
  std::unique_ptr<TMosquitto> Broker;
  std::unique_ptr<TLinkRelay> Relay;
  std::unique_ptr<TMonitorDesktop> Desktop;
  TResources ProcessBefore;
  TResources MonitorIdle;
};

// No FIN, no reset: every packet is dropped after the SUBACK, as when the broker's host loses
// power. The library's publish goes into the kernel's buffer and is never acknowledged; the
// monitor's connection sends nothing until its test publish, so only keep-alive probes find out.
TEST_F(NetworkFault, ABrokerThatVanishesIsNoticedWithinTheBound) {
  Broker = std::make_unique<TMosquitto>("127.0.0.1", MonitorPort);
  ASSERT_NO_FATAL_FAILURE(StartMonitor("127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor());
  {
    TMQTTClient Client("127.0.0.1", MonitorPort);
    ASSERT_TRUE(StartSession(Client, "fault/#"));

    Network->Filter(DropEverything);
    const auto Vanished = TClock::now();
    EXPECT_TRUE(Client.Publish("fault/vanish", "unheard")) << "the kernel still takes it";
    EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, VanishNoticeLimit))
        << "the library never noticed";
    const double LibrarySeconds = SecondsSince(Vanished);
    EXPECT_FALSE(Client.Publish("fault/vanish", "refused"));

    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        VanishNoticeLimit - (TClock::now() - Vanished));
    EXPECT_TRUE(Desktop->WaitForMessage("Enter State csFAILING", Left)) << "the window never did";
    const double MonitorSeconds = SecondsSince(Vanished);
    std::printf("vanished broker noticed: library after %.1f s, window after %.1f s\n",
                LibrarySeconds, MonitorSeconds);
    RecordProperty("LibraryNoticeSeconds", std::to_string(LibrarySeconds));
    RecordProperty("WindowNoticeSeconds", std::to_string(MonitorSeconds));
  }
  // The connection ends before the first test publish, unless the session came up so late that
  // the publish went into the buffer; the next one is refused then.
  const TLines Logged = WithoutWaitLines(Desktop->Messages());
  const auto Publishes = std::count(Logged.begin(), Logged.end(), "Publish: Topic= DummyTopic");
  EXPECT_TRUE(Publishes == 1 || Publishes == 2) << JoinText(Logged);
  TLines Expected = Join({OpeningLines("127.0.0.1"), RunningLines});
  Expected.insert(Expected.end(), Publishes == 2 ? 1 : 0, RefusedPublishLines[0]);
  ExpectLines(Join({Expected, RefusedPublishLines}));
  ExpectMonitorGaveBack();
  ExpectClosedCleanly();
}

// The brokers' host aborts every connection and sends each client a reset. The library's
// client has a broker of its own: reset first, it would show in the window as its will.
TEST_F(NetworkFault, AResetFromTheBrokersSideEndsTheSessionAtOnce) {
  Broker = std::make_unique<TMosquitto>("127.0.0.1", MonitorPort);
  const TMosquitto LibraryBroker("127.0.0.2", MonitorPort);
  ASSERT_NO_FATAL_FAILURE(StartMonitor("127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor());
  {
    TMQTTClient Client("127.0.0.2", MonitorPort);
    ASSERT_TRUE(StartSession(Client, "fault/#"));
    Network->ResetConnections(MonitorPort);
    EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, Prompt));
    EXPECT_FALSE(Client.Connected());
    EXPECT_FALSE(Client.Publish("fault/reset", "refused"));
  }
  // The window tells at its next test publish, which is refused.
  ExpectMonitorGaveBack();
  ASSERT_TRUE(Desktop->WaitForMessage("Enter State csFAILING", FirstTestPublish));
  ExpectLines(Join({OpeningLines("127.0.0.1"), RunningLines, RefusedPublishLines}));
  ExpectClosedCleanly();
}

// The name's first address drops every SYN, as silently filtered IPv6 does; its second address
// answers. The session comes up well within the monitor's CONNACK window.
TEST_F(NetworkFault, AnAddressThatNeverAnswersHidesNotTheNext) {
  const auto Addresses = NameWithTwoAddresses();
  if (!Hosts->Available()) GTEST_SKIP() << Hosts->Why();
  ASSERT_EQ(Addresses.size(), 2u);
  Broker = std::make_unique<TMosquitto>("127.0.0.1", MonitorPort, "listener 1883 ::1\n");
  Network->Filter(DropTo(Addresses[0]));

  {
    TMQTTClient Client(BrokerName, MonitorPort);
    ASSERT_TRUE(StartSession(Client, "fault/#", ConnAckWindow))
        << "no session within the monitor's CONNACK window";
    ASSERT_TRUE(Client.Publish("fault/second", "address"));
    std::unique_ptr<TMQTTMessage> Message;
    ASSERT_TRUE(ServeUntil([&] { return (Message = Client.NextMessage()) != nullptr; }, Prompt));
    EXPECT_EQ(Message->Payload, "address");
  }

  ASSERT_NO_FATAL_FAILURE(StartMonitor(BrokerName));
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor());
  ExpectLines(Join({OpeningLines(BrokerName), RunningLines}));
  ExpectClosedCleanly();
}

// Every address drops every SYN: the monitor times out waiting for CONNACK as on any broker that
// never answers, and a stop ends every attempt under way at once.
TEST_F(NetworkFault, AddressesThatAllNeverAnswerTimeOutAndStopAtOnce) {
  const auto Addresses = NameWithTwoAddresses();
  if (!Hosts->Available()) GTEST_SKIP() << Hosts->Why();
  Network->Filter(DropTo(Addresses.at(0)) + "\n" + DropTo(Addresses.at(1)));

  {
    TMQTTClient Client(BrokerName, MonitorPort);
    Client.Connect();
    // Both addresses are being tried once two sockets more are open.
    EXPECT_TRUE(ServeUntil([&] { return ResourcesOf("self").Sockets >= ProcessBefore.Sockets + 2; },
                           Prompt))
        << "the second address was not tried beside the first";
    EXPECT_EQ(Client.NextAck(), nullptr);
    const auto End = Client.ReadThread()->EndSignal();
    const auto Stopped = TClock::now();
    Client.AbortConnection();
    EXPECT_TRUE(WaitForThreadEnd(End, StopLimit)) << "the stop waited for the network";
    std::printf("the receive thread ended %.0f ms after the stop\n", SecondsSince(Stopped) * 1000);
  }

  ASSERT_NO_FATAL_FAILURE(StartMonitor(BrokerName));
  ASSERT_TRUE(Desktop->Click(ConnectPlace));
  ASSERT_TRUE(Desktop->WaitForMessage("Enter State csFAILING", Prompt));
  TLines Expected =
      Join({OpeningLines(BrokerName), {"ButtConnect Pressed", "Enter State CONNECT"}});
  Expected.insert(Expected.end(), 31, "Enter State WAIT_CONNECT");
  Expected.insert(Expected.end(), {"Error: ConnAck time out.", "Enter State csFAILING"});
  const TLines Logged = Desktop->Messages();
  EXPECT_EQ(Logged, Expected) << JoinText(Logged);
  ExpectMonitorGaveBack();
  ExpectClosedCleanly();
}

// A link with a 50 ms round trip, paced to 1 MB/s, between the clients and the broker: the
// session works, the test publish comes back, and a 16 MiB publication crosses whole although
// the socket stalls again and again on the way.
TEST_F(NetworkFault, ASlowPacedLinkCarriesTheSessionAndALargePublication) {
  Broker = std::make_unique<TMosquitto>("127.0.0.2", MonitorPort);
  Relay = std::make_unique<TLinkRelay>("127.0.0.1", MonitorPort, "127.0.0.2", MonitorPort,
                                       TLinkRelay::TLink{25ms, 1'000'000});
  ASSERT_NO_FATAL_FAILURE(StartMonitor("127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor());

  std::string Payload(16 << 20, ' ');
  for (size_t I = 0; I < Payload.size(); ++I) Payload[I] = "0123456789abcdef"[(I / 7) % 16];
  {
    TMQTTClient Client("127.0.0.1", MonitorPort);
    ASSERT_TRUE(StartSession(Client, "fault/#"));
    const auto Sending = TClock::now();
    EXPECT_TRUE(Client.Publish("fault/huge", Payload))
        << "refused after " << SecondsSince(Sending) << " s";
    std::printf("16 MiB written in %.1f s\n", SecondsSince(Sending));
    std::unique_ptr<TMQTTMessage> Message;
    ASSERT_TRUE(
        ServeUntil([&] { return (Message = Client.NextMessage()) != nullptr; }, LargeRoundTrip));
    EXPECT_EQ(Message->Topic, "fault/huge");
    EXPECT_TRUE(Message->Payload == Payload)
        << "the publication arrived damaged, " << Message->Payload.size() << " bytes";
    // Without its will, which the window would show.
    EXPECT_TRUE(Client.Disconnect());
  }

  // The monitor, subscribed to everything, gets the large publication too over its own slow
  // connection, and logs its first 255 characters; whether before or after its test publish
  // comes back depends on the machine.
  const std::string Huge = ("Topic= fault/huge Payload= " + Payload).substr(0, 255);
  ASSERT_TRUE(
      Desktop->WaitForMessage("Topic= DummyTopic Payload= DummyPayload", FirstTestPublish + 30s));
  ASSERT_TRUE(Desktop->WaitForMessage(Huge, LargeRoundTrip));
  TLines Logged = WithoutWaitLines(Desktop->Messages());
  EXPECT_EQ(std::erase(Logged, Huge), 1u) << JoinText(Logged);
  EXPECT_EQ(Logged,
            Join({OpeningLines("127.0.0.1"),
                  RunningLines,
                  {"Publish: Topic= DummyTopic", "Topic= DummyTopic Payload= DummyPayload"}}))
      << JoinText(Logged);
  ExpectClosedCleanly();
}

// The broker goes down and comes back on the same port while both sessions run: each connection
// ends, the window tells at its next test publish, and Connect works again.
TEST_F(NetworkFault, ABrokerRestartedUnderTheSessionIsToldAndConnectWorksAgain) {
  Broker = std::make_unique<TMosquitto>("127.0.0.1", MonitorPort);
  ASSERT_NO_FATAL_FAILURE(StartMonitor("127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor());
  {
    TMQTTClient Client("127.0.0.1", MonitorPort);
    ASSERT_TRUE(StartSession(Client, "fault/#"));
    Broker->Kill();
    Broker->Start();
    EXPECT_TRUE(ServeUntil([&] { return !Client.ReaderRunning(); }, Prompt));
    EXPECT_FALSE(Client.Publish("fault/restart", "refused"));
    ASSERT_TRUE(StartSession(Client, "fault/#")) << "Connect after the restart";
    EXPECT_TRUE(Client.Disconnect());
  }

  ASSERT_TRUE(Desktop->WaitForMessage("Enter State csFAILING", FirstTestPublish));
  ExpectMonitorGaveBack();
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor(2));
  ExpectLines(Join({OpeningLines("127.0.0.1"), RunningLines, RefusedPublishLines, RunningLines}));
  ExpectClosedCleanly();
}

}  // namespace
