// The real monitor, as a user meets it: its window on an X display, a real broker, clicks on its
// buttons, publications from another client, and the event file it leaves behind.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "BrokerProcess.h"
#include "MonitorDesktop.h"
#include "MonitorX11.h"
#include "Mosquitto.h"
#include "TLSMosquitto.h"
#include "TestCertificates.h"
#include "WebSocketMosquitto.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using BrokerProcess::ReadFile;

class MonitorEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "install the Debian package xdotool";
    fs::create_directories(OutputDir);
    ASSERT_FALSE(Desktop.Display().empty()) << Desktop.Report();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << Desktop.Report();
  }

  // The event file's messages, each line checked for its stamp. Left out are the test message
  // (whether its 30 s come round during the run depends on the machine's speed) and the steps
  // spent waiting for CONNACK: on loopback it may even be taken in the very step that started
  // the client, so there are none or a few. The controller's own tests count them.
  std::vector<std::string> Messages() const {
    std::vector<std::string> Found;
    for (const std::string& Message : Desktop.Messages()) {
      EXPECT_FALSE(Message.starts_with("unstamped: ")) << Message;
      if (Message.find("DummyTopic") != std::string::npos) continue;
      if (Message == "Enter State WAIT_CONNECT") continue;
      Found.push_back(Message);
    }
    return Found;
  }

  bool WaitForLogged(const std::string& Message, size_t Times = 1) {
    return Desktop.WaitForMessage(Message, 15s, Times);
  }

  void Click(const TControlPlace& Place) { EXPECT_TRUE(Desktop.Click(Place)); }

  // Starts the monitor in the test's directory and waits for its window.
  void StartMonitor() { ASSERT_TRUE(Desktop.StartMonitor()) << Desktop.Report(); }

  // An error report of the monitor on the screen.
  std::string FindReport() { return Desktop.FindWindow("^Tarvisk$", 10s); }

  void RequestClose(const std::string& Window) {
    ASSERT_TRUE(RequestWindowClose(Desktop.Display(), std::stoul(Window)));
  }

  const fs::path OutputDir = TARVISK_TEST_OUTPUT_DIR;
  TMonitorDesktop Desktop;
  const fs::path& Dir = Desktop.Dir();
};

// The address the user gives: a plain host at the monitor's port, or a ws:// URL of the broker's
// WebSocket listener beside it.
enum class TAddressKind { PLAIN_HOST, WEBSOCKET };
void PrintTo(TAddressKind Kind, std::ostream* Out) {
  *Out << (Kind == TAddressKind::WEBSOCKET ? "a ws:// URL" : "a plain host");
}

class MonitorAtAddressEndToEndTest : public MonitorEndToEndTest,
                                     public testing::WithParamInterface<TAddressKind> {};

