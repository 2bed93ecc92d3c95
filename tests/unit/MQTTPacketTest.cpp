// The packet codec against byte layouts written out by hand.
#include <gtest/gtest.h>

#include "MQTT.h"
#include "MQTTPacket.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

namespace {

// The length is written in groups of seven bits, lowest group first, with the top bit set on a
// byte when another follows. 128 has low group 0 and next group 1, so it becomes 80 01. The rows
// sit on both sides of each point where the encoding grows by a byte, up to 268435455, the largest
// value four bytes can hold. A negative length is written as a single zero byte.
TEST(RemainingLength, EncodesEachBoundary) {
  const struct {
    int32_t Length;
    const char* Bytes;
  } Cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {2097151, "FF FF 7F"},
      {2097152, "80 80 80 01"},
      {268435455, "FF FF FF 7F"},
      {-5, "00"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(EncodeRemainingLength(Case.Length), Hex(Case.Bytes)) << Case.Length;
  }
}

// C1 02 shows the order of the groups: C1 without its top bit is 65, and 2 * 128 + 65 is 321.
TEST(RemainingLength, DecodesWhatTheEncoderWouldWriteAndStopsAtAFifthByte) {
  const struct {
    const char* Bytes;
    int32_t Sum;
  } Cases[] = {
      {"00", 0}, {"7F", 127}, {"C1 02", 321}, {"80 80 01", 16384}, {"FF FF FF 7F", 268435455}};
  for (const auto& Case : Cases) {
    // The decoder keeps its running sum and position between calls, so a fresh one is needed for
    // each row.
    TLengthDecoder Decoder;
    const auto Bytes = Hex(Case.Bytes);
    // Feeds everything but the last byte. Writing the bound as i + 1 < size avoids the unsigned
    // wrap that size - 1 would give on an empty vector.
    for (size_t i = 0; i + 1 < Bytes.size(); ++i)
      ASSERT_EQ(Decoder.Add(Bytes[i]), TLengthDecoder::MORE);
    EXPECT_EQ(Decoder.Add(Bytes.back()), TLengthDecoder::DONE) << Case.Bytes;
    EXPECT_EQ(Decoder.Sum, Case.Sum) << Case.Bytes;
  }
  // Four bytes with the top bit set still ask for more. The fifth is refused although 0x01 has no
  // continuation bit, so it is the count of bytes that ends the decoding here, not their values.
  TLengthDecoder Decoder;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Decoder.Add(0xFF), TLengthDecoder::MORE);
  EXPECT_EQ(Decoder.Add(0x01), TLengthDecoder::TOO_LONG);
}

// The second argument chooses whether the two length bytes are written. With them an empty string
// still takes two bytes; without them it takes none.
TEST(EncodeString, PrefixesTheLengthHighByteFirst) {
  EXPECT_EQ(EncodeString("", true), Hex("00 00"));
  EXPECT_TRUE(EncodeString("", false).empty());
  EXPECT_EQ(EncodeString("#", true), Hex("00 01 23"));
  EXPECT_EQ(EncodeString("ab", false), Hex("61 62"));
  // 255 and 256 lie on either side of the carry into the high byte, so swapped length bytes would
  // show here. The size is 255 characters plus the 2 prefix bytes.
  const auto Of255 = EncodeString(std::string(255, 'x'), true);
  EXPECT_EQ(Of255.size(), 257u);
  EXPECT_EQ(Of255[0], 0x00);
  EXPECT_EQ(Of255[1], 0xFF);
  const auto Of256 = EncodeString(std::string(256, 'x'), true);
  EXPECT_EQ(Of256[0], 0x01);
  EXPECT_EQ(Of256[1], 0x00);
}

