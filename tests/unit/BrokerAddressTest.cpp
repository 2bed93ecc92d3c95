// The broker address as the monitor reads it: a plain address as always, a URL with a user and
// TLS, and a password that never passes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "u_brokeraddress.h"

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
     "the address must begin with mqtt:// or mqtts://"},
    {"mqtt://alice:s3cret@broker", false, std::nullopt, "", 0,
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
};

TEST(BrokerAddressTest, APasswordIsFoundAndCutOutWhereverItStands) {
  for (const TPasswordCase& Case : PasswordCases) {
    SCOPED_TRACE(Case.Address);
    EXPECT_EQ(HoldsPassword(Case.Address), Case.Without != nullptr);
    EXPECT_EQ(WithoutPassword(Case.Address), Case.Without ? Case.Without : Case.Address);
    EXPECT_FALSE(HoldsPassword(WithoutPassword(Case.Address)));
  }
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
}

TEST(BrokerAddressTest, AnAccountIsSchemeUserHostAndPort) {
  const auto Read = [](const char* Address) {
    return std::get<TBrokerURL>(ReadBrokerAddress(Address));
  };
  const TBrokerURL Alice = Read("mqtts://alice@broker:8883");
  EXPECT_TRUE(SameAccount(Alice, Read("mqtts://alice@broker")));
  for (const char* Other : {"mqtt://alice@broker:8883", "mqtts://bob@broker", "mqtts://broker",
                            "mqtts://alice@broker2", "mqtts://alice@broker:8884"}) {
    EXPECT_FALSE(SameAccount(Alice, Read(Other))) << Other;
  }
  EXPECT_EQ(AccountName(Alice), "alice@broker");
  EXPECT_EQ(AccountName(Read("mqtt://al%40ice@[::1]")), "al@ice@[::1]");
}

}  // namespace
