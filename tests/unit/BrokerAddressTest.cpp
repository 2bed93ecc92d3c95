// The broker address as the monitor reads it: a plain address as always, a URL with a user and
// TLS, and a password that never passes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "u_brokeraddress.h"
#include "u_main.h"

using namespace Tarvisk;

namespace {

struct TAddressCase {
  const char* Address;
  // Either the broker read (TLS, user, host, port) or what is wrong.
  bool TLS;
  std::optional<std::string> UserName;
  std::string Host;
  int32_t Port;
  std::string Wrong;
};

const TAddressCase AddressCases[] = {
    {"10.0.0.1", false, std::nullopt, "10.0.0.1", 1883, ""},
    {"  broker.local  ", false, std::nullopt, "  broker.local  ", 1883, ""},
    {"", false, std::nullopt, "", 1883, ""},
    {"broker:1884", false, std::nullopt, "broker:1884", 1883, ""},
    {"mqtt://broker", false, std::nullopt, "broker", 1883, ""},
    {"mqtts://alice@broker", true, "alice", "broker", 8883, ""},
    {"MQTTS://alice@broker:9883/", true, "alice", "broker", 9883, ""},
    {"mqtt://al%40ice@[::1]:1884", false, "al@ice", "::1", 1884, ""},
    {"mqtt://broker:99999", false, std::nullopt, "", 0, "bad port"},
    {"http://broker", false, std::nullopt, "", 0,
     "the address must begin with mqtt://, mqtts://, ws:// or wss://"},
    {"mqtt://alice:s3cret@broker", false, std::nullopt, "", 0,
     "a password does not belong in the address"},
    {"mqtt://broker/", false, std::nullopt, "broker", 1883, ""},
    {"mqtt://h:1883?id=a@b", false, std::nullopt, "h", 1883, ""},
    {"ws://broker", false, std::nullopt, "broker", 80, ""},
    {"wss://alice@broker:8443/ws", true, "alice", "broker", 8443, ""},
    {"ws://broker/a%0Db", false, std::nullopt, "", 0,
     "the WebSocket path holds an escaped space or control character"},
    {"wss://alice:s3cret@broker", false, std::nullopt, "", 0,
     "a password does not belong in the address"},
};

TEST(BrokerAddressTest, PlainAddressesAreHostsAsTypedAndURLsAreParsed) {
  for (const TAddressCase& Case : AddressCases) {
    SCOPED_TRACE(Case.Address);
    const auto Read = ReadBrokerAddress(Case.Address);
    if (!Case.Wrong.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(Read));
      EXPECT_EQ(std::get<std::string>(Read), Case.Wrong);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TBrokerURL>(Read)) << std::get<std::string>(Read);
    const auto& URL = std::get<TBrokerURL>(Read);
    EXPECT_EQ(URL.TLS, Case.TLS);
    EXPECT_EQ(URL.UserName, Case.UserName);
    EXPECT_EQ(URL.Host, Case.Host);
    EXPECT_EQ(URL.Port, Case.Port);
  }
}

struct TPasswordCase {
  const char* Address;
  const char* Without;  // nullptr: the address holds no password and stays as it is
};

const TPasswordCase PasswordCases[] = {
    {"mqtts://alice:s3cret@broker:8883", "mqtts://alice@broker:8883"},
    {"mqtt://al%40ice:p@ss:w@broker", "mqtt://al%40ice@broker"},
    {"mqtt://:s3cret@broker", "mqtt://@broker"},
    {"alice:s3cret@broker", "alice@broker"},
    {"mqtt://alice@broker:1883", nullptr},
    {"mqtt://broker:1883", nullptr},
    {"fe80::1", nullptr},
    {"broker.local", nullptr},
    {"mqtts://al:pw@h?id=x@y&topic=a:b", "mqtts://al@h?id=x@y&topic=a:b"},
    // Only the authority holds a user: read on the whole line, this once became "mqtt://h@b",
    // another host.
    {"mqtt://h:1883?id=a@b", nullptr},
    {"mqtt://h:1883/?topic=x:y@z", nullptr},
    {"wss://alice:s3cret@broker/mqtt", "wss://alice@broker/mqtt"},
    {"ws://broker/a@b:c", nullptr},
};

