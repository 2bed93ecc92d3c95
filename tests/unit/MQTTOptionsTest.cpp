#include "MQTTOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
  const std::string LongHost(254, 'h');
  const std::pair<std::string, const char*> Cases[] = {
      {"broker", "the address must begin with mqtt://, mqtts://, ws:// or wss://"},
      {"http://broker", "the address must begin with mqtt://, mqtts://, ws:// or wss://"},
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
      {"mqtt://broker/topic",
       "a path does not belong in the address (a topic filter is given as ?topic=)"},
      {"mqtt://broker//",
       "a path does not belong in the address (a topic filter is given as "
       "?topic=)"},
      {"mqtt://bro ker", "spaces and control characters do not belong in the address"},
      {"mqtt://bro\nker", "spaces and control characters do not belong in the address"},
      {"mqtt://bro$ker", "not a host name: bro$ker"},
      {"mqtt://bro#ker", "not a host name: bro#ker"},
      {"mqtt://" + LongHost, "the host name is longer than 253 bytes"},
  };
  for (const auto& [Text, Reason] : Cases) {
    SCOPED_TRACE(Text);
    const auto Parsed = ParseBrokerURL(Text);
    ASSERT_TRUE(std::holds_alternative<std::string>(Parsed));
    EXPECT_EQ(std::get<std::string>(Parsed), Reason);
  }
  EXPECT_TRUE(std::holds_alternative<TBrokerURL>(ParseBrokerURL("mqtt://" + LongHost.substr(1))));
}

// The scheme's compare once OR-ed 0x20 into every byte, escapes were decoded after the check for
// control characters, and a raw '@' stayed in the user name.
TEST(BrokerURL, ControlCharactersAndOddFormsAreRefused) {
  const std::pair<std::string, const char*> Cases[] = {
      {"mqtt\x1a//h", "the address must begin with mqtt://, mqtts://, ws:// or wss://"},
      {"mqtts\x1a//h", "the address must begin with mqtt://, mqtts://, ws:// or wss://"},
      {"mqt\x14://h", "the address must begin with mqtt://, mqtts://, ws:// or wss://"},
      {"mqtt://%0Aroot@h", "control characters do not belong in the address"},
      {"mqtt://%00@h", "control characters do not belong in the address"},
      {"mqtt://a%7Fb@h", "control characters do not belong in the address"},
      {"mqtt://a@b@h", "an '@' in the user name is written %40"},
      {"mqtt://h?id=a%0Db", "control characters do not belong in the address"},
      {"mqtt://h?topic=%1B", "control characters do not belong in the address"},
      {std::string("mqtt://h\0x", 10),
       "spaces and control characters do not belong in the address"},
  };
  for (const auto& [Text, Reason] : Cases) {
    SCOPED_TRACE(testing::PrintToString(Text));
    const auto Parsed = ParseBrokerURL(Text);
    ASSERT_TRUE(std::holds_alternative<std::string>(Parsed));
    EXPECT_EQ(std::get<std::string>(Parsed), Reason);
  }
}