TEST_P(MonitorAtAddressEndToEndTest, UserConnectsWatchesTrafficDisconnectsAndCloses) {
  // A plain host is reached at the default port 1883; each kind finds it free on loopback
  // addresses of its own, so that the two may run side by side.
  const bool WebSocket = GetParam() == TAddressKind::WEBSOCKET;
  const std::string Host = BrokerProcess::FirstLoopbackWithFreePort(1883, WebSocket ? 220 : 200);
  std::string BrokerAddress = Host;
  std::unique_ptr<TMosquitto> Broker;
  if (WebSocket) {
    int Ports[] = {0};
    Broker = MosquittoWithListeners(Host, Ports, [&] {
      return "listener " + std::to_string(Ports[0]) + " " + Host +
             "\nprotocol websockets\nsocket_domain ipv4\n";
    });
    BrokerAddress = "ws://" + Host + ":" + std::to_string(Ports[0]) + "/mqtt";
    EXPECT_TRUE(ListensOnlyOn(Host, Ports[0])) << "not on " << Host << " alone";
  } else {
    Broker = std::make_unique<TMosquitto>(Host, 1883);
  }
  std::ofstream(Dir / "MQTTBrokerIP.txt") << BrokerAddress << "\n";
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  const std::string Geometry =
      Desktop.Tool({"/usr/bin/xdotool", "getwindowgeometry", Desktop.WindowId()}).value_or("");
  EXPECT_NE(Geometry.find("Position: 285,56"), std::string::npos) << Geometry;
  EXPECT_NE(Geometry.find("Geometry: 802x524"), std::string::npos) << Geometry;
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));

  Click(ConnectPlace);
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0")) << Desktop.Report();
  EXPECT_EQ(MosquittoPub(*Broker, {"-t", "e2e/greeting", "-m", "hello monitor"}), 0);
  EXPECT_EQ(MosquittoPub(*Broker, {"-t", "e2e/two lines", "-m", "first\nsecond"}), 0);
  ASSERT_TRUE(WaitForLogged("Topic= e2e/two lines Payload= first\\x0Asecond")) << Desktop.Report();
  const fs::path Screenshot = OutputDir / "monitor-window.png";
  EXPECT_TRUE(
      Desktop.Tool({"/usr/bin/import", "-window", Desktop.WindowId(), Screenshot.string()}));
  EXPECT_TRUE(fs::exists(Screenshot) && fs::file_size(Screenshot) > 0);

  Click(DisconnectPlace);
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING")) << Desktop.Report();

  // Connected again, and closed with the receive thread running.
  Click(ConnectPlace);
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0", 2)) << Desktop.Report();
  fs::copy_file(Desktop.EventFile(), OutputDir / "monitor-e2e.event",
                fs::copy_options::overwrite_existing);
  RequestClose(Desktop.WindowId());
  EXPECT_EQ(Desktop.WaitExit(10s), std::optional<int>(0)) << Desktop.Report();

  const std::vector<std::string> Session{"ButtConnect Pressed", "Enter State CONNECT",
                                         "Received CONNACK", "Enter RUNNING state",
                                         "Received SUBACK:      1 0"};
  std::vector<std::string> Expected{"Main: Read Settings File: MQTTBrokerIP.txt",
                                    "Main: MQTT BrokerIP= " + BrokerAddress, "FrmMain.Create"};
  Expected.insert(Expected.end(), Session.begin(), Session.end());
  Expected.insert(Expected.end(),
                  {"Topic= e2e/greeting Payload= hello monitor",
                   "Topic= e2e/two lines Payload= first\\x0Asecond", "ButtDisconnect Pressed",
                   "Terminating Session", "Enter State csFAILING"});
  Expected.insert(Expected.end(), Session.begin(), Session.end());
  EXPECT_EQ(Messages(), Expected);
  EXPECT_EQ(ReadFile(Dir / "MQTTBrokerIP.txt"), BrokerAddress + "\n") << "written back at close";
}

INSTANTIATE_TEST_SUITE_P(Addresses, MonitorAtAddressEndToEndTest,
                         testing::Values(TAddressKind::PLAIN_HOST, TAddressKind::WEBSOCKET),
                         [](const auto& Info) {
                           return Info.param == TAddressKind::WEBSOCKET ? "WebSocket" : "PlainHost";
                         });

// A broker over TLS that admits its user with her password, its certificates by the test's own
// authority, which the monitor trusts through SSL_CERT_FILE as every OpenSSL program does.
class MonitorSecuredEndToEndTest : public MonitorEndToEndTest {
 protected:
  std::string URLOf(TTLSMosquitto::TListener Listener) const {
    return "mqtts://" + User + "@" + Broker.Address() + ":" +
           std::to_string(Broker.TLSPort(Listener));
  }

  void StartMonitorAt(const std::string& URL) {
    std::ofstream(Dir / "MQTTBrokerIP.txt") << URL << "\n";
    // The test's authority in place of the system's store, as for any OpenSSL program.
    const std::vector<std::string> Environment{"SSL_CERT_FILE=" + Certificates.CAFile()};
    ASSERT_TRUE(Desktop.StartMonitor(Environment)) << Desktop.Report();
    ASSERT_TRUE(WaitForLogged("FrmMain.Create"));
  }