TEST(BrokerAddressTest, APasswordIsFoundAndCutOutWhereverItStands) {
  for (const TPasswordCase& Case : PasswordCases) {
    SCOPED_TRACE(Case.Address);
    EXPECT_EQ(HoldsPassword(Case.Address), Case.Without != nullptr);
    EXPECT_EQ(WithoutPassword(Case.Address), Case.Without ? Case.Without : Case.Address);
    EXPECT_FALSE(HoldsPassword(WithoutPassword(Case.Address)));
  }
}

// The address file keeps 255 bytes. A plain address is cut to them as it always was; a URL is
// refused whole, since cut it could name another file or filter.
TEST(BrokerAddressTest, AURLLongerThanTheAddressFileKeepsIsRefusedWhole) {
  for (const std::string Start : {"mqtts://broker?cafile=/", "wss://broker/"}) {
    const std::string Fits = Start + std::string(MaxBrokerIPLength - Start.size(), 'c');
    EXPECT_TRUE(std::holds_alternative<TBrokerURL>(ReadBrokerAddress(Fits))) << Start;
    const auto Long = ReadBrokerAddress(Fits + "c");
    ASSERT_TRUE(std::holds_alternative<std::string>(Long));
    EXPECT_EQ(std::get<std::string>(Long), URLTooLong);
  }
  const std::string Plain(300, 'h');
  EXPECT_EQ(std::get<TBrokerURL>(ReadBrokerAddress(Plain)).Host, Plain) << "Set cuts it";
}

TEST(BrokerAddressTest, TheMonitorSpeaksAsAlwaysOverAnySchemeAndVerifiesTLS) {
  const auto Secured = MonitorOptions(std::get<TBrokerURL>(ReadBrokerAddress("mqtts://alice@b:9")));
  const auto Plain = MonitorOptions(std::get<TBrokerURL>(ReadBrokerAddress("b")));
  for (const TMQTTOptions* Options : {&Secured, &Plain}) {
    EXPECT_EQ(Options->ClientId, "Tarvisk");
    EXPECT_EQ(Options->Protocol, TMQTTProtocol::MQTT31);
    EXPECT_EQ(Options->WillChoice, TWillChoice::DEFAULT_WILL);
    EXPECT_EQ(Options->KeepAlive, 40);
    EXPECT_FALSE(Options->PingWhenIdle);
    EXPECT_EQ(Options->Password, std::nullopt) << "a password is never part of the address";
    EXPECT_EQ(Options->Host, "b");
    EXPECT_TRUE(Options->TLS.CAFile.empty()) << "the system's store";
    EXPECT_FALSE(Options->TLS.InsecureSkipVerify);
    EXPECT_TRUE(Options->TLS.ExpectedName.empty()) << "the host name is verified";
  }
  EXPECT_EQ(Secured.UserName, "alice");
  EXPECT_EQ(Secured.Port, 9);
  EXPECT_TRUE(Secured.TLS.Enabled);
  EXPECT_EQ(Plain.UserName, std::nullopt);
  EXPECT_EQ(Plain.Port, 1883);
  EXPECT_FALSE(Plain.TLS.Enabled);
  EXPECT_EQ(Secured.Transport, TMQTTTransport::TCP);
  EXPECT_EQ(Plain.Transport, TMQTTTransport::TCP);

  // Over a WebSocket the same, through the path given.
  const auto WebSocket =
      MonitorOptions(std::get<TBrokerURL>(ReadBrokerAddress("wss://alice@b/ws?protocol=5")));
  EXPECT_EQ(WebSocket.Transport, TMQTTTransport::WebSocket);
  EXPECT_EQ(WebSocket.WebSocketPath, "/ws");
  EXPECT_TRUE(WebSocket.TLS.Enabled);
  EXPECT_EQ(WebSocket.Port, 443);
  EXPECT_EQ(WebSocket.Protocol, TMQTTProtocol::MQTT5);
  EXPECT_EQ(WebSocket.ClientId, "Tarvisk");
  EXPECT_FALSE(WebSocket.TLS.InsecureSkipVerify);
}

