/*
 * Drives the monitor's session one tick at a time against a scripted broker and compares the log
 * lines, the session state and the bytes on the wire with what each scenario expects. A fixture
 * binds the broker, starts the window and wraps the recurring steps: connect, get accepted, be
 * refused, have the broker close. Tables of cases run through parameterised suites, where the
 * row's index also picks the loopback address. The tests share the monitor's globals (BrokerIP,
 * MQTTClient, SessionState, HeldPassword), so BrokerIP must hold its final value before Connect is
 * pressed. Packets a broker sent are known to be queued in the client once its receive thread has
 * ended, and most exact tick counts rest on that.
 */
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "BrokerProcess.h"
#include "MainLoop.h"
#include "MonitorFixture.h"
#include "ProcessMemory.h"
#include "ScriptedBroker.h"
#include "ScriptedWebSocketPeer.h"
#include "TestCertificates.h"
#include "u_eventlog.h"
#include "u_timestamp.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

const QString Wait = "Enter State WAIT_CONNECT";
const QString NotAuthorised = "Connection refused: not authorised (5)";
// SUBSCRIBE with packet identifier 1, the one-byte filter "#" and QoS 0; the remaining length 6 is
// 2 + 2 + 1 + 1.
const auto SubscribeAllPacket = Hex("82 06 00 01 00 01 23 00");
// "DummyTopic", "DummyPayload", QoS 0, retain off
const auto TestPublishPacket =
    Hex("30 18 00 0A 44 75 6D 6D 79 54 6F 70 69 63 44 75 6D 6D 79 50 61 79 6C 6F 61 64");

// The session driven tick by tick against a broker scripted on 127.0.0.<Host>:1883, or on the
// next loopback address where that port is free.
class SessionDriver : public TMonitorTest {
 public:
  using TMonitorTest::MemoMessages;

  // The broker listens before the window starts, so a connect finds it at once. The window's
  // start-up lines are cleared from the memo but stay in the event file, which is why the two
  // differ by two lines later. A test that needs a URL rewrites BrokerIP after this call, since
  // the bare address is needed here.
  void Open(int Host) {
    BrokerIP = BrokerProcess::FirstLoopbackWithFreePort(1883, Host);
    Broker = std::make_unique<TScriptedBroker>(BrokerIP, 1883);
    Start();
    Window->Memo->clear();
  }

  // Hides the base's Tick to count the steps. The count is what the test of the 301st tick reads,
  // so a step made past this method would falsify it.
  void Tick() {
    TMonitorTest::Tick();
    ++Ticks;
  }
  void Tick(int Count) {
    for (int I = 0; I < Count; ++I) Tick();
  }
  // The lambdas of the case tables are not members of the fixture and reach only what is public
  // here, hence these forwarders.
  void PressConnect() { TMonitorTest::PressConnect(); }
  void PressDisconnect() { Window->ButtDisconnectClick(); }
  bool CloseWindow() { return Window->close(); }

  // Connect pressed and the client started: the broker has taken the connection and its CONNECT.
  void ConnectAndStart() {
    // The press only asks for a connection; the tick after it starts the client, so the broker has
    // nothing to accept before that tick. The session is then in csWAIT_CONNECT.
    PressConnect();
    Tick();
    ASSERT_TRUE(Broker->Accept());
    const auto Connect = Broker->ReadPacket();
    ASSERT_FALSE(Connect.empty());
    EXPECT_EQ(Connect[0], 0x10) << DescribePacket(Connect);
    ASSERT_NE(MQTTClient->ReadThread(), nullptr);
    // Taken while the client still has its receive thread. BrokerCloses waits on it later, and the
    // shared pointer keeps the signal alive whatever becomes of the client meanwhile.
    ReceiveEnd = MQTTClient->ReadThread()->EndSignal();
  }

  // The broker accepts; the session reaches csRUNNING and subscribes to everything.
  void RunUntilRunning() {
    // A CONNACK with return code 0, accepted.
    ASSERT_TRUE(Broker->Send(Hex("20 02 00 00")));
    ASSERT_TRUE(ServeUntil([] { return MQTTClient->Connected(); }, 5s));
    // The CONNACK is queued just after the client is marked connected.
    for (int I = 0; I < 30 && SessionState != csRUNNING; ++I) {
      // At most 30 ticks, fewer than the 31 waits after which a session gives up, so a slow
      // CONNACK cannot turn into a time-out in this loop.
      Tick();
      ServeUntil([] { return SessionState == csRUNNING; }, 10ms);
    }
    ASSERT_EQ(SessionState, csRUNNING);
    // Reading the SUBSCRIBE also takes it off the connection, so the next ReadPacket of a test
    // returns what the session sends afterwards.
    const auto Subscribe = Broker->ReadPacket();
    EXPECT_EQ(Subscribe, SubscribeAllPacket) << DescribePacket(Subscribe);
  }

  // The broker closes the connection and the client has seen its receive thread end, so that
  // everything the broker sent before is in the client's queues.
  void BrokerCloses() {
    // The wait comes between the close and the check: the thread ends after reading what was sent
    // before the close. Ticks made after this call therefore meet full queues and their number no
    // longer depends on the network.
    Broker->CloseClient();
    ASSERT_TRUE(WaitForThreadEnd(ReceiveEnd, 10s));
    ASSERT_FALSE(MQTTClient->Connected());
  }

  // Return code 5, not authorised. The refusal is queued on return but not yet handled: the next
  // tick reads it.
  void RefuseConnection() {
    ASSERT_TRUE(Broker->Send(Hex("20 02 00 05")));
    BrokerCloses();
  }

  // Ticks, serving the main thread between them, until Done or 50 ticks.
  bool TickUntil(const std::function<bool()>& Done) {
    // Done is asked before each tick, so a condition that already holds costs no tick. Each round
    // serves the main thread for at most 10 ms.
    for (int I = 0; I < 50 && !Done(); ++I) {
      Tick();
      ServeUntil(Done, 10ms);
    }
    return Done();
  }