// The type fills the high four bits, DUP is 0x08, the QoS sits in the two bits above the lowest,
// and retain is 0x01. A PUBLISH with DUP, QoS 1 and retain is 0x30 + 0x08 + 0x02 + 0x01 = 0x3B.
TEST(FixedHeader, PacksTypeDupQoSAndRetain) {
  EXPECT_EQ(MakeFixedHeader(TMQTTMessageType::CONNECT, false, 0, false), 0x10);
  EXPECT_EQ(MakeFixedHeader(TMQTTMessageType::PUBLISH, false, 0, true), 0x31);
  EXPECT_EQ(MakeFixedHeader(TMQTTMessageType::SUBSCRIBE, false, 1, false), 0x82);
  EXPECT_EQ(MakeFixedHeader(TMQTTMessageType::UNSUBSCRIBE, false, 1, false), 0xA2);
  EXPECT_EQ(MakeFixedHeader(TMQTTMessageType::PUBLISH, true, 1, true), 0x3B);
  EXPECT_EQ(MakeFixedHeader(TMQTTMessageType::Reserved15, false, 0, false), 0xF0);
}

TEST(ByteCopies, EmptySourceChangesNothing) {
  TBytes Destination = Hex("01 02 03");
  AppendBytes(Destination, TBytes());
  // The third argument is the offset in the destination. 3 is one past its last byte, which has to
  // be accepted when there is nothing to copy.
  CopyBytes(Destination, TBytes(), 3);
  EXPECT_EQ(Destination, Hex("01 02 03"));
  // Copying overwrites in place from offset 1 and leaves the size at 3, whereas appending below
  // makes the vector grow.
  CopyBytes(Destination, Hex("AA BB"), 1);
  EXPECT_EQ(Destination, Hex("01 AA BB"));
  AppendBytes(Destination, Hex("CC"));
  EXPECT_EQ(Destination, Hex("01 AA BB CC"));
}

// The arguments do not come in wire order: the payload is passed second, then the already encoded
// length, then the variable header. In the first packet the length 3 covers the two variable
// header bytes and the one payload byte.
TEST(AssemblePacket, LaysOutHeaderLengthVariableHeaderPayload) {
  EXPECT_EQ(AssemblePacket(0x30, Hex("09"), Hex("03"), Hex("00 00")), Hex("30 03 00 00 09"));
  EXPECT_EQ(AssemblePacket(0xC0, TBytes(), Hex("00"), TBytes()), Hex("C0 00"));
}

// The options of a client that sets only its identifier and keep-alive.
TMQTTOptions Plain(std::string ClientId, uint16_t KeepAlive = 40) {
  // Whatever is not set here keeps its default, and the expected bytes below depend on that: the
  // default options produce a will on the topic "lwt" and a clean session, hence the connect flags
  // 06.
  TMQTTOptions Options;
  Options.ClientId = std::move(ClientId);
  Options.KeepAlive = KeepAlive;
  return Options;
}