TEST(BrokerAddressTest, TheParametersChooseFilesProtocolIdentifierAndFilters) {
  const auto URL = std::get<TBrokerURL>(ReadBrokerAddress(
      "mqtts://b?cafile=/ca.pem&cert=/m.pem&key=/m.key&protocol=3.1.1&id=tarvisk-2&topic=a/%23"
      "&topic=b/+/c"));
  const TMQTTOptions Options = MonitorOptions(URL);
  EXPECT_EQ(Options.TLS.CAFile, "/ca.pem");
  EXPECT_EQ(Options.TLS.CertFile, "/m.pem");
  EXPECT_EQ(Options.TLS.KeyFile, "/m.key");
  EXPECT_EQ(Options.Protocol, TMQTTProtocol::MQTT311);
  EXPECT_EQ(Options.ClientId, "tarvisk-2");
  EXPECT_EQ(Options.WillChoice, TWillChoice::DEFAULT_WILL) << "\"tarvisk-2 died\"";
  EXPECT_FALSE(Options.TLS.InsecureSkipVerify);
  EXPECT_EQ(MonitorTopics(URL), (std::vector<std::string>{"a/#", "b/+/c"}));
  EXPECT_EQ(MonitorTopics(std::get<TBrokerURL>(ReadBrokerAddress("b"))),
            std::vector<std::string>{"#"});
}

// protocol=5 makes the monitor speak MQTT 5, with nothing else of its options changed; any
// other value is refused.
TEST(BrokerAddressTest, Level5IsTakenAndAnyOtherProtocolRefused) {
  const auto Five = ReadBrokerAddress("mqtt://b?protocol=5");
  ASSERT_TRUE(std::holds_alternative<TBrokerURL>(Five));
  TMQTTOptions Expected = MonitorOptions(std::get<TBrokerURL>(ReadBrokerAddress("mqtt://b")));
  Expected.Protocol = TMQTTProtocol::MQTT5;
  const TMQTTOptions Options = MonitorOptions(std::get<TBrokerURL>(Five));
  EXPECT_EQ(Options.Protocol, TMQTTProtocol::MQTT5);
  EXPECT_EQ(Options.ConnectProperties, TMQTTProperties{}) << "CONNECT carries no property";
  EXPECT_EQ(Options.ClientId, Expected.ClientId);
  EXPECT_EQ(Options.CleanSession, Expected.CleanSession);
  const auto Four = ReadBrokerAddress("mqtt://b?protocol=4");
  ASSERT_TRUE(std::holds_alternative<std::string>(Four));
  EXPECT_EQ(std::get<std::string>(Four), "protocol must be 3.1, 3.1.1 or 5");
}

TEST(BrokerAddressTest, AnAccountIsSchemeUserHostAndPort) {
  const auto Read = [](const char* Address) {
    return std::get<TBrokerURL>(ReadBrokerAddress(Address));
  };
  const TBrokerURL Alice = Read("mqtts://alice@broker:8883");
  EXPECT_TRUE(SameAccount(Alice, Read("mqtts://alice@broker")));
  for (const char* Other :
       {"mqtt://alice@broker:8883", "mqtts://bob@broker", "mqtts://broker", "mqtts://alice@broker2",
        "mqtts://alice@broker:8884", "wss://alice@broker:8883"}) {
    EXPECT_FALSE(SameAccount(Alice, Read(Other))) << Other;
  }
  EXPECT_EQ(AccountName(Alice), "alice@broker");
  EXPECT_EQ(AccountName(Read("mqtt://al%40ice@[::1]")), "al@ice@[::1]");
  // Behind one host, two paths may be two brokers.
  const TBrokerURL OverWebSocket = Read("wss://alice@broker/mqtt");
  EXPECT_TRUE(SameAccount(OverWebSocket, Read("wss://alice@broker:443")));
  EXPECT_FALSE(SameAccount(OverWebSocket, Read("wss://alice@broker/other")));
}

}  // namespace