  // Unlike TickUntil, nothing is served between the ticks and the loop stops at the tick that
  // wrote the line, so Ticks then tells exactly when it came.
  void TickUntilLogged(const QString& Line, int MaxTicks) {
    for (int I = 0; I < MaxTicks && !MemoMessages().contains(Line); ++I) Tick();
    ASSERT_TRUE(MemoMessages().contains(Line)) << Line.toStdString();
  }

  // Null until Open: a test that calls only Start has no broker.
  std::unique_ptr<TScriptedBroker> Broker;
  std::shared_ptr<const TThreadEnd> ReceiveEnd;
  int Ticks = 0;
};

// How many steps a session waits for CONNACK depends on the network; the rows compare the
// lines with each run of waiting steps written once.
QStringList WithWaitsCollapsed(const QStringList& Lines) {
  // Wait, Wait, an error, Wait, Wait becomes Wait, the error, Wait: only neighbours are merged, so
  // a line logged in the middle of the waiting keeps its place. The check for an empty list guards
  // the call of last().
  QStringList Collapsed;
  for (const QString& Line : Lines) {
    if (Line != Wait || Collapsed.isEmpty() || Collapsed.last() != Wait) Collapsed << Line;
  }
  return Collapsed;
}

// One row of the transition table. Drive is a plain function pointer, so its lambda can capture
// nothing and works through the driver and the monitor's globals. Lines is compared after runs of
// waits are collapsed.
struct TSessionCase {
  const char* Name;
  void (*Drive)(SessionDriver&);
  QStringList Lines;
  TConnectionState FinalState;
};