// The length counts what follows it: for the first publish 2 + 10 + 12 = 24, or 0x18. In the first
// connect it is 12 bytes of variable header, 15 of identifier, 5 of will topic and 20 of will
// message, 52 or 0x34 in all. The default will message is the identifier followed by " died", so
// the identifier counts twice. The payload with a NUL is built with an explicit size, since a
// plain literal would end at the NUL.
TEST(Packets, MatchTheirWireLayouts) {
  const struct {
    const char* Name;
    TBytes Packet;
    const char* Bytes;
  } Cases[] = {
      {"publish", MakePublishPacket("DummyTopic", "DummyPayload", false),
       "30 18 00 0A 44 75 6D 6D 79 54 6F 70 69 63 44 75 6D 6D 79 50 61 79 6C 6F 61 64"},
      {"publish retained", MakePublishPacket("DummyTopic", "DummyPayload", true),
       "31 18 00 0A 44 75 6D 6D 79 54 6F 70 69 63 44 75 6D 6D 79 50 61 79 6C 6F 61 64"},
      {"publish, empty payload", MakePublishPacket("a/b", "", false), "30 05 00 03 61 2F 62"},
      {"publish, empty topic", MakePublishPacket("", "x", false), "30 03 00 00 78"},
      {"publish, NUL in payload", MakePublishPacket("t", std::string("\0\xFF", 2), false),
       "30 05 00 01 74 00 FF"},
      {"subscribe", MakeSubscribePacket(MessageIdBytes(1), "#"), "82 06 00 01 00 01 23 00"},
      {"unsubscribe", MakeUnsubscribePacket(MessageIdBytes(2), "#"), "A2 05 00 02 00 01 23"},
      {"pingreq", MakePingReqPacket(), "C0 00"},
      {"disconnect", MakeDisconnectPacket(), "E0 00"},
      {"connect", MakeConnectPacket(Plain("ABCDEFGHIJKLM", 40)),
       "10 34 00 06 4D 51 49 73 64 70 03 06 00 28 00 0D 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D "
       "00 03 6C 77 74 00 12 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 20 64 69 65 64"},
      {"connect, keep-alive 258 s", MakeConnectPacket(Plain("A", 258)),
       "10 1C 00 06 4D 51 49 73 64 70 03 06 01 02 00 01 41 00 03 6C 77 74 00 06 41 20 64 69 65 64"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Case.Packet, Hex(Case.Bytes)) << Case.Name;
}

// An identifier of n bytes gives a length of 26 + 2n, because it appears again in the will
// message. 50 bytes give 126, which fits one length byte; 51 give 128, which needs two. The header
// is therefore 2 bytes in the first packet and 3 in the second.
TEST(Packets, ConnectLengthGrowsToTwoBytesAfterFiftyIdentifierBytes) {
  const TBytes Of50 = MakeConnectPacket(Plain(std::string(50, 'c'), 40));
  EXPECT_EQ(Of50[1], 0x7E);
  EXPECT_EQ(Of50.size(), 2u + 126u);
  const TBytes Of51 = MakeConnectPacket(Plain(std::string(51, 'c'), 40));
  EXPECT_EQ(Of51[1], 0x80);
  EXPECT_EQ(Of51[2], 0x01);
  EXPECT_EQ(Of51.size(), 3u + 128u);
}

// A two-byte prefix can hold at most 65535, and a longer string yields an empty packet rather than
// a truncated one. For the connect the limit comes earlier: 65530 identifier bytes plus the 5 of "
// died" make exactly 65535, and one more is too many.
TEST(Packets, StringsTooLongForTheirPrefixAreRefused) {
  const std::string TooLong(65536, 't');
  EXPECT_TRUE(MakePublishPacket(TooLong, "p", false).empty());
  EXPECT_TRUE(MakeSubscribePacket(MessageIdBytes(1), TooLong).empty());
  EXPECT_TRUE(MakeUnsubscribePacket(MessageIdBytes(1), TooLong).empty());
  EXPECT_TRUE(MakeConnectPacket(Plain(std::string(65531, 'c'), 40))
                  .empty());  // its will message would not fit
  EXPECT_FALSE(MakePublishPacket(std::string(65535, 't'), "p", false).empty());
  EXPECT_FALSE(MakeConnectPacket(Plain(std::string(65530, 'c'), 40)).empty());
}

// The flags add up from user name 0x80, password 0x40, will retain 0x20, will 0x04 and clean
// session 0x02. User name, password and clean session give C2; the retained will with a user name
// gives A6. The 3.1.1 packet is two bytes shorter than the same one in 3.1, 0x1A against 0x1C,
// because its protocol name has four letters instead of six.
TEST(Packets, ConnectCarriesTheLevelTheWillAndTheCredentials) {
  TMQTTOptions V311 = Plain("A");
  V311.Protocol = TMQTTProtocol::MQTT311;
  TMQTTOptions Credentials = Plain("A");
  Credentials.WillChoice = TWillChoice::NO_WILL;
  Credentials.UserName = "u";
  Credentials.Password = "pw";
  // Copied after the protocol was set on V311, so this case is sent as 3.1.1 too.
  TMQTTOptions OwnWill = V311;
  OwnWill.UserName = "u";
  OwnWill.WillChoice = TWillChoice::OWN_WILL;
  OwnWill.Will = {"t/w", "bye", true};
  const struct {
    const char* Name;
    TMQTTOptions Options;
    const char* Bytes;
  } Cases[] = {
      // "MQTT", level 4, will and clean session, the default will.
      {"3.1.1", V311,
       "10 1A 00 04 4D 51 54 54 04 06 00 28 00 01 41 00 03 6C 77 74 00 06 41 20 64 69 65 64"},
      // User name, password and clean session; no will.
      {"3.1, user name and password", Credentials,
       "10 16 00 06 4D 51 49 73 64 70 03 C2 00 28 00 01 41 00 01 75 00 02 70 77"},
      // User name, will retain, will and clean session; the will, then the user name.
      {"3.1.1, own retained will, user name", OwnWill,
       "10 1A 00 04 4D 51 54 54 04 A6 00 28 00 01 41 00 03 74 2F 77 00 03 62 79 65 00 01 75"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(DescribePacket(MakeConnectPacket(Case.Options)), DescribePacket(Hex(Case.Bytes)))
        << Case.Name;
  }
}

TEST(Packets, OptionsThatMakeNoConnectAreNamedWithoutTheirSecrets) {
  // One byte more than the two-byte prefix can express.
  const std::string Secret(65536, 's');
  const char* const NoWillTopic = "the will's topic is empty or holds a wildcard";
  const struct {
    const char* Name;
    std::optional<std::string> UserName;
    TMQTTWill Will;
    std::optional<std::string> Password;
    const char* Problem;
  } Cases[] = {
      {"empty will topic", "u", {"", "x", false}, "pw", NoWillTopic},
      {"wildcard will topic", "u", {"a/#", "x", false}, "pw", NoWillTopic},
      {"single-level wildcard will topic", "u", {"a/+/b", "x", false}, "pw", NoWillTopic},
      {"password too long", "u", {"w", "x", false}, Secret, "the password is too long"},
      // A password alone was once dropped unsaid, and the broker's refusal did not tell why.
      {"password alone", std::nullopt, {"w", "x", false}, "pw", "a password needs a user name"},
  };
  for (const auto& Case : Cases) {
    TMQTTOptions Options = Plain("A");
    Options.UserName = Case.UserName;
    Options.Password = Case.Password;
    Options.WillChoice = TWillChoice::OWN_WILL;
    Options.Will = Case.Will;
    const auto Problem = ConnectProblem(Options);
    // Stops the test here if no problem was reported, since the lines below dereference the
    // result.
    ASSERT_TRUE(Problem) << Case.Name;
    EXPECT_EQ(*Problem, Case.Problem) << Case.Name;
    EXPECT_EQ(Problem->find("pw"), std::string::npos) << *Problem;
    // Three letters are searched for because the word "password" in the message itself holds two
    // in a row.
    EXPECT_EQ(Problem->find("sss"), std::string::npos) << Case.Name;
    // The packet maker has to refuse the same options that ConnectProblem objects to, and it does
    // so with an empty packet.
    EXPECT_TRUE(MakeConnectPacket(Options).empty()) << Case.Name;
  }
}

// A WebSocket path set by the program is held to the rules of one in an address: nothing in it
// may split the upgrade request. Over TCP the path is never sent, so never checked.
TEST(Packets, AWebSocketPathAnHTTPRequestCannotCarryMakesNoConnect) {
  TMQTTOptions Options = Plain("A");
  Options.Transport = TMQTTTransport::WebSocket;
  for (const char* Path : {"/mqtt", "/a/b%41?x=1"}) {
    Options.WebSocketPath = Path;
    EXPECT_EQ(ConnectProblem(Options), std::nullopt) << Path;
  }
  // The refused paths are empty, lack the leading slash, or hold a line break, a space or an
  // escaped line feed. The escape %41 above passes, so it is not the percent sign as such that is
  // refused.
  for (const char* Path : {"", "mqtt", "/a\r\nHost: x", "/a b", "/a%0a"}) {
    Options.WebSocketPath = Path;
    // PrintToString shows the line break in a path as an escape, which keeps the failure message
    // on one line.
    EXPECT_NE(ConnectProblem(Options), std::nullopt) << testing::PrintToString(Path);
    Options.Transport = TMQTTTransport::TCP;
    EXPECT_EQ(ConnectProblem(Options), std::nullopt) << testing::PrintToString(Path);
    // Goes back to WebSocket for the next path, which would otherwise be checked as TCP and found
    // to have no problem.
    Options.Transport = TMQTTTransport::WebSocket;
  }
}

// A wildcard character is refused even inside a level, as in "a+b". A lone slash and a topic
// starting with $ are accepted.
TEST(Topics, APublishTopicIsNotEmptyAndHoldsNoWildcard) {
  const struct {
    const char* Topic;
    bool Valid;
  } Cases[] = {{"a", true},  {"a/b/c", true}, {"/", true},  {"$SYS/x", true}, {"", false},
               {"#", false}, {"a/#", false},  {"+", false}, {"a/+/c", false}, {"a+b", false}};
  for (const auto& Case : Cases) EXPECT_EQ(IsPublishTopic(Case.Topic), Case.Valid) << Case.Topic;
}

// MessageId tells the next identifier without using it up; NextMessageIdBytes returns it and moves
// on.
TEST(MessageIds, RunFromOneHighByteFirst) {
  TMQTTClient Client("127.0.0.1", 1883);
  EXPECT_EQ(Client.MessageId(), 1);
  EXPECT_EQ(Client.NextMessageIdBytes(), Hex("00 01"));
  // Uses up 2 to 254, so that the next call returns 255 and the one after it carries into the high
  // byte.
  for (int Id = 2; Id < 255; ++Id) Client.NextMessageIdBytes();
  EXPECT_EQ(Client.NextMessageIdBytes(), Hex("00 FF"));
  EXPECT_EQ(Client.NextMessageIdBytes(), Hex("01 00"));
  // Uses up 257 to 299; the next is 300, which is 01 2C.
  for (int Id = 257; Id < 300; ++Id) Client.NextMessageIdBytes();
  EXPECT_EQ(Client.NextMessageIdBytes(), Hex("01 2C"));
  EXPECT_EQ(Client.MessageId(), 301);
}

// Both calls return the identifier they took although the client was never connected. The publish
// fails and leaves the counter at 3.
TEST(MessageIds, SubscribeAndUnsubscribeTakeTurnsEvenUnconnected) {
  TMQTTClient Client("127.0.0.1", 1883);
  EXPECT_EQ(Client.Subscribe("#"), 1);
  EXPECT_EQ(Client.Unsubscribe("#"), 2);
  EXPECT_EQ(Client.MessageId(), 3);
  EXPECT_FALSE(Client.Publish("t", "p"));
  EXPECT_EQ(Client.MessageId(), 3);
}

TEST(MessageIds, NeverGoOutAsZero) {
  TMQTTClient Client("127.0.0.1", 1883);
  // Takes 1 to 65534, leaving 65535 as the last value before the low 16 bits wrap.
  for (int Id = 1; Id < 65535; ++Id) Client.NextMessageIdBytes();
  EXPECT_EQ(Client.Subscribe("#"), 65535);
  // The counter's low 16 bits would be 0 next: that value is skipped.
  EXPECT_EQ(Client.NextMessageIdBytes(), Hex("00 01"));
  // The counter is wider than 16 bits and is not reset: it skipped 65536, gave out 65537 as 00 01,
  // and now stands at 65538, whose low 16 bits are 2.
  EXPECT_EQ(Client.MessageId(), 65538);
  EXPECT_EQ(Client.Unsubscribe("#"), 2) << "the identifier the packet carries, not the counter";
}

// "#" has to be a whole level and the last one, and "+" has to fill its level. The return value 0
// can stand for a refusal because no identifier is ever 0. The counter still at 1 shows that the
// refused calls took none.
TEST(MessageIds, AFilterNoBrokerTakesIsRefusedBeforeAnIdentifierIsTaken) {
  TMQTTClient Client("127.0.0.1", 1883);
  for (const char* Filter : {"", "a/#/b", "a#", "a/b+", "#/"}) {
    EXPECT_EQ(Client.Subscribe(Filter), 0) << Filter;
    EXPECT_EQ(Client.Unsubscribe(Filter), 0) << Filter;
  }
  EXPECT_EQ(Client.MessageId(), 1);
  EXPECT_EQ(Client.Subscribe("a/+/c/#"), 1);
}

// The return code is the second byte of a CONNACK. Two or three bytes are accepted and a third is
// ignored, while shorter data or four bytes give no result.
TEST(Decoding, ReadsFieldsOnlyWhenThePacketHoldsThem) {
  EXPECT_EQ(DecodeWord(Hex("01 02")), 258);
  EXPECT_EQ(DecodeConnAck(Hex("00 05"))->ReturnCode, 5);
  EXPECT_EQ(DecodeConnAck(Hex("01 00 09"))->ReturnCode, 0);
  EXPECT_EQ(DecodeConnAck(Hex("00")).has_value(), false);
  EXPECT_EQ(DecodeConnAck(Hex("")).has_value(), false);
  EXPECT_EQ(DecodeConnAck(Hex("00 00 00 00")).has_value(), false);

  const auto Publish = DecodePublish(0x31, HexText("00 03 61 2F 62 78 79 7A"));
  ASSERT_TRUE(Publish);
  EXPECT_EQ(Publish->Topic, "a/b");
  EXPECT_EQ(Publish->Payload, "xyz");
  EXPECT_TRUE(Publish->Retain);
  EXPECT_FALSE(DecodePublish(0x30, HexText("00 04 61 2F 62")));  // topic runs past the data
  EXPECT_FALSE(DecodePublish(0x30, HexText("00")));
  // A topic length of zero decodes to an empty topic. The decoder checks only that the fields fit,
  // not that the topic may be published to.
  const auto EmptyAll = DecodePublish(0x30, HexText("00 00"));
  ASSERT_TRUE(EmptyAll);
  EXPECT_EQ(EmptyAll->Topic, "");
  EXPECT_EQ(EmptyAll->Payload, "");

  EXPECT_EQ(DecodeSubAck(Hex("00 07 01"))->GrantedQoS, 1);
  EXPECT_EQ(DecodeSubAck(Hex("00 07"))->MessageID, 7);
  // A SUBACK that ends after its identifier is still accepted, and its granted QoS reads as 0.
  EXPECT_EQ(DecodeSubAck(Hex("00 07"))->GrantedQoS, 0);
  EXPECT_FALSE(DecodeSubAck(Hex("00")));
  EXPECT_EQ(DecodeMessageId(Hex("01 02")), 258);
  EXPECT_FALSE(DecodeMessageId(Hex("01")));
}

TEST(QoSPackets, MatchTheirWireLayouts) {
  // Built with identifier 0 and filled in afterwards. The 200-byte payload forces a second length
  // byte, so SetPublishMessageId has to find the identifier behind a longer header than in a short
  // packet.
  TBytes Long = MakePublishPacket("t", std::string(200, 'p'), false, 1, 0);
  SetPublishMessageId(Long, 0xABCD);
  TBytes Resent = MakePublishPacket("a/b", "xyz", false, 1, 1);
  // Sets 0x08 in the first byte, turning 0x32 into 0x3A, and leaves the rest of the packet as it
  // was.
  MarkDuplicate(Resent);
  // The keep-alive is left at its default, which the expected bytes 00 28 show to be 40.
  TMQTTOptions Kept;
  Kept.ClientId = "A";
  Kept.CleanSession = false;
  const struct {
    const char* Name;
    TBytes Packet;
    const char* Bytes;
  } Cases[] = {
      // The identifier between the topic and the payload.
      {"publish QoS 1", MakePublishPacket("a/b", "xyz", false, 1, 0x0102),
       "32 0A 00 03 61 2F 62 01 02 78 79 7A"},
      {"publish QoS 2, retained", MakePublishPacket("a/b", "xyz", true, 2, 7),
       "35 0A 00 03 61 2F 62 00 07 78 79 7A"},
      {"publish QoS 0 carries no identifier", MakePublishPacket("a/b", "xyz", false, 0, 7),
       "30 08 00 03 61 2F 62 78 79 7A"},
      {"resent with DUP", Resent, "3A 0A 00 03 61 2F 62 00 01 78 79 7A"},
      {"puback", MakeAckPacket(TMQTTMessageType::PUBACK, 7), "40 02 00 07"},
      {"pubrec", MakeAckPacket(TMQTTMessageType::PUBREC, 258), "50 02 01 02"},
      {"pubrel, with its QoS 1 flag", MakeAckPacket(TMQTTMessageType::PUBREL, 258), "62 02 01 02"},
      {"pubcomp", MakeAckPacket(TMQTTMessageType::PUBCOMP, 0xFFFF), "70 02 FF FF"},
      {"subscribe QoS 2", MakeSubscribePacket(MessageIdBytes(5), "a", 2),
       "82 06 00 05 00 01 61 02"},
      // Will, no clean session.
      {"connect, session kept", MakeConnectPacket(Kept),
       "10 1C 00 06 4D 51 49 73 64 70 03 04 00 28 00 01 41 00 03 6C 77 74 00 06 41 20 64 69 65 64"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(DescribePacket(Case.Packet), DescribePacket(Hex(Case.Bytes))) << Case.Name;
  // Two length bytes (205), then the topic "t", then the identifier.
  ASSERT_EQ(Long.size(), 208u);
  // The length is 2 + 1 for the topic, 2 for the identifier and 200 for the payload. 205 is 128 +
  // 77, so it is written as CD 01. The ninth byte is the first of the payload.
  EXPECT_EQ(TBytes(Long.begin(), Long.begin() + 9), Hex("32 CD 01 00 01 74 AB CD 70"));
}

// The QoS comes from bits 1 and 2 of the fixed header: 0x3C has DUP and QoS 2, and 0x36 has QoS 3,
// which is refused. With QoS 1 or 2 the two bytes after the topic are the identifier. With QoS 0
// the same two bytes stay in the payload and the identifier reads as 0.
TEST(QoSDecoding, TakesTheIdentifierOffThePayload) {
  const struct {
    const char* Name;
    uint8_t FixedHeader;
    const char* Data;
    bool Valid;
    uint8_t QoS;
    bool Dup;
    uint16_t MessageID;
    std::string Payload;
  } Cases[] = {
      {"QoS 1", 0x32, "00 03 61 2F 62 00 01 78 79 7A", true, 1, false, 1, "xyz"},
      {"QoS 2, DUP", 0x3C, "00 03 61 2F 62 01 02 78 79 7A", true, 2, true, 258, "xyz"},
      {"QoS 1, empty payload", 0x32, "00 03 61 2F 62 FF FF", true, 1, false, 65535, ""},
      {"QoS 0 keeps every byte", 0x30, "00 03 61 2F 62 00 01", true, 0, false, 0,
       std::string("\0\x01", 2)},
      {"QoS 1 without room for its identifier", 0x32, "00 03 61 2F 62 00", false, 0, false, 0, ""},
      {"QoS 3", 0x36, "00 03 61 2F 62 00 01 78", false, 0, false, 0, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Fields = DecodePublish(Case.FixedHeader, HexText(Case.Data));
    ASSERT_EQ(Fields.has_value(), Case.Valid);
    // The rows that expect a refusal have no fields to compare; their remaining columns are
    // fillers.
    if (!Fields) continue;
    EXPECT_EQ(Fields->Topic, "a/b");
    EXPECT_EQ(Fields->QoS, Case.QoS);
    EXPECT_EQ(Fields->Dup, Case.Dup);
    EXPECT_EQ(Fields->MessageID, Case.MessageID);
    EXPECT_EQ(Fields->Payload, Case.Payload);
  }
  // Session present is the lowest bit of the first CONNACK byte.
  EXPECT_TRUE(DecodeConnAck(Hex("01 00"))->SessionPresent);
  EXPECT_FALSE(DecodeConnAck(Hex("00 00"))->SessionPresent);
  EXPECT_EQ(DecodeMessageId(Hex("FF FE")), 65534);
}

TEST(DecodePublish, ThePayloadIsThePacketsOwnBuffer) {
  // A huge payload must not be copied: the packet's data becomes the payload, the topic taken off
  // its front in place.
  std::string Data = HexText("00 03 61 2F 62");
  Data.append(100000, 'p');
  // Taken after the append, which may move the string to a new buffer, and before the string is
  // handed over. At this size the text cannot lie inside the string object itself, so a move
  // passes the buffer on.
  const char* const Buffer = Data.data();
  const auto Publish = DecodePublish(0x30, std::move(Data));
  ASSERT_TRUE(Publish);
  EXPECT_EQ(Publish->Topic, "a/b");
  EXPECT_EQ(Publish->Payload, std::string(100000, 'p'));
  // Compared as void pointers so that a failure prints two addresses; a char pointer would be
  // printed as text, here 100000 characters of it.
  EXPECT_EQ(static_cast<const void*>(Publish->Payload.data()), static_cast<const void*>(Buffer));
}

}  // namespace