  // Connect pressed, and Typed typed into the dialog that asks for the password, then Key.
  void Answer(const std::string& Typed, const std::string& Key) {
    Click(ConnectPlace);
    const std::string Dialog =
        Desktop.FindWindow("^Tarvisk: password for " + User + "@" + Broker.Address() + "$", 10s);
    ASSERT_FALSE(Dialog.empty()) << "no password dialog\n" << Desktop.Report();
    ASSERT_TRUE(Desktop.TypeAndPress(Dialog, Typed, Key));
  }

  const std::string User = TTLSMosquitto::UserName;
  const std::string Password = TTLSMosquitto::Password;
  const TTestCertificates Certificates;
  TTLSMosquitto Broker{Certificates};
};

TEST_F(MonitorSecuredEndToEndTest, UserWatchesABrokerOverTLSWithThePasswordGivenInTheDialog) {
  const std::string Wrong = "Wrong-Pw-0815";
  const std::string URL = URLOf(TTLSMosquitto::VERIFIED);
  ASSERT_NO_FATAL_FAILURE(StartMonitorAt(URL));

  ASSERT_NO_FATAL_FAILURE(Answer(Password, "Escape"));
  ASSERT_TRUE(WaitForLogged("Connect cancelled")) << Desktop.Report();
  ASSERT_NO_FATAL_FAILURE(Answer(Wrong, "Return"));
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING")) << Desktop.Report();
  // Refused, so forgotten: the dialog asks again.
  ASSERT_NO_FATAL_FAILURE(Answer(Password, "Return"));
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0")) << Desktop.Report();
  EXPECT_EQ(MosquittoPub(Broker.Broker(), {"-t", "e2e/secured", "-m", "hi"}), 0);
  ASSERT_TRUE(WaitForLogged("Topic= e2e/secured Payload= hi")) << Desktop.Report();

  // An address with the password in it is refused, and the stored one stays.
  const std::string Refused =
      "Error: Bad broker address: a password does not belong in the address";
  const std::string Host =
      Broker.Address() + ":" + std::to_string(Broker.TLSPort(TTLSMosquitto::VERIFIED));
  ASSERT_TRUE(Desktop.TypeInto(BrokerIPPlace, "mqtts://" + User + ":" + Password + "@" + Host));
  Click(SetBrokerIPPlace);
  ASSERT_TRUE(WaitForLogged(Refused)) << Desktop.Report();

  // Another port is another account, so the dialog asks again; the certificate there is for
  // another host.
  ASSERT_TRUE(Desktop.TypeInto(BrokerIPPlace, URLOf(TTLSMosquitto::OTHER_HOST)));
  Click(SetBrokerIPPlace);
  ASSERT_NO_FATAL_FAILURE(Answer(Password, "Return"));
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING", 2)) << Desktop.Report();
  RequestClose(Desktop.WindowId());
  EXPECT_EQ(Desktop.WaitExit(10s), std::optional<int>(0)) << Desktop.Report();

  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Main: Read Settings File: MQTTBrokerIP.txt",
                            "Main: MQTT BrokerIP= " + URL,
                            "FrmMain.Create",
                            "ButtConnect Pressed",
                            "Connect cancelled",
                            "ButtConnect Pressed",
                            "Enter State CONNECT",
                            "Received CONNACK",
                            "Connection refused: not authorised (5)",
                            "Enter State csFAILING",
                            "ButtConnect Pressed",
                            "Enter State CONNECT",
                            "Received CONNACK",
                            "Enter RUNNING state",
                            "Received SUBACK:      1 0",
                            "Topic= e2e/secured Payload= hi",
                            Refused,
                            "ButtConnect Pressed",
                            "Enter State CONNECT",
                            "Error: TLS: certificate is for another host: IP address mismatch",
                            "Error: ConnAck time out.",
                            "Enter State csFAILING"}));
  EXPECT_EQ(ReadFile(Dir / "MQTTBrokerIP.txt"), URLOf(TTLSMosquitto::OTHER_HOST) + "\n");
  for (const auto& Entry : fs::recursive_directory_iterator(Dir)) {
    if (!Entry.is_regular_file()) continue;
    const std::string Content = ReadFile(Entry.path());
    EXPECT_EQ(Content.find(Password), std::string::npos) << Entry.path();
    EXPECT_EQ(Content.find(Wrong), std::string::npos) << Entry.path();
  }
}