// The sixteen rows use the hosts 20 to 35, by index. Other tests here start at host 40, so the
// table has room for twenty rows before addresses are shared.
const TSessionCase SessionCases[] = {
    {"ticks_before_connect_do_nothing_and_disconnect_is_forgotten",
     [](SessionDriver& S) {
       // No client exists yet, so the ticks leave the request pending and write nothing. The
       // connect request then drops it: the tick after it goes on to csWAIT_CONNECT with no
       // "Terminating Session" line.
       S.Tick(3);
       S.PressDisconnect();
       S.Tick(3);
       EXPECT_TRUE(TerminateRequested) << "pending until a connect request";
       S.PressConnect();
       S.Tick();
     },
     {"ButtDisconnect Pressed", "ButtConnect Pressed", "Enter State CONNECT"},
     csWAIT_CONNECT},

    {"refused_connack_fails_without_a_retry",
     [](SessionDriver& S) {
       // The first of the four ticks reads the CONNACK and logs the refusal, the second runs
       // csFAILING and ends in csIDLE. The other two show that no new attempt follows.
       S.ConnectAndStart();
       S.RefuseConnection();
       S.Tick(4);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", NotAuthorised,
      "Enter State csFAILING"},
     csIDLE},

    {"refusal_with_a_code_of_no_meaning_says_its_number",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       // MQTT 3.1 and 3.1.1 define the return codes 0 to 5 only, so 7 has no words and the line
       // gives the number in their place.
       ASSERT_TRUE(S.Broker->Send(Hex("20 02 00 07")));
       S.BrokerCloses();
       S.Tick(4);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK",
      "Connection refused: return code 7 (7)", "Enter State csFAILING"},
     csIDLE},

    // Before its CONNACK, an attempt that a broker closed or answered with bytes that are no MQTT
    // once ended with the time-out's lines alone.
    {"broker_closing_before_its_connack_says_why_before_the_time_out",
     [](SessionDriver& S) {
       // The lost connection is logged but does not end the attempt: the session goes on waiting
       // until its time-out. That is why Wait stands on both sides of the error in the expected
       // lines.
       S.ConnectAndStart();
       S.BrokerCloses();
       ASSERT_TRUE(ServeUntil([] { return !MQTTClient->ReaderRunning(); }, 10s));
       // Enough for the 31 waits, the time-out and the step through csFAILING, whose last state is
       // csIDLE.
       S.Tick(33);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Error: broker closed the connection",
      Wait, "Error: ConnAck time out.", "Enter State csFAILING"},
     csIDLE},

    {"hostile_bytes_before_the_connack_say_why_before_the_time_out",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       // A remaining length of five bytes: no MQTT packet has one.
       ASSERT_TRUE(S.Broker->Send(Hex("20 FF FF FF FF 7F")));
       // The broker keeps its side open, so BrokerCloses would not do here: the client has to end
       // its receive thread by itself on reading the malformed length.
       ASSERT_TRUE(WaitForThreadEnd(S.ReceiveEnd, 10s));
       ASSERT_TRUE(ServeUntil([] { return !MQTTClient->ReaderRunning(); }, 10s));
       S.Tick(33);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait,
      "Error: broker sent bytes that are not MQTT", Wait, "Error: ConnAck time out.",
      "Enter State csFAILING"},
     csIDLE},

    {"plain_connection_closed_on_port_8883_suggests_mqtts",
     [](SessionDriver& S) {
       // A second broker on the TLS port stands in for the one Open made, which gets no connection
       // in this row. It is local to the lambda, so the whole attempt has to be played before the
       // lambda returns.
       const std::string Address = BrokerProcess::FirstLoopbackWithFreePort(8883, 40);
       TScriptedBroker TLSPort(Address, 8883);
       BrokerIP = "mqtt://" + Address + ":8883";
       S.PressConnect();
       S.Tick();
       ASSERT_TRUE(TLSPort.Accept());
       // 0x10 is the first byte of a CONNECT in the clear; a TLS client would open with a
       // handshake record.
       EXPECT_EQ(TLSPort.ReadPacket()[0], 0x10);
       TLSPort.CloseClient();
       ASSERT_TRUE(ServeUntil([] { return !MQTTClient->ReaderRunning(); }, 10s));
       S.Tick(33);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait,
      "Error: broker closed the connection (port 8883 is the port for TLS: use mqtts://)", Wait,
      "Error: ConnAck time out.", "Enter State csFAILING"},
     csIDLE},

    {"nothing_listening_says_why_before_the_time_out",
     [](SessionDriver& S) {
       // BrokerIP is still the bare address from Open, so the scheme and port 1 can be put around
       // it. The broker listens on port 1883 of that address, and the connect to port 1 is
       // refused.
       BrokerIP = "mqtt://" + BrokerIP + ":1";
       S.PressConnect();
       S.Tick();
       ASSERT_TRUE(ServeUntil([] { return !MQTTClient->ReaderRunning(); }, 10s));
       S.Tick(33);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Error: connection refused", Wait,
      "Error: ConnAck time out.", "Enter State csFAILING"},
     csIDLE},

    {"acknowledgements_and_publications_are_logged_one_of_each_per_step",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RunUntilRunning();
       // SUBACK 1/0, PUBLISH "a/b" "hi\n!", PINGRESP, UNSUBACK 7
       ASSERT_TRUE(S.Broker->Send(
           Hex("90 03 00 01 00  30 09 00 03 61 2F 62 68 69 0A 21  D0 00  B0 02 00 07")));
       S.BrokerCloses();
       S.Tick();
       // mid(5) skips the five lines up to "Enter RUNNING state". One tick has written one
       // publication and one acknowledgement although more acknowledgements are queued, and the
       // newline in the payload is shown as \x0A. The PINGRESP never gets a line.
       EXPECT_EQ(WithWaitsCollapsed(S.MemoMessages()).mid(5),
                 (QStringList{"Topic= a/b Payload= hi\\x0A!", "Received SUBACK:      1 0"}));
       S.Tick(3);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", "Enter RUNNING state",
      "Topic= a/b Payload= hi\\x0A!", "Received SUBACK:      1 0", "Received UNSUBACK:      7"},
     csRUNNING},

    {"test_message_is_published_on_the_301st_tick",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RunUntilRunning();
       S.TickUntilLogged("Publish: Topic= DummyTopic", 310);
       // RunUntilRunning takes a varying number of ticks, yet the total is 301 every time, so the
       // ticks spent connecting count too.
       EXPECT_EQ(S.Ticks, 301);
       const auto Packet = S.Broker->ReadPacket();
       EXPECT_EQ(Packet, TestPublishPacket) << DescribePacket(Packet);
       S.Tick(3);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", "Enter RUNNING state",
      "Publish: Topic= DummyTopic"},
     csRUNNING},

    {"refused_test_publish_fails_the_session",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RunUntilRunning();
       // The session stays in csRUNNING after the close and notices it only when the test
       // publication of tick 301 is refused. The two ticks after that run csFAILING and rest in
       // csIDLE.
       S.BrokerCloses();
       S.TickUntilLogged("Error: Publish Failed.", 310);
       S.Tick(2);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", "Enter RUNNING state",
      "Publish: Topic= DummyTopic", "Error: Publish Failed.", "Enter State csFAILING"},
     csIDLE},

    {"disconnect_in_connect",
     [](SessionDriver& S) {
       S.PressConnect();
       S.PressDisconnect();
       // Both requests are pending at this tick. The state's own step runs before the termination,
       // so the client is started first and the broker does get a connection to accept, which is
       // then closed.
       S.Tick();
       ASSERT_TRUE(S.Broker->Accept());
       S.Tick(2);
       EXPECT_TRUE(S.Broker->PeerClosed()) << "the started client was aborted";
     },
     {"ButtConnect Pressed", "ButtDisconnect Pressed", "Enter State CONNECT", "Terminating Session",
      "Enter State csFAILING"},
     csIDLE},

    {"disconnect_in_wait_connect",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.PressDisconnect();
       S.Tick(3);
       EXPECT_TRUE(S.Broker->PeerClosed());
     },
     {"ButtConnect Pressed", "Enter State CONNECT", "ButtDisconnect Pressed", Wait,
      "Terminating Session", "Enter State csFAILING"},
     csIDLE},

    {"disconnect_in_running",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RunUntilRunning();
       S.PressDisconnect();
       S.Tick(3);
       EXPECT_TRUE(S.Broker->PeerClosed());
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", "Enter RUNNING state",
      "ButtDisconnect Pressed", "Terminating Session", "Enter State csFAILING"},
     csIDLE},

    {"disconnect_in_failing_aborts_twice",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RefuseConnection();
       S.Tick();
       ASSERT_EQ(SessionState, csFAILING);
       // The request comes while csFAILING has not run yet. The next tick runs it, then handles
       // the termination, which sets csFAILING again; the tick after runs it a second time and
       // ends in csIDLE. Hence the line "Enter State csFAILING" twice.
       S.PressDisconnect();
       S.Tick(3);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", NotAuthorised,
      "ButtDisconnect Pressed", "Enter State csFAILING", "Terminating Session",
      "Enter State csFAILING"},
     csIDLE},

    {"disconnect_in_idle_after_a_session",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RefuseConnection();
       S.Tick(2);
       // With a client left from the ended session, a disconnect in csIDLE does take effect and
       // passes through csFAILING once more, unlike the one in the first row.
       S.PressDisconnect();
       S.Tick(3);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", NotAuthorised,
      "Enter State csFAILING", "ButtDisconnect Pressed", "Terminating Session",
      "Enter State csFAILING"},
     csIDLE},

    {"connect_while_running_replaces_the_connection",
     [](SessionDriver& S) {
       S.ConnectAndStart();
       S.RunUntilRunning();
       // Kept only to compare addresses: the client behind it is gone after the press and must not
       // be used through it.
       const TMQTTClient* Old = MQTTClient.get();
       S.PressConnect();
       EXPECT_NE(MQTTClient.get(), Old);
       // Checked before the next tick: the press itself aborts the old connection, and the tick
       // then opens the new one.
       EXPECT_TRUE(S.Broker->PeerClosed()) << "the replaced client was aborted";
       S.Tick();
       ASSERT_TRUE(S.Broker->Accept());
       const auto Connect = S.Broker->ReadPacket();
       ASSERT_FALSE(Connect.empty());
       EXPECT_EQ(Connect[0], 0x10) << DescribePacket(Connect);
     },
     {"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK", "Enter RUNNING state",
      "ButtConnect Pressed", "Enter State CONNECT"},
     csWAIT_CONNECT},
};

