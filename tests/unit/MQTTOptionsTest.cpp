#include "MQTTOptions.h"

#include <gtest/gtest.h>

namespace Tarvisk {
namespace {

struct TURLCase {
  const char* Text;
  bool TLS;
  const char* User;  // nullptr: none
  const char* Host;
  int32_t Port;
};

TEST(BrokerURL, ReadsEachForm) {
  const TURLCase Cases[] = {
      {"mqtt://broker", false, nullptr, "broker", 1883},
      {"mqtts://broker", true, nullptr, "broker", 8883},
      {"MQTTS://Broker.example.org:8884/", true, nullptr, "Broker.example.org", 8884},
      {"mqtt://alice@10.0.0.5:1884", false, "alice", "10.0.0.5", 1884},
      {"mqtts://a%40b.c@host", true, "a@b.c", "host", 8883},
      {"mqtt://[::1]", false, nullptr, "::1", 1883},
      {"mqtts://bob@[fe80::1]:65535", true, "bob", "fe80::1", 65535},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    const auto Parsed = ParseBrokerURL(Case.Text);
    ASSERT_TRUE(std::holds_alternative<TBrokerURL>(Parsed)) << std::get<std::string>(Parsed);
    const auto& URL = std::get<TBrokerURL>(Parsed);
    EXPECT_EQ(URL.TLS, Case.TLS);
    EXPECT_EQ(URL.UserName.value_or("(none)"), Case.User ? Case.User : "(none)");
    EXPECT_EQ(URL.Host, Case.Host);
    EXPECT_EQ(URL.Port, Case.Port);
  }
}

TEST(BrokerURL, RefusesMalformedAddressesWithAReason) {
  const std::pair<const char*, const char*> Cases[] = {
      {"broker", "the address must begin with mqtt:// or mqtts://"},
      {"http://broker", "the address must begin with mqtt:// or mqtts://"},
      {"mqtt://alice:secret@broker", "a password does not belong in the address"},
      {"mqtts://alice:@broker:8883", "a password does not belong in the address"},
      {"mqtt://", "no host"},
      {"mqtt://@broker", "the user name is empty or malformed"},
      {"mqtt://a%4@broker", "the user name is empty or malformed"},
      {"mqtt://broker:0", "bad port"},
      {"mqtt://broker:65536", "bad port"},
      {"mqtt://broker:", "bad port"},
      {"mqtt://broker:18x3", "bad port"},
      {"mqtt://[::1]x", "bad port"},
      {"mqtt://[::1", "an IPv6 address lacks its ']'"},
      {"mqtt://[bad]", "not an IPv6 address: bad"},
      {"mqtt://::1", "an IPv6 address belongs in brackets"},
      {"mqtt://fe80::1", "an IPv6 address belongs in brackets"},
      {"mqtt://broker/topic", "a path does not belong in the address"},
      {"mqtt://bro ker", "spaces and control characters do not belong in the address"},
      {"mqtt://bro\nker", "spaces and control characters do not belong in the address"},
      {"mqtt://bro$ker", "not a host name: bro$ker"},
  };
  for (const auto& [Text, Reason] : Cases) {
    SCOPED_TRACE(Text);
    const auto Parsed = ParseBrokerURL(Text);
    ASSERT_TRUE(std::holds_alternative<std::string>(Parsed));
    EXPECT_EQ(std::get<std::string>(Parsed), Reason);
  }
}

TEST(BrokerURL, ApplyingSetsOnlyTheAddress) {
  TMQTTOptions Options;
  Options.ClientId = "kept";
  Options.Protocol = TMQTTProtocol::MQTT311;
  ApplyBrokerURL(Options, std::get<TBrokerURL>(ParseBrokerURL("mqtts://carol@host:9000")));
  EXPECT_EQ(Options.Host, "host");
  EXPECT_EQ(Options.Port, 9000);
  EXPECT_EQ(Options.UserName, "carol");
  EXPECT_TRUE(Options.TLS.Enabled);
  EXPECT_EQ(Options.ClientId, "kept");
  EXPECT_EQ(Options.Protocol, TMQTTProtocol::MQTT311);
}

TEST(EndText, NamesEachReason) {
  const auto Text = [](TMQTTEndReason Reason, int32_t Code = 0, std::string Detail = {}) {
    return EndText({Reason, Code, std::move(Detail)}, TMQTTProtocol::MQTT31);
  };
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_REFUSED, 5), "broker refused: not authorised (5)");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_REFUSED, 4),
            "broker refused: bad user name or password (4)");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_REFUSED, 7), "broker refused: return code 7 (7)");
  EXPECT_EQ(Text(TMQTTEndReason::REFUSED), "connection refused");
  EXPECT_EQ(Text(TMQTTEndReason::NO_SUCH_HOST), "no such host");
  EXPECT_EQ(Text(TMQTTEndReason::TIMED_OUT), "timed out");
  EXPECT_EQ(Text(TMQTTEndReason::NETWORK_ERROR, 101), "network error: Network is unreachable");
  EXPECT_EQ(Text(TMQTTEndReason::TLS_EXPIRED, 0, "certificate is not yet valid"),
            "TLS: certificate is not yet valid");
  EXPECT_EQ(Text(TMQTTEndReason::TLS_HANDSHAKE, 0, "wrong version number"),
            "TLS: handshake failed: wrong version number");
}