// The broker a user has, written in the address: a private authority by cafile with nothing
// installed, a listener that wants a client certificate, MQTT 3.1.1 and an identifier of the
// monitor's own, and two filters of which only the matching publications are logged.
// At MQTT 5 the monitor names mosquitto's refusal of a wrong password in the protocol's words and
// asks again; a publication's properties, set by mosquitto_pub, follow its line.
TEST_F(MonitorSecuredEndToEndTest, AtLevel5TheRefusalIsNamedAndAPublicationShowsItsProperties) {
  const std::string URL = URLOf(TTLSMosquitto::VERIFIED) + "?protocol=5";
  ASSERT_NO_FATAL_FAILURE(StartMonitorAt(URL));
  ASSERT_NO_FATAL_FAILURE(Answer("Wrong-Pw-0815", "Return"));
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING")) << Desktop.Report();
  ASSERT_NO_FATAL_FAILURE(Answer(Password, "Return"));
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0")) << Desktop.Report();
  EXPECT_EQ(MosquittoPub(Broker.Broker(), {"-V",
                                           "mqttv5",
                                           "-t",
                                           "e2e/five",
                                           "-m",
                                           "reading",
                                           "-D",
                                           "publish",
                                           "content-type",
                                           "application/json",
                                           "-D",
                                           "publish",
                                           "user-property",
                                           "unit",
                                           "kWh",
                                           "-D",
                                           "publish",
                                           "user-property",
                                           "unit",
                                           "Wh"}),
            0);
  const std::string Properties =
      "Properties= Content Type: application/json; User Property: unit=kWh; User Property: unit=Wh";
  ASSERT_TRUE(WaitForLogged(Properties)) << Desktop.Report();
  RequestClose(Desktop.WindowId());
  EXPECT_EQ(Desktop.WaitExit(10s), std::optional<int>(0)) << Desktop.Report();

  EXPECT_EQ(
      Messages(),
      (std::vector<std::string>{
          "Main: Read Settings File: MQTTBrokerIP.txt", "Main: MQTT BrokerIP= " + URL,
          "FrmMain.Create", "ButtConnect Pressed", "Enter State CONNECT", "Received CONNACK",
          "Connection refused: not authorized (0x87)", "Enter State csFAILING",
          "ButtConnect Pressed", "Enter State CONNECT", "Received CONNACK", "Enter RUNNING state",
          "Received SUBACK:      1 0", "Topic= e2e/five Payload= reading", Properties}));
}

class MonitorAnyBrokerEndToEndTest : public MonitorSecuredEndToEndTest {
 protected:
  // The address file keeps 255 bytes, and the test's temporary folder may have a long name: the
  // authority, certificate and key are copied where their paths are short.
  struct TShortFolder {
    fs::path Path;
    TShortFolder() {
      char Name[] = "/tmp/tvk.XXXXXX";
      if (::mkdtemp(Name) != nullptr) Path = Name;
    }
    ~TShortFolder() {
      std::error_code Ignored;
      if (!Path.empty()) fs::remove_all(Path, Ignored);
    }
    TShortFolder(const TShortFolder&) = delete;
    TShortFolder& operator=(const TShortFolder&) = delete;
    std::string Copy(const std::string& From, const char* Name) const {
      fs::copy_file(From, Path / Name);
      return (Path / Name).string();
    }
  } Short;

  std::string TLSAddress(TTLSMosquitto::TListener Listener) const {
    return "mqtts://" + Broker.Address() + ":" + std::to_string(Broker.TLSPort(Listener));
  }