// The parameter is an index, not a row, because the loopback address is derived from it as well.
class SessionControllerTest : public SessionDriver, public testing::WithParamInterface<size_t> {};

TEST_P(SessionControllerTest, LinesAndStateFollowTheTransitionTable) {
  const TSessionCase& Case = SessionCases[GetParam()];
  // Each case has its own loopback address, so that parallel runs never share port 1883.
  Open(20 + static_cast<int>(GetParam()));
  // A failed ASSERT inside a row's lambda leaves only that lambda. The comparisons below still run
  // and show the lines reached so far.
  Case.Drive(*this);
  EXPECT_EQ(WithWaitsCollapsed(MemoMessages()), Case.Lines);
  EXPECT_EQ(SessionState, Case.FinalState);
  EXPECT_EQ(EventFileMessages().size(), static_cast<size_t>(MemoMessages().size()) + 2)
      << "every window line is in the event file, after the two start-up lines";
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// unique, so a new row's Name must keep to that.
INSTANTIATE_TEST_SUITE_P(Steps, SessionControllerTest,
                         testing::Range<size_t>(0, std::size(SessionCases)),
                         [](const testing::TestParamInfo<size_t>& Info) {
                           return SessionCases[Info.param].Name;
                         });

// The CONNECT a session sends, written from the packet layout: MQTT 3.1, flags, keep-alive 40,
// "Tarvisk", the will "Tarvisk died" on "lwt", then the user and the password when given.
const auto PlainConnect =
    Hex("10 28 00 06 4D 51 49 73 64 70 03 06 00 28 00 07 54 61 72 76 69 73 6B 00 03 6C 77 74 "
        "00 0C 54 61 72 76 69 73 6B 20 64 69 65 64");
// User "alice", password "s3cret": flags 0xC6, 15 bytes more.
const auto AliceConnect =
    Hex("10 37 00 06 4D 51 49 73 64 70 03 C6 00 28 00 07 54 61 72 76 69 73 6B 00 03 6C 77 74 "
        "00 0C 54 61 72 76 69 73 6B 20 64 69 65 64 00 05 61 6C 69 63 65 00 06 73 33 63 72 65 74");

// The same at MQTT 5 ("MQTT", level 5): no properties, none for the will.
const auto AliceConnect5 =
    Hex("10 37 00 04 4D 51 54 54 05 C6 00 28 00 00 07 54 61 72 76 69 73 6B 00 00 03 6C 77 74 "
        "00 0C 54 61 72 76 69 73 6B 20 64 69 65 64 00 05 61 6C 69 63 65 00 06 73 33 63 72 65 74");

// ConnAck is the broker's whole answer in hex, Line what the window must say of it, and Forgotten
// whether the held password must be gone afterwards.
struct TRefusalCase {
  const char* Name;
  bool Level5;
  const char* ConnAck;
  QString Line;
  bool Forgotten;
};

// The password is dropped where the broker judged the credentials or the right to connect (4, 5,
// 0x86, 0x87) and kept where the refusal says nothing of them (3, 0x9C). In the last row the
// property length 0x0A is 1 for the identifier 0x1C, 2 for the string's length and 7 for
// "b2:1884".
const TRefusalCase RefusalCases[] = {
    {"code_4", false, "20 02 00 04", "Connection refused: bad user name or password (4)", true},
    {"code_5", false, "20 02 00 05", "Connection refused: not authorised (5)", true},
    {"code_3", false, "20 02 00 03", "Connection refused: server unavailable (3)", false},
    // mosquitto 2.0.11's answer to a wrong password at level 5.
    {"level5_0x87", true, "20 03 00 87 00", "Connection refused: not authorized (0x87)", true},
    {"level5_0x86_with_a_Reason_String", true, "20 08 00 86 05 1F 00 02 6E 6F",
     "Connection refused: bad user name or password (0x86): no", true},
    {"level5_0x9C_with_a_Server_Reference", true, "20 0D 00 9C 0A 1C 00 07 62 32 3A 31 38 38 34",
     "Connection refused: use another server (0x9C): server reference b2:1884", false},
};

class SessionCredentialsTest : public SessionDriver, public testing::WithParamInterface<size_t> {};

TEST_P(SessionCredentialsTest, TheHeldPasswordGoesIntoConnectAndARefusalOfItForgetsIt) {
  const TRefusalCase& Case = RefusalCases[GetParam()];
  Open(50 + static_cast<int>(GetParam()));
  // The URL names the user but not the password, so the password in the CONNECT can only come from
  // HeldPassword.
  BrokerIP = "mqtt://alice@" + BrokerIP + (Case.Level5 ? "?protocol=5" : "");
  // Parsed from the rewritten BrokerIP, so the password is held for exactly the address about to
  // be connected to. Setting it before the line above would tie it to the bare address. std::get
  // throws if the URL did not parse.
  HeldPassword = THeldPassword{std::get<TBrokerURL>(ParseBrokerURL(BrokerIP)), "s3cret"};
  PressConnect();
  Tick();
  ASSERT_TRUE(Broker->Accept());
  const auto Connect = Broker->ReadPacket();
  EXPECT_EQ(Connect, Case.Level5 ? AliceConnect5 : AliceConnect) << DescribePacket(Connect);
  // ConnectAndStart is not used here because it reads the CONNECT itself, so the signal
  // BrokerCloses waits on has to be fetched by hand.
  ReceiveEnd = MQTTClient->ReadThread()->EndSignal();

  ASSERT_TRUE(Broker->Send(Hex(Case.ConnAck)));
  BrokerCloses();
  Tick(3);
  EXPECT_EQ(WithWaitsCollapsed(MemoMessages()),
            (QStringList{"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK",
                         Case.Line, "Enter State csFAILING"}));
  EXPECT_EQ(HeldPassword.has_value(), !Case.Forgotten);
  EXPECT_EQ(SessionState, csIDLE) << "nothing reconnects by itself";
}

INSTANTIATE_TEST_SUITE_P(Codes, SessionCredentialsTest,
                         testing::Range<size_t>(0, std::size(RefusalCases)),
                         [](const testing::TestParamInfo<size_t>& Info) {
                           return std::string(RefusalCases[Info.param].Name);
                         });

class SessionConnectPacketTest : public SessionDriver {};

// BrokerIP is the bare address Open chose, with no scheme, user or parameter. The whole packet is
// compared, so a change of any default in the CONNECT shows here.
TEST_F(SessionConnectPacketTest, APlainAddressSendsTheConnectItAlwaysDid) {
  Open(49);
  PressConnect();
  Tick();
  ASSERT_TRUE(Broker->Accept());
  const auto Connect = Broker->ReadPacket();
  EXPECT_EQ(Connect, PlainConnect) << DescribePacket(Connect);
}

// "tarvisk-2" at MQTT 3.1.1 ("MQTT", level 4): the will follows the identifier.
const auto OwnIdentifierConnect =
    Hex("10 2A 00 04 4D 51 54 54 04 06 00 28 00 09 74 61 72 76 69 73 6B 2D 32 00 03 6C 77 74 "
        "00 0E 74 61 72 76 69 73 6B 2D 32 20 64 69 65 64");

TEST_F(SessionConnectPacketTest, TheURLsParametersChooseTheConnectAndTheSubscriptionsInOrder) {
  Open(48);
  // The "#" of the first filter is written %23, since a bare one would begin the URL's fragment.
  // The "+" of the second filter stays as it is and must not be read as a space, as the bytes of
  // the second SUBSCRIBE show.
  BrokerIP = "mqtt://" + BrokerIP + "/?protocol=3.1.1&id=tarvisk-2&topic=a/%23&topic=b/+/c";
  PressConnect();
  Tick();
  ASSERT_TRUE(Broker->Accept());
  const auto Connect = Broker->ReadPacket();
  EXPECT_EQ(Connect, OwnIdentifierConnect) << DescribePacket(Connect);
  ASSERT_TRUE(Broker->Send(Hex("20 02 00 00")));
  ASSERT_TRUE(TickUntil([] { return SessionState == csRUNNING; }));
  // Each filter has a SUBSCRIBE of its own, in the order given.
  const auto First = Broker->ReadPacket();
  // Remaining length 8 is 2 for the identifier, 2 + 3 for "a/#" and 1 for the QoS; the second
  // packet has identifier 2 and length 10 for the five bytes of "b/+/c".
  EXPECT_EQ(First, Hex("82 08 00 01 00 03 61 2F 23 00")) << DescribePacket(First);
  const auto Second = Broker->ReadPacket();
  EXPECT_EQ(Second, Hex("82 0A 00 02 00 05 62 2F 2B 2F 63 00")) << DescribePacket(Second);
  ASSERT_TRUE(Broker->Send(Hex("90 03 00 01 00  90 03 00 02 00")));
  EXPECT_TRUE(TickUntil([] { return MemoMessages().contains("Received SUBACK:      2 0"); }));
  EXPECT_EQ(WithWaitsCollapsed(MemoMessages()),
            (QStringList{"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK",
                         "Enter RUNNING state", "Received SUBACK:      1 0",
                         "Received SUBACK:      2 0"}));
}

// Over a WebSocket the monitor asks for the address's path and sends the CONNECT and SUBSCRIBE it
// always did, framed; its lines are those of any address.
TEST_F(SessionConnectPacketTest, AWebSocketAddressCarriesTheSamePacketsAndLines) {
  Open(46);
  // The port is spelled out because a ws address without one means port 80.
  BrokerIP = "ws://" + BrokerIP + ":1883/broker/ws";
  PressConnect();
  Tick();
  ASSERT_TRUE(Broker->Accept());
  // The peer works over the connection just accepted, so it can only be made after Accept; the
  // HTTP upgrade has to be answered before any MQTT byte comes.
  TScriptedWebSocketPeer Peer(*Broker);
  const std::string Request = Peer.Upgrade();
  EXPECT_EQ(Request.rfind("GET /broker/ws HTTP/1.1\r\n", 0), 0u) << Request;
  // Read by number of bytes, since a WebSocket frame need not hold exactly one MQTT packet.
  EXPECT_EQ(Peer.ReadPayload(PlainConnect.size()), PlainConnect);
  // Opcode 0x2 is a binary frame, the only kind MQTT may travel in.
  ASSERT_TRUE(Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("20 02 00 00"))));
  ASSERT_TRUE(TickUntil([] { return SessionState == csRUNNING; }));
  const auto Subscribe = Hex("82 06 00 01 00 01 23 00");
  EXPECT_EQ(Peer.ReadPayload(Subscribe.size()), Subscribe);
  ASSERT_TRUE(Peer.Send(TScriptedWebSocketPeer::Frame(0x2, Hex("90 03 00 01 00"))));
  EXPECT_TRUE(TickUntil([] { return MemoMessages().contains("Received SUBACK:      1 0"); }));
  EXPECT_EQ(Peer.Fault(), "");
  EXPECT_EQ(WithWaitsCollapsed(MemoMessages()),
            (QStringList{"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK",
                         "Enter RUNNING state", "Received SUBACK:      1 0"}));
}