// ws:// and wss://: a WebSocket on their own default ports, the path sent as written with its
// escapes, "/mqtt" when none is given; TLS and the files as under mqtts://.
TEST(BrokerURL, ReadsWebSocketAddresses) {
  const struct {
    const char* Text;
    bool TLS;
    int32_t Port;
    const char* Path;
  } Cases[] = {
      {"ws://broker", false, 80, "/mqtt"},
      {"WSS://broker", true, 443, "/mqtt"},
      {"ws://broker/", false, 80, "/"},
      {"ws://broker:8080/ws", false, 8080, "/ws"},
      {"wss://alice@[::1]:8443/a/b%41c/?id=x", true, 8443, "/a/b%41c/"},
      {"ws://h/mqtt;v=1/~user/@:$!'()*+,=-._%2F", false, 80, "/mqtt;v=1/~user/@:$!'()*+,=-._%2F"},
      {"wss://h?cafile=/ca.pem&cert=/c.pem&key=/k.pem", true, 443, "/mqtt"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    const auto Parsed = ParseBrokerURL(Case.Text);
    ASSERT_TRUE(std::holds_alternative<TBrokerURL>(Parsed)) << std::get<std::string>(Parsed);
    const auto& URL = std::get<TBrokerURL>(Parsed);
    EXPECT_EQ(URL.Transport, TMQTTTransport::WebSocket);
    EXPECT_EQ(URL.TLS, Case.TLS);
    EXPECT_EQ(URL.Port, Case.Port);
    EXPECT_EQ(URL.Path, Case.Path);
    TMQTTOptions Options;
    ApplyBrokerURL(Options, URL);
    EXPECT_EQ(Options.Transport, TMQTTTransport::WebSocket);
    EXPECT_EQ(Options.WebSocketPath, Case.Path);
    EXPECT_EQ(Options.TLS.Enabled, Case.TLS);
  }
  const auto Plain = std::get<TBrokerURL>(ParseBrokerURL("mqtt://broker/"));
  EXPECT_EQ(Plain.Transport, TMQTTTransport::TCP);
}

// Nothing in a path may split the upgrade request or stand for what it cannot hold.
TEST(BrokerURL, RefusesWebSocketPathsAnHTTPPathCannotHold) {
  const char* const Escaped = "the WebSocket path holds an escaped space or control character";
  const char* const Malformed = "the WebSocket path has a malformed escape";
  const char* const Raw =
      "the WebSocket path holds a character an HTTP path cannot: write it as an escape";
  const char* const Spaces = "spaces and control characters do not belong in the address";
  const std::pair<std::string, const char*> Cases[] = {
      {"ws://h/a%0D%0AX-Evil:%201", Escaped},
      {"ws://h/a%20b", Escaped},
      {"ws://h/a%00", Escaped},
      {"ws://h/a%7f", Escaped},
      {"ws://h/a%2", Malformed},
      {"ws://h/a%zz", Malformed},
      {"ws://h/a\"b", Raw},
      {"ws://h/a#b", Raw},
      {"ws://h/\xC3\xA9", Raw},
      {"ws://h/a b", Spaces},
      {"ws://h/a\r\nb", Spaces},
      {"ws://h?cafile=/ca.pem", "cafile, cert and key need wss://"},
      {"ws://h:0/mqtt", "bad port"},
      {"ws://a:b@h", "a password does not belong in the address"},
  };
  for (const auto& [Text, Reason] : Cases) {
    SCOPED_TRACE(testing::PrintToString(Text));
    const auto Parsed = ParseBrokerURL(Text);
    ASSERT_TRUE(std::holds_alternative<std::string>(Parsed));
    EXPECT_EQ(std::get<std::string>(Parsed), Reason);
  }
}

TEST(BrokerURL, ReadsEachParameter) {
  const auto Parsed = ParseBrokerURL(
      "mqtts://alice@broker.example:8883/?cafile=/home/alice/ca.pem&cert=/home/alice/monitor.pem"
      "&key=/home/alice/my%20monitor.key&protocol=3.1.1&id=tarvisk-alice&topic=home/%23"
      "&topic=garage/+/state&topic=a:b@c=d/#");
  ASSERT_TRUE(std::holds_alternative<TBrokerURL>(Parsed)) << std::get<std::string>(Parsed);
  const auto& URL = std::get<TBrokerURL>(Parsed);
  EXPECT_TRUE(URL.TLS);
  EXPECT_EQ(URL.UserName, "alice");
  EXPECT_EQ(URL.Host, "broker.example");
  EXPECT_EQ(URL.Port, 8883);
  EXPECT_EQ(URL.CAFile, "/home/alice/ca.pem");
  EXPECT_EQ(URL.CertFile, "/home/alice/monitor.pem");
  EXPECT_EQ(URL.KeyFile, "/home/alice/my monitor.key");
  EXPECT_EQ(URL.Protocol, TMQTTProtocol::MQTT311);
  EXPECT_EQ(URL.ClientId, "tarvisk-alice");
  EXPECT_EQ(URL.Topics, (std::vector<std::string>{"home/#", "garage/+/state", "a:b@c=d/#"}));

  // Only the authority holds a user and a password: '@' and ':' in a value are the value's.
  const auto Plain = ParseBrokerURL("MQTT://h:1884?id=a@b:c&protocol=3.1&topic=%26%25");
  ASSERT_TRUE(std::holds_alternative<TBrokerURL>(Plain)) << std::get<std::string>(Plain);
  const auto& Other = std::get<TBrokerURL>(Plain);
  EXPECT_FALSE(Other.TLS);
  EXPECT_EQ(Other.UserName, std::nullopt);
  EXPECT_EQ(Other.Host, "h");
  EXPECT_EQ(Other.Port, 1884);
  EXPECT_EQ(Other.ClientId, "a@b:c");
  EXPECT_EQ(Other.Protocol, TMQTTProtocol::MQTT31);
  EXPECT_EQ(Other.Topics, std::vector<std::string>{"&%"});

  const auto Bare = std::get<TBrokerURL>(ParseBrokerURL("mqtts://h"));
  EXPECT_TRUE(Bare.CAFile.empty() && Bare.CertFile.empty() && Bare.KeyFile.empty());
  EXPECT_EQ(Bare.Protocol, std::nullopt);
  EXPECT_EQ(Bare.ClientId, std::nullopt);
  EXPECT_TRUE(Bare.Topics.empty());

  const auto Five = std::get<TBrokerURL>(ParseBrokerURL("mqtt://h?protocol=5"));
  EXPECT_EQ(Five.Protocol, TMQTTProtocol::MQTT5);
}

TEST(BrokerURL, RefusesEachWrongParameterWithAReason) {
  const std::pair<const char*, const char*> Cases[] = {
      {"mqtts://h?port=1", "unknown parameter: port"},
      {"mqtts://h?ID=x", "unknown parameter: ID"},
      {"mqtts://h?", "an empty parameter (a '&' too many, or none after '?')"},
      {"mqtts://h?id=a&&topic=b", "an empty parameter (a '&' too many, or none after '?')"},
      {"mqtts://h?id=a&id=b", "id is given twice"},
      {"mqtts://h?protocol=3.1&protocol=3.1", "protocol is given twice"},
      {"mqtts://h?cafile=/a&cafile=/a", "cafile is given twice"},
      {"mqtts://h?id=", "id has no value"},
      {"mqtts://h?topic", "topic has no value"},
      {"mqtts://h?id=a%2", "id has a malformed escape"},
      {"mqtts://h?cafile=ca.pem", "cafile must be an absolute path"},
      {"mqtts://h?cafile=~/ca.pem", "cafile must be an absolute path"},
      {"mqtts://h?cert=c.pem&key=/k", "cert must be an absolute path"},
      {"mqtts://h?cert=/c&key=k", "key must be an absolute path"},
      {"mqtts://h?cert=/c", "cert needs key"},
      {"mqtts://h?key=/k", "key needs cert"},
      {"mqtt://h?cafile=/ca.pem", "cafile, cert and key need mqtts://"},
      {"mqtt://h?cert=/c&key=/k", "cafile, cert and key need mqtts://"},
      {"mqtts://h?protocol=5.0", "protocol must be 3.1, 3.1.1 or 5"},
      {"mqtts://h?protocol=3.1.1.", "protocol must be 3.1, 3.1.1 or 5"},
      {"mqtts://h?topic=a/#/b", "not a topic filter: a/#/b"},
      {"mqtts://h?topic=a%23", "not a topic filter: a#"},
      {"mqtts://h?topic=a/b+", "not a topic filter: a/b+"},
      {"mqtts://h?topic=#&topic=x+/y", "not a topic filter: x+/y"},
      {"mqtts://h/x?topic=a",
       "a path does not belong in the address (a topic filter is given as "
       "?topic=)"},
  };
  for (const auto& [Text, Reason] : Cases) {
    SCOPED_TRACE(Text);
    const auto Parsed = ParseBrokerURL(Text);
    ASSERT_TRUE(std::holds_alternative<std::string>(Parsed));
    EXPECT_EQ(std::get<std::string>(Parsed), Reason);
  }
}

TEST(BrokerURL, TheAuthorityEndsAtTheFirstSlashOrQuestionMark) {
  const std::pair<const char*, const char*> Cases[] = {
      {"mqtt://h:1883?id=a@b", "h:1883"},
      {"mqtts://al:pw@h/?topic=x", "al:pw@h"},
      {"mqtt://", ""},
      {"alice:pw@broker", "alice:pw@broker"},
  };
  for (const auto& [Text, Authority] : Cases)
    EXPECT_EQ(BrokerURLAuthority(Text), Authority) << Text;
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

TEST(BrokerURL, ApplyingSetsWhatTheParametersGive) {
  TMQTTOptions Options;
  ApplyBrokerURL(Options, std::get<TBrokerURL>(ParseBrokerURL(
                              "mqtts://h?cafile=/ca&cert=/c&key=/k&protocol=3.1.1&id=me&topic=t")));
  EXPECT_EQ(Options.TLS.CAFile, "/ca");
  EXPECT_EQ(Options.TLS.CertFile, "/c");
  EXPECT_EQ(Options.TLS.KeyFile, "/k");
  EXPECT_EQ(Options.Protocol, TMQTTProtocol::MQTT311);
  EXPECT_EQ(Options.ClientId, "me");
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
  EXPECT_EQ(Text(TMQTTEndReason::ACK_OVERDUE, 60), "the broker acknowledged nothing for 60 s");
  EXPECT_EQ(Text(TMQTTEndReason::NETWORK_ERROR, 101), "network error: Network is unreachable");
  EXPECT_EQ(Text(TMQTTEndReason::TLS_EXPIRED, 0, "certificate is not yet valid"),
            "TLS: certificate outside its validity period: certificate is not yet valid");
  EXPECT_EQ(Text(TMQTTEndReason::TLS_HANDSHAKE, 0, "wrong version number"),
            "TLS: handshake failed: wrong version number");
  EXPECT_EQ(Text(TMQTTEndReason::WEBSOCKET_REFUSED, 0, "WebSocket upgrade refused: 404 Not Found"),
            "no WebSocket: WebSocket upgrade refused: 404 Not Found");
  EXPECT_EQ(Text(TMQTTEndReason::WEBSOCKET_CLOSED, 0, "WebSocket close 1011: busy"),
            "broker closed the WebSocket: WebSocket close 1011: busy");
  EXPECT_EQ(Text(TMQTTEndReason::HTTP_ON_MQTT_PORT),
            "the broker answered in HTTP: is this a WebSocket port? try ws://");
}

// The detail once followed some reasons (bad options) and not others (a wrong host's "IP address
// mismatch"), so that a program printing both repeated one and missed the other.
TEST(EndText, EveryReasonIsFollowedByItsDetailAndNothingElse) {
  for (int Value = 0; Value <= static_cast<int>(TMQTTEndReason::HTTP_ON_MQTT_PORT); ++Value) {
    const auto Reason = static_cast<TMQTTEndReason>(Value);
    const std::string Alone = EndText({Reason, 5, ""}, TMQTTProtocol::MQTT311);
    SCOPED_TRACE(Alone);
    EXPECT_NE(Alone, "unknown end");
    EXPECT_EQ(EndText({Reason, 5, "IP address mismatch"}, TMQTTProtocol::MQTT311),
              Alone + ": IP address mismatch");
  }
}

// Level 5's reason codes in the protocol's words and in hex; a level-5 CONNECT answered in 3.1.1's
// two bytes keeps 3.1.1's words.
TEST(EndText, Level5ReasonCodes) {
  const auto Text = [](TMQTTEndReason Reason, int32_t Code, std::string Detail = {}) {
    return EndText({Reason, Code, std::move(Detail)}, TMQTTProtocol::MQTT5);
  };
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_REFUSED, 0x87), "broker refused: not authorized (0x87)");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_REFUSED, 0x86, "who are you"),
            "broker refused: bad user name or password (0x86): who are you");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_REFUSED, 1),
            "broker refused: unacceptable protocol version (1)");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_DISCONNECTED, 0x8E),
            "broker disconnected: session taken over (0x8E)");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_DISCONNECTED, 0x00),
            "broker disconnected: normal disconnection (0x00)");
  EXPECT_EQ(Text(TMQTTEndReason::BROKER_DISCONNECTED, 0x07),
            "broker disconnected: unknown reason (0x07)");
  // Below level 5 the same codes are no reason codes.
  EXPECT_EQ(EndText({TMQTTEndReason::BROKER_REFUSED, 0x87, {}}, TMQTTProtocol::MQTT311),
            "broker refused: return code 135 (135)");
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
      {R::ACK_OVERDUE, 60, true},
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
      {R::WRONG_THREAD, 0, false},
      {R::TLS_UNKNOWN_ISSUER, 0, false},
      {R::TLS_EXPIRED, 0, false},
      {R::TLS_WRONG_HOST, 0, false},
      {R::TLS_HANDSHAKE, 0, false},
      {R::TLS_PLAIN_PEER, 0, false},
      {R::TLS_ON_PLAIN_PORT, 0, false},
      {R::AUTH_DECLINED, 0, false},
      // A WebSocket the broker closed or broke may work again; one it refused needs settings.
      {R::WEBSOCKET_CLOSED, 0, true},
      {R::WEBSOCKET_ERROR, 0, true},
      {R::WEBSOCKET_REFUSED, 0, false},
      {R::HTTP_ON_MQTT_PORT, 0, false},
      // Level 5's refusals and a broker's DISCONNECT: what passes with time is retried.
      {R::BROKER_REFUSED, 0x88, true},
      {R::BROKER_REFUSED, 0x89, true},
      {R::BROKER_REFUSED, 0x9F, true},
      {R::BROKER_REFUSED, 0x86, false},
      {R::BROKER_REFUSED, 0x87, false},
      {R::BROKER_REFUSED, 0x8A, false},
      {R::BROKER_REFUSED, 0x84, false},
      {R::BROKER_DISCONNECTED, 0x00, true},
      {R::BROKER_DISCONNECTED, 0x80, true},
      {R::BROKER_DISCONNECTED, 0x89, true},
      {R::BROKER_DISCONNECTED, 0x8B, true},
      {R::BROKER_DISCONNECTED, 0x8D, true},
      {R::BROKER_DISCONNECTED, 0x96, true},
      {R::BROKER_DISCONNECTED, 0x97, true},
      {R::BROKER_DISCONNECTED, 0x9F, true},
      {R::BROKER_DISCONNECTED, 0xA0, true},
      {R::BROKER_DISCONNECTED, 0x8E, false},
      {R::BROKER_DISCONNECTED, 0x81, false},
      {R::BROKER_DISCONNECTED, 0x82, false},
      {R::BROKER_DISCONNECTED, 0x87, false},
      {R::BROKER_DISCONNECTED, 0x90, false},
      {R::BROKER_DISCONNECTED, 0x95, false},
      {R::BROKER_DISCONNECTED, 0x98, false},
      {R::BROKER_DISCONNECTED, 0x9C, false},
      {R::BROKER_DISCONNECTED, 0x9D, false},
  };
  for (const auto& Row : Table) {
    const TMQTTEnd End{Row.Reason, Row.Code, {}};
    EXPECT_EQ(WorthRetrying(End), Row.Retried) << EndText(End, TMQTTProtocol::MQTT311);
  }
}

}  // namespace Tarvisk