TEST(ConnAckMeaning, IsTheSameAtBothLevels) {
  const char* Meanings[] = {"unacceptable protocol version", "identifier rejected",
                            "server unavailable", "bad user name or password", "not authorised"};
  for (int32_t Code = 1; Code <= 5; ++Code) {
    for (const auto Level : {TMQTTProtocol::MQTT31, TMQTTProtocol::MQTT311})
      EXPECT_EQ(ConnAckMeaning(Code, Level), Meanings[Code - 1]);
  }
  EXPECT_EQ(ConnAckMeaning(-1, TMQTTProtocol::MQTT311), "return code -1");
}

}  // namespace
// Every reason with its choice: what a pause may mend is retried, what needs other settings is not.
TEST(WorthRetrying, TheRetryTable) {
  using R = TMQTTEndReason;
  const struct {
    R Reason;
    int32_t Code;
    bool Retried;
  } Table[] = {
      {R::NO_SUCH_HOST, 0, true},
      {R::REFUSED, 0, true},
      {R::TIMED_OUT, 0, true},
      {R::BROKER_CLOSED, 0, true},
      {R::BROKER_SILENT, 0, true},
      {R::WRITE_STALLED, 0, true},
      {R::PROTOCOL_ERROR, 0, true},
      {R::NETWORK_ERROR, 101, true},
      {R::BROKER_REFUSED, 3, true},
      {R::BROKER_REFUSED, 1, false},
      {R::BROKER_REFUSED, 2, false},
      {R::BROKER_REFUSED, 4, false},
      {R::BROKER_REFUSED, 5, false},
      {R::BROKER_REFUSED, 6, false},
      {R::NONE, 0, false},
      {R::STOPPED, 0, false},
      {R::BAD_OPTIONS, 0, false},
      {R::TLS_UNKNOWN_ISSUER, 0, false},
      {R::TLS_EXPIRED, 0, false},
      {R::TLS_WRONG_HOST, 0, false},
      {R::TLS_HANDSHAKE, 0, false},
      {R::TLS_PLAIN_PEER, 0, false},
      {R::TLS_ON_PLAIN_PORT, 0, false},
  };
  for (const auto& Row : Table) {
    const TMQTTEnd End{Row.Reason, Row.Code, {}};
    EXPECT_EQ(WorthRetrying(End), Row.Retried) << EndText(End, TMQTTProtocol::MQTT311);
  }
}

}  // namespace Tarvisk