// At MQTT 5: the address's own id in a level-5 CONNECT that carries no property, a refused filter
// in the protocol's words, a publication's properties on a line of their own, and a broker's
// DISCONNECT named at once, the session failing with it.
const auto OwnIdentifierConnect5 =
    Hex("10 2C 00 04 4D 51 54 54 05 06 00 28 00 00 09 74 61 72 76 69 73 6B 2D 35 00 00 03 6C 77 "
        "74 00 0E 74 61 72 76 69 73 6B 2D 35 20 64 69 65 64");

TEST_F(SessionConnectPacketTest, Level5SaysWhatTheBrokerSaysAndWhatAPublicationCarries) {
  Open(47);
  BrokerIP = "mqtt://" + BrokerIP + "/?protocol=5&id=tarvisk-5";
  PressConnect();
  Tick();
  ASSERT_TRUE(Broker->Accept());
  const auto Connect = Broker->ReadPacket();
  EXPECT_EQ(Connect, OwnIdentifierConnect5) << DescribePacket(Connect);
  ReceiveEnd = MQTTClient->ReadThread()->EndSignal();
  ASSERT_TRUE(Broker->Send(Hex("20 03 00 00 00")));
  ASSERT_TRUE(TickUntil([] { return SessionState == csRUNNING; }));
  const auto Subscribe = Broker->ReadPacket();
  // One byte longer than at level 3 or 4: after the identifier 00 01 comes a property length of 0.
  EXPECT_EQ(Subscribe, Hex("82 07 00 01 00 00 01 23 00")) << DescribePacket(Subscribe);
  // "Not authorized"; then a publication with every property a publication carries (a tick
  // writes a publication's lines before an acknowledgement's).
  ASSERT_TRUE(Broker->Send(Hex("90 04 00 01 00 87")));
  ASSERT_TRUE(TickUntil(
      [&] { return MemoMessages().contains("Subscription refused: not authorized (0x87)"); }));
  // Remaining length 0x24 = 36: 3 for the topic "x", 1 for the property length, 31 (0x1F) for the
  // properties and 1 for the payload "y".
  ASSERT_TRUE(Broker->Send(
      Hex("30 24 00 01 78 1F 01 01 02 00 00 00 3C 03 00 03 74 2F 70 08 00 01 72 09 00 02 01 02 0B "
          "07 26 00 01 61 00 01 62 79")));
  const QString Properties =
      "Properties= Payload Format Indicator: 1; Message Expiry Interval: 60; Content Type: t/p; "
      "Response Topic: r; Correlation Data: 0102; Subscription Identifier: 7; User Property: a=b";
  ASSERT_TRUE(TickUntil([&] { return MemoMessages().contains(Properties); }));
  // Session taken over, with a Reason String.
  ASSERT_TRUE(Broker->Send(Hex("E0 0A 8E 08 1F 00 05 6F 74 68 65 72")));
  // The broker does not close here: the DISCONNECT alone must end the receive thread, and the
  // session must then reach csIDLE without waiting for a publication to fail.
  ASSERT_TRUE(WaitForThreadEnd(ReceiveEnd, 10s));
  ASSERT_TRUE(TickUntil([] { return SessionState == csIDLE; }));
  // The SUBACK line gives the reason code in decimal, 135, and the refusal line gives the same
  // code as 0x87.
  EXPECT_EQ(WithWaitsCollapsed(MemoMessages()),
            (QStringList{"ButtConnect Pressed", "Enter State CONNECT", Wait, "Received CONNACK",
                         "Enter RUNNING state", "Received SUBACK:      1 135",
                         "Subscription refused: not authorized (0x87)", "Topic= x Payload= y",
                         Properties, "Error: broker disconnected: session taken over (0x8E): other",
                         "Enter State csFAILING"}));
}