  // Address typed into the box and Set, then Connect pressed.
  void ConnectTo(const std::string& Address) {
    ASSERT_TRUE(Desktop.TypeInto(BrokerIPPlace, Address));
    Click(SetBrokerIPPlace);
    Click(ConnectPlace);
  }
};

TEST_F(MonitorAnyBrokerEndToEndTest, UserWatchesABrokerWithAPrivateCAAClientCertificateAndFilters) {
  const std::string TLSPort = std::to_string(Broker.TLSPort(TTLSMosquitto::VERIFIED));
  const std::string PlainToTLS = "mqtt://" + Broker.Address() + ":" + TLSPort;
  std::ofstream(Dir / "MQTTBrokerIP.txt") << PlainToTLS << "\n";
  // No SSL_CERT_FILE: the test's authority is nowhere but in the address.
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));
  Click(ConnectPlace);
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING")) << Desktop.Report();

  ASSERT_FALSE(Short.Path.empty()) << "no folder for the certificates";
  const std::string CA = "?cafile=" + Short.Copy(Certificates.CAFile(), "ca.pem");
  const std::string Refused = TLSAddress(TTLSMosquitto::CLIENT_CERTIFICATE) + "?cafile=ca.pem";
  ASSERT_TRUE(Desktop.TypeInto(BrokerIPPlace, Refused));
  Click(SetBrokerIPPlace);
  ASSERT_TRUE(WaitForLogged("Error: Bad broker address: cafile must be an absolute path"));

  ASSERT_NO_FATAL_FAILURE(ConnectTo(TLSAddress(TTLSMosquitto::CLIENT_CERTIFICATE) + CA));
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING", 2)) << Desktop.Report();

  const std::string Full = TLSAddress(TTLSMosquitto::CLIENT_CERTIFICATE) + CA +
                           "&cert=" + Short.Copy(Certificates.Client().Cert, "c.pem") +
                           "&key=" + Short.Copy(Certificates.Client().Key, "k.pem") +
                           "&protocol=3.1.1&id=tarvisk-e2e&topic=e2e/a/%23&topic=e2e/+/b";
  ASSERT_LE(Full.size(), 255U) << "the address file keeps 255 bytes";
  ASSERT_NO_FATAL_FAILURE(ConnectTo(Full));
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      2 0")) << Desktop.Report();
  for (const char* Topic : {"e2e/a/1", "e2e/x/b", "e2e/other", "e2e/x/b/c", "e2e/a/end"})
    EXPECT_EQ(MosquittoPub(Broker.Broker(), {"-t", Topic, "-m", "m"}), 0) << Topic;
  ASSERT_TRUE(WaitForLogged("Topic= e2e/a/end Payload= m")) << Desktop.Report();
  RequestClose(Desktop.WindowId());
  EXPECT_EQ(Desktop.WaitExit(10s), std::optional<int>(0)) << Desktop.Report();

  const std::string Log = Broker.Broker().Log();
  EXPECT_NE(Log.find(" as tarvisk-e2e (p2,"), std::string::npos)
      << "the broker read MQTT 3.1.1 (p2) and the identifier from CONNECT\n"
      << Log;
  const std::vector<std::string> Connect{"ButtConnect Pressed", "Enter State CONNECT"};
  std::vector<std::string> Expected{"Main: Read Settings File: MQTTBrokerIP.txt",
                                    "Main: MQTT BrokerIP= " + PlainToTLS, "FrmMain.Create"};
  Expected.insert(Expected.end(), Connect.begin(), Connect.end());
  Expected.insert(Expected.end(), {"Error: broker closed the connection",
                                   "Error: ConnAck time out.", "Enter State csFAILING",
                                   "Error: Bad broker address: cafile must be an absolute path"});
  Expected.insert(Expected.end(), Connect.begin(), Connect.end());
  Expected.insert(Expected.end(),
                  {"Error: TLS: handshake failed: tlsv13 alert certificate required",
                   "Error: ConnAck time out.", "Enter State csFAILING"});
  Expected.insert(Expected.end(), Connect.begin(), Connect.end());
  Expected.insert(Expected.end(),
                  {"Received CONNACK", "Enter RUNNING state", "Received SUBACK:      1 0",
                   "Received SUBACK:      2 0", "Topic= e2e/a/1 Payload= m",
                   "Topic= e2e/x/b Payload= m", "Topic= e2e/a/end Payload= m"});
  EXPECT_EQ(Messages(), Expected);
  EXPECT_EQ(ReadFile(Dir / "MQTTBrokerIP.txt"), Full + "\n");
}