// A file of the address that cannot be used ends the attempt before any socket opens; its line
// names the file.
TEST_F(SessionConnectPacketTest, AFileThatCannotBeUsedIsNamedInTheAttemptsLine) {
  const TTestCertificates Certificates;
  // A real certificate, so that the third case gets past loading it and fails on the key.
  const std::string Cert = Certificates.Client().Cert;
  const std::pair<std::string, std::string> Cases[] = {
      {"cafile=/nonexistent/ca.pem", "cannot load the CA file /nonexistent/ca.pem: "},
      {"cert=/nonexistent/m.pem&key=/nonexistent/m.key",
       "cannot load the client certificate /nonexistent/m.pem: "},
      {"cert=" + Cert + "&key=/nonexistent/m.key",
       "cannot use the client key /nonexistent/m.key: "},
  };
  // Start without Open: no broker is needed, as no attempt gets as far as a connection.
  Start();
  for (const auto& [Parameters, Words] : Cases) {
    SCOPED_TRACE(Parameters);
    Window->Memo->clear();
    BrokerIP = "mqtts://127.0.0.1:1?" + Parameters;
    // The attempt before is still waiting for its time-out; this press replaces its client, so the
    // rounds need no pause between them.
    PressConnect();
    Tick();
    ASSERT_TRUE(ServeUntil([] { return !MQTTClient->ReaderRunning(); }, 10s));
    Tick();
    const QStringList Lines = MemoMessages();
    // The press, "Enter State CONNECT", one wait and the error. Only the beginning of the error is
    // compared, because the reason after it is not worded by the test.
    ASSERT_EQ(Lines.size(), 4) << Lines.join('\n').toStdString();
    EXPECT_TRUE(Lines[3].startsWith(QString::fromStdString("Error: bad options: " + Words)))
        << Lines[3].toStdString();
  }
}

class SessionTimeOutTest : public SessionDriver {};

TEST_F(SessionTimeOutTest, SilentBrokerTimesOutAfterExactly31Waits) {
  Open(19);
  ConnectAndStart();
  Tick(30);
  EXPECT_EQ(SessionState, csWAIT_CONNECT) << "30 waits are not yet a time-out";
  // The first of these ticks makes the 31st wait, and the three together carry the session through
  // the time-out and csFAILING into csIDLE.
  Tick(3);

  QStringList Expected{"ButtConnect Pressed", "Enter State CONNECT"};
  for (int I = 0; I < 31; ++I) Expected << Wait;
  Expected << "Error: ConnAck time out."
           << "Enter State csFAILING";
  // Compared without collapsing the waits, since their exact number is the point here.
  EXPECT_EQ(MemoMessages(), Expected);
  EXPECT_EQ(SessionState, csIDLE);
  EXPECT_TRUE(Broker->PeerClosed()) << "the connection was aborted";
}

// Publications whose line is longer than the 255 bytes the event log keeps.
class SessionLongPublicationTest : public SessionDriver {};

TEST_F(SessionLongPublicationTest, AHugePayloadIsCutBeforeItsLineIsJoined) {
  Open(18);
  ConnectAndStart();
  RunUntilRunning();

  // Topic "big" and a 32 MiB payload: remaining length 2 + 3 + 33554427 = 2^25.
  auto Huge = Hex("30 80 80 80 10 00 03 62 69 67");
  Huge.resize(Huge.size() + 33554427, 'p');
  ASSERT_TRUE(Broker->Send(Huge));
  // Swapping with an empty temporary gives the test's own 32 MiB back before memory is measured;
  // clear() would keep the capacity.
  TScriptedBroker::Bytes().swap(Huge);
  auto Packet = [](const std::string& Header, const std::string& Rest) {
    auto Bytes = Hex(Header);
    Bytes.insert(Bytes.end(), Rest.begin(), Rest.end());
    return Bytes;
  };
  struct TRow {
    TScriptedBroker::Bytes Publish;
    std::string Line;
  };
  // The first line has 7 + 3 + 10 = 20 bytes before the payload, so 235 of its bytes fit into 255.
  // The lengths in the headers come lowest seven bits first: F0 01 is 112 + 128 = 240, which is 2
  // + 1 + 237.
  const TRow Rows[] = {
      {{}, "Topic= big Payload= " + std::string(235, 'p')},  // sent above
      // 255 bytes exactly: the payload whole.
      {Packet("30 F0 01 00 01", "e" + std::string(237, 'q')),
       "Topic= e Payload= " + std::string(237, 'q')},
      // Cut inside " Payload= ".
      {Packet("30 F9 01 00 F4", std::string(244, 't') + "abc"),
       "Topic= " + std::string(244, 't') + " Pay"},
      // Cut inside the topic.
      {Packet("30 AF 02 01 2C", std::string(300, 'a') + "x"), "Topic= " + std::string(248, 'a')},
  };
  // Starts at 1: row 0 has no packet of its own, the huge one having gone out already.
  for (size_t I = 1; I < std::size(Rows); ++I) ASSERT_TRUE(Broker->Send(Rows[I].Publish));
  BrokerCloses();

  // The tick that logs the huge publication.
  const bool PeakReset = ProcessMemory::ResetPeakResident();
  const long Resident = ProcessMemory::ResidentBytes();
  Tick();
  const long Peak = ProcessMemory::PeakResidentBytes();
  Tick(std::size(Rows) - 1);

  QStringList Lines;
  for (const TRow& Row : Rows) Lines << QString::fromStdString(Row.Line);
  EXPECT_EQ(WithWaitsCollapsed(MemoMessages()).mid(5), Lines);
  const auto Logged = EventFileMessages();
  ASSERT_GE(Logged.size(), std::size(Rows));
  for (size_t I = 0; I < std::size(Rows); ++I)
    EXPECT_EQ(Logged[Logged.size() - std::size(Rows) + I], Rows[I].Line) << "row " << I;

  std::printf("Resident before the tick %ld KiB, peak during it %ld KiB\n", Resident / 1024,
              Peak / 1024);
  // Where the peak could not be reset it may still be that of receiving the payload, and a
  // sanitizer's memory says nothing of the monitor's, so neither is judged.
  if (PeakReset && !ProcessMemory::Sanitized) {
    // The line costs bytes; a copy of the payload would cost 32 MiB.
    EXPECT_LT(Peak - Resident, 4L << 20) << "the tick copied the payload";
  }
}

// What the client still holds when the window closes: three publications, and a SUBACK, a
// PINGRESP and an UNSUBACK between them, all sent before the broker closed the connection, so
// that all of it is queued.
class SessionCloseTest : public SessionDriver {
 protected:
  void QueueFromTheBroker(int Host) {
    // Every reading of the clock is a millisecond later, so that each line shows its own.
    SetClock([Reading = 0]() mutable {
      ++Reading;
      // The 1234th reading gives second 1 and millisecond 234.
      return TLocalTime{2026, 12, 16, 12, 0, Reading / 1000, Reading % 1000};
    });
    // The clock is set before the window starts, so the start-up lines are stamped by it as well.
    Open(Host);
    ConnectAndStart();
    RunUntilRunning();
    // PUBLISH a/b "hi\n!", SUBACK 1/0, PUBLISH c "1", PINGRESP, PUBLISH c "2", UNSUBACK 7
    ASSERT_TRUE(
        Broker->Send(Hex("30 09 00 03 61 2F 62 68 69 0A 21  90 03 00 01 00  "
                         "30 04 00 01 63 31  D0 00  30 04 00 01 63 32  B0 02 00 07")));
    BrokerCloses();
  }