// Each monitor with its own identifier: the broker closes neither, and both log what comes after
// the second one subscribed.
TEST_F(MonitorEndToEndTest, TwoMonitorsWithTheirOwnIdentifiersWatchOneBrokerSideBySide) {
  TMosquitto Broker;
  const std::string Address = "mqtt://" + Broker.Address() + ":" + std::to_string(Broker.Port());
  TMonitorDesktop Second;
  ASSERT_FALSE(Second.Display().empty()) << Second.Report();
  ASSERT_TRUE(Desktop.StartMonitor(Address + "?id=tarvisk-one")) << Desktop.Report();
  ASSERT_TRUE(Second.StartMonitor(Address + "/?id=tarvisk-two")) << Second.Report();
  Click(ConnectPlace);
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0")) << Desktop.Report();
  EXPECT_TRUE(Second.Click(ConnectPlace));
  ASSERT_TRUE(Second.WaitForMessage("Received SUBACK:      1 0", 15s)) << Second.Report();

  EXPECT_EQ(MosquittoPub(Broker, {"-t", "e2e/both", "-m", "seen twice"}), 0);
  const std::string Line = "Topic= e2e/both Payload= seen twice";
  EXPECT_TRUE(WaitForLogged(Line)) << Desktop.Report();
  EXPECT_TRUE(Second.WaitForMessage(Line, 15s)) << Second.Report();
  const std::string Log = Broker.Log();
  EXPECT_NE(Log.find(" as tarvisk-one ("), std::string::npos) << Log;
  EXPECT_NE(Log.find(" as tarvisk-two ("), std::string::npos) << Log;
  EXPECT_EQ(Log.find("already connected"), std::string::npos) << Log;
}

// An error report once kept the program running, unseen, after its window had closed: the
// timer, the session and the event file carried on until someone dismissed the report.
TEST_F(MonitorEndToEndTest, ClosingTheWindowEndsTheMonitorWhileAReportIsOpen) {
  fs::create_directory(Dir / "MQTTBrokerIP.txt");
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));
  Click(SetBrokerIPPlace);  // the address file cannot be written
  ASSERT_FALSE(FindReport().empty()) << Desktop.Report();

  fs::remove(Dir / "MQTTBrokerIP.txt");
  RequestClose(Desktop.WindowId());
  EXPECT_EQ(Desktop.WaitExit(10s), std::optional<int>(0)) << "the report kept the monitor running";
  EXPECT_EQ(ReadFile(Dir / "MQTTBrokerIP.txt"), "Broker IP\n") << "the close wrote the address";
}

TEST_F(MonitorEndToEndTest, AFailedCloseIsReportedBeforeTheMonitorEnds) {
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));
  fs::create_directory(Dir / "MQTTBrokerIP.txt");

  RequestClose(Desktop.WindowId());
  const std::string Report = FindReport();
  ASSERT_FALSE(Report.empty()) << "no report of the failed close";
  EXPECT_FALSE(Desktop.WaitExit(0ms).has_value()) << "the monitor ended before its report was seen";
  const std::string Output = ReadFile(Dir / "tarvisk.out");
  EXPECT_NE(Output.find("Tarvisk: Cannot open \"MQTTBrokerIP.txt\""), std::string::npos) << Output;

  RequestClose(Report);
  EXPECT_EQ(Desktop.WaitExit(10s), std::optional<int>(0)) << Desktop.Report();
}

}  // namespace