  // The close's reports, read (and dismissed) while the close waits for them.
  QStringList CloseReadingReports() {
    // Window->close() does not return while a report is open, so the dialogs have to be handled
    // from within it: the timer fires in the event loop the report runs, notes each text and
    // closes the dialog. Shown is declared before the timer and so outlives the callback that
    // writes to it.
    QStringList Shown;
    QTimer Reader;
    QObject::connect(&Reader, &QTimer::timeout, [&] {
      for (QMessageBox* Dialog : VisibleErrorDialogs()) {
        Shown << Dialog->text();
        Dialog->close();
      }
    });
    Reader.start(1);
    EXPECT_TRUE(Window->close());
    EXPECT_FALSE(Window->isVisible());
    return Shown;
  }

  // The lines the ticks write for the queues above, one publication and one acknowledgement a step.
  const std::vector<std::string> QueuedLines{"Topic= a/b Payload= hi\\x0A!",
                                             "Received SUBACK:      1 0", "Topic= c Payload= 1",
                                             "Topic= c Payload= 2", "Received UNSUBACK:      7"};
};

// Drain is the way the queues are emptied, and InTheWindow whether the lines must also have
// reached the memo.
struct TDrainCase {
  const char* Name;
  void (*Drain)(SessionDriver&);
  bool InTheWindow;
};

// Four ticks are enough for three publications and three acknowledgements at one of each a step.
// The close writes the same lines to the event file only.
const TDrainCase DrainCases[] = {
    {"by_ticks", [](SessionDriver& S) { S.Tick(4); }, true},
    {"by_the_close", [](SessionDriver& S) { EXPECT_TRUE(S.CloseWindow()); }, false},
};

class SessionDrainTest : public SessionCloseTest, public testing::WithParamInterface<size_t> {};

TEST_P(SessionDrainTest, TheCloseWritesTheLinesTheTicksWouldHave) {
  const TDrainCase& Case = DrainCases[GetParam()];
  QueueFromTheBroker(40 + static_cast<int>(GetParam()));
  // Counted after the session's own lines are written, so that what follows is just what the drain
  // added.
  const auto Before = FileLines(EventFileName).size();
  Case.Drain(*this);

  const auto Lines = FileLines(EventFileName);
  // Six packets were queued but five lines are expected: the PINGRESP leaves none.
  ASSERT_EQ(Lines.size(), Before + QueuedLines.size());
  for (size_t I = 0; I < QueuedLines.size(); ++I) {
    const std::string& Line = Lines[Before + I];
    // The message begins at the 24th character. The first 21 characters are compared as text
    // below: the clock moves on at every reading, so two lines stamped from one reading would be
    // equal and fail the strict comparison.
    EXPECT_EQ(Line.substr(23), QueuedLines[I]) << "line " << I;
    if (I > 0) {
      EXPECT_LT(Lines[Before + I - 1].substr(0, 21), Line.substr(0, 21)) << "one stamp for two";
    }
  }
  EXPECT_EQ(MemoMessages().contains("Topic= c Payload= 2"), Case.InTheWindow);
}

INSTANTIATE_TEST_SUITE_P(Queues, SessionDrainTest, testing::Range<size_t>(0, std::size(DrainCases)),
                         [](const testing::TestParamInfo<size_t>& Info) {
                           return DrainCases[Info.param].Name;
                         });

TEST_F(SessionCloseTest, ACloseWithNothingQueuedWritesNoLine) {
  QueueFromTheBroker(42);
  // Empties the queues first, so the close has nothing left to write and the file must stay the
  // same line for line.
  Tick(4);
  const auto Before = FileLines(EventFileName);
  EXPECT_TRUE(Window->close());
  EXPECT_EQ(FileLines(EventFileName), Before);
}

// Each failure is reported before the end, and the other file is written all the same.
TEST_F(SessionCloseTest, AFailedAddressFileStillLetsTheQueuedLinesBeWritten) {
  QueueFromTheBroker(43);
  // A directory in the file's place makes writing it fail for any user, root included, which
  // removing the write permission would not.
  std::filesystem::create_directory(SettingsFileName);
  testing::internal::CaptureStderr();
  const QStringList Shown = CloseReadingReports();
  const std::string Reports = testing::internal::GetCapturedStderr();

  // Exactly one report: the failure of the address file must not bring a second one for the event
  // file.
  ASSERT_EQ(Shown.size(), 1) << Reports;
  EXPECT_TRUE(Shown[0].contains(SettingsFileName));
  const auto Messages = EventFileMessages();
  ASSERT_GE(Messages.size(), QueuedLines.size());
  EXPECT_EQ(std::vector(Messages.end() - static_cast<long>(QueuedLines.size()), Messages.end()),
            QueuedLines);
}

TEST_F(SessionCloseTest, AFailedEventFileIsReportedAfterTheAddressFileIsWritten) {
  QueueFromTheBroker(44);
  // The event file already holds the session's lines, so it must be removed before a directory can
  // take its name.
  std::filesystem::remove(EventFileName);
  std::filesystem::create_directory(EventFileName);
  testing::internal::CaptureStderr();
  const QStringList Shown = CloseReadingReports();
  const std::string Reports = testing::internal::GetCapturedStderr();

  ASSERT_EQ(Shown.size(), 1) << Reports;
  EXPECT_TRUE(Shown[0].contains(QString::fromStdString(EventFileName)));
  EXPECT_NE(Reports.find(EventFileName), std::string::npos) << Reports;
  // The address was saved although the event file failed: the file holds BrokerIP and a newline.
  EXPECT_EQ(FileContent(SettingsFileName), BrokerIP + "\n");
}

}  // namespace
