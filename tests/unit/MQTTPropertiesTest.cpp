// MQTT 5's data types, property lists and reason codes against tables written from the protocol's
// layouts: every property in every list that may or may not carry it, every way a list is broken.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "MQTTPropertyCodec.h"
#include "PropertiesText.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

namespace {

using enum TMQTTMessageType;
using enum TMQTTReasonCode;

// Every packet type by name, in wire order; AUTH is type 15.
constexpr const char* TypeNames[16] = {"RESERVED",  "CONNECT",  "CONNACK",     "PUBLISH",
                                       "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                       "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                       "PINGREQ",   "PINGRESP", "DISCONNECT",  "AUTH"};

// Padding both strings with spaces makes the search match whole names: without it SUBSCRIBE would
// be found inside UNSUBSCRIBE, and SUBACK inside UNSUBACK. An empty Names pads to two spaces,
// which hold no name, so the answer is false; the reason code test relies on this for codes no
// packet carries.
bool Lists(const std::string& Names, const std::string& Name) {
  return (" " + Names + " ").find(" " + Name + " ") != std::string::npos;
}

// The lists a property can stand in: each packet type that has one, and a will's (no packet).
struct TPlace {
  // Matched as text against the place names in the test tables, so the spelling must agree. A name
  // misspelt in an allowed-places string would turn that pair into an expected PROTOCOL_ERROR.
  const char* Name;
  // Empty for the will, which sends ReadAt to the will's own reader, since there is no packet type
  // to pass.
  std::optional<TMQTTMessageType> Packet;
};
const TPlace Places[] = {
    {"CONNECT", CONNECT},         {"CONNACK", CONNACK},     {"PUBLISH", PUBLISH},
    {"PUBACK", PUBACK},           {"PUBREC", PUBREC},       {"PUBREL", PUBREL},
    {"PUBCOMP", PUBCOMP},         {"SUBSCRIBE", SUBSCRIBE}, {"SUBACK", SUBACK},
    {"UNSUBSCRIBE", UNSUBSCRIBE}, {"UNSUBACK", UNSUBACK},   {"DISCONNECT", DISCONNECT},
    {"AUTH", AuthMessageType},    {"WILL", std::nullopt},
};

// A property list of fewer than 128 bytes: its one length byte, then the properties.
TBytes List(const std::string& Properties) {
  // Example: "01 01" becomes 02 01 01. The size is taken before the insertion, so the length byte
  // does not count itself. From 128 bytes on, a single byte would have its high bit set and be
  // read as the start of a longer length.
  TBytes Bytes = Hex(Properties);
  Bytes.insert(Bytes.begin(), static_cast<uint8_t>(Bytes.size()));
  return Bytes;
}

// A list read at a place: the reason of its refusal, or SUCCESS with what was read and the list
// the codec writes for it.
struct TOutcome {
  // The remaining fields depend on this one: on a refusal Text is the error's wording and Written
  // stays empty; on SUCCESS Text describes the properties and Written holds the list encoded
  // again.
  TMQTTReasonCode Reason = SUCCESS;
  std::string Text;
  TBytes Written;
  // Bytes the reader had not consumed when the read ended; 0 after a success means the list was
  // taken to its last byte.
  size_t Left = 0;
};

// A template, so that one function serves the result of reading a packet's list and that of
// reading a will's.
template <class TProperties>
TOutcome Outcome(const TDecoded<TProperties>& Read, const TWireReader& Reader) {
  // The error is returned before *Read is touched, as a failed result has no properties to
  // describe or write.
  if (!Read) return {Read.Error().Reason, Read.Error().What, {}, Reader.Left()};
  TOutcome Result{SUCCESS, Describe(*Read), {}, Reader.Left()};
  // The writer appends straight into Result.Written, so Result has to exist first and is returned
  // only after WriteProperties has run.
  TWireWriter Writer(Result.Written);
  WriteProperties(Writer, *Read);
  return Result;
}

TOutcome ReadAt(const TPlace& Place, const TBytes& Bytes) {
  TWireReader Reader(Bytes);
  // The two branches cannot share one Read variable, because each declares it with the type its
  // own reading function returns; Outcome then brings both to a TOutcome.
  if (Place.Packet) {
    const auto Read = ReadProperties(Reader, *Place.Packet);
    return Outcome(Read, Reader);
  }
  const auto Read = ReadWillProperties(Reader);
  return Outcome(Read, Reader);
}

// Runs each row against each place, so a property is checked both where it is allowed and where it
// is not. A row added here must name all the places that take it, or the places left out will be
// expected to refuse it.
TEST(Properties, EachIsTakenWhereTheProtocolAllowsItAndIsAProtocolErrorElsewhere) {
  const struct {
    // The identifier and its value without the list's length, which List puts in front. In "02 00
    // 00 01 2C" the identifier is 02 and the value 0x0000012C, that is 300.
    const char* Bytes;
    const char* Places;
    const char* Read;
  } Cases[] = {
      {"01 01", "PUBLISH WILL", "{Payload Format Indicator=1}"},
      {"02 00 00 01 2C", "PUBLISH WILL", "{Message Expiry Interval=300}"},
      {"03 00 04 74 65 78 74", "PUBLISH WILL", "{Content Type=text}"},
      {"08 00 03 72 2F 31", "PUBLISH WILL", "{Response Topic=r/1}"},
      {"09 00 02 00 FF", "PUBLISH WILL", "{Correlation Data=[00 FF]}"},
      // A Variable Byte Integer of two bytes.
      {"0B 80 01", "PUBLISH SUBSCRIBE", "{Subscription Identifier=128}"},
      {"11 FF FF FF FF", "CONNECT CONNACK DISCONNECT", "{Session Expiry Interval=4294967295}"},
      {"12 00 02 69 64", "CONNACK", "{Assigned Client Identifier=id}"},
      {"13 00 1E", "CONNACK", "{Server Keep Alive=30}"},
      {"15 00 05 53 43 52 41 4D", "CONNECT CONNACK AUTH", "{Authentication Method=SCRAM}"},
      // Data comes only with a method.
      {"15 00 01 4D 16 00 01 2A", "CONNECT CONNACK AUTH",
       "{Authentication Method=M, Authentication Data=[2A]}"},
      {"17 00", "CONNECT", "{Request Problem Information=false}"},
      {"18 00 00 00 0A", "WILL", "{Will Delay Interval=10}"},
      {"19 01", "CONNECT", "{Request Response Information=true}"},
      {"1A 00 01 72", "CONNACK", "{Response Information=r}"},
      {"1C 00 01 73", "CONNACK DISCONNECT", "{Server Reference=s}"},
      {"1F 00 02 6F 6B", "CONNACK PUBACK PUBREC PUBREL PUBCOMP SUBACK UNSUBACK DISCONNECT AUTH",
       "{Reason String=ok}"},
      {"21 00 0A", "CONNECT CONNACK", "{Receive Maximum=10}"},
      {"22 00 05", "CONNECT CONNACK", "{Topic Alias Maximum=5}"},
      {"23 00 07", "PUBLISH", "{Topic Alias=7}"},
      {"24 01", "CONNACK", "{Maximum QoS=1}"},
      {"25 00", "CONNACK", "{Retain Available=false}"},
      {"26 00 01 6B 00 01 76",
       "CONNECT CONNACK PUBLISH PUBACK PUBREC PUBREL PUBCOMP SUBSCRIBE SUBACK UNSUBSCRIBE UNSUBACK "
       "DISCONNECT AUTH WILL",
       "{User Property=k:v}"},
      {"27 00 00 10 00", "CONNECT CONNACK", "{Maximum Packet Size=4096}"},
      {"28 00", "CONNACK", "{Wildcard Subscription Available=false}"},
      {"29 01", "CONNACK", "{Subscription Identifier Available=true}"},
      {"2A 00", "CONNACK", "{Shared Subscription Available=false}"},
  };
  for (const auto& Case : Cases) {
    for (const TPlace& Place : Places) {
      SCOPED_TRACE(std::string(Case.Bytes) + " in " + Place.Name);
      const TOutcome Outcome = ReadAt(Place, List(Case.Bytes));
      // A known identifier in the wrong list has to give PROTOCOL_ERROR and not MALFORMED_PACKET:
      // the bytes can be read, but the property does not belong there. The malformed cases have
      // their own test below.
      if (!Lists(Case.Places, Place.Name)) {
        EXPECT_EQ(Outcome.Reason, PROTOCOL_ERROR) << Outcome.Text;
        continue;
      }
      // Stops the test here on a refusal, since Text would then be an error message and Written
      // empty, and the comparisons below would only add noise.
      ASSERT_EQ(Outcome.Reason, SUCCESS) << Outcome.Text;
      EXPECT_EQ(Outcome.Text, Case.Read);
      EXPECT_EQ(Outcome.Left, 0u);
      // The round trip must give back the same bytes, length included: "0B 80 01" is read as 128
      // and written as 03 0B 80 01. This works for the row with two properties because its
      // identifiers, 15 and 16, already stand in ascending order.
      EXPECT_EQ(DescribePacket(Outcome.Written), DescribePacket(List(Case.Bytes)));
    }
  }
}

// Separates two kinds of refusal: bytes that cannot be decoded, such as a wrong length, an unknown
// identifier or bad UTF-8, and bytes that decode but break a rule, such as a repeat, a wrong place
// or a value out of range.
TEST(Properties, ABrokenListIsMalformedAndABrokenRuleAProtocolError) {
  const struct {
    const char* Name;
    const char* Place;
    // The whole input, with its own length byte, so that the length itself can be wrong. In "02 23
    // 00 01" the list ends after 23 00: the Topic Alias needs one more byte, and the 01 that
    // follows belongs to the packet, so it must not be borrowed.
    const char* Bytes;
    TMQTTReasonCode Reason;
  } Cases[] = {
      {"no length", "PUBLISH", "", MALFORMED_PACKET},
      {"a length of five bytes", "PUBLISH", "FF FF FF FF 01", MALFORMED_PACKET},
      {"a length cut short", "PUBLISH", "80", MALFORMED_PACKET},
      {"a length past the packet", "PUBLISH", "05 23 00 01", MALFORMED_PACKET},
      {"a value past the list, inside the packet", "PUBLISH", "02 23 00 01", MALFORMED_PACKET},
      {"a four-byte value cut short", "PUBLISH", "04 02 00 00 01", MALFORMED_PACKET},
      {"a string past the list", "PUBLISH", "04 03 00 05 61", MALFORMED_PACKET},
      {"a user property without its value", "PUBACK", "04 26 00 01 6B", MALFORMED_PACKET},
      {"a byte without its value", "CONNACK", "01 24", MALFORMED_PACKET},
      {"unknown identifier 0x00", "PUBLISH", "02 00 00", MALFORMED_PACKET},
      {"unknown identifier 0x04", "PUBLISH", "02 04 00", MALFORMED_PACKET},
      {"unknown identifier 0x2B", "CONNACK", "02 2B 00", MALFORMED_PACKET},
      {"an identifier of two bytes", "PUBLISH", "03 80 01 00", MALFORMED_PACKET},
      {"an identifier cut short", "PUBLISH", "01 80", MALFORMED_PACKET},
      {"a Subscription Identifier of five bytes", "PUBLISH", "06 0B FF FF FF FF 01",
       MALFORMED_PACKET},
      {"an overlong UTF-8 form", "PUBLISH", "05 03 00 02 C0 AF", MALFORMED_PACKET},
      {"a UTF-16 surrogate", "PUBLISH", "06 03 00 03 ED A0 80", MALFORMED_PACKET},
      {"U+0000 in a string", "PUBACK", "04 1F 00 01 00", MALFORMED_PACKET},
      {"U+0000 in a user property's name", "PUBACK", "07 26 00 01 00 00 01 76", MALFORMED_PACKET},
      {"Topic Alias twice", "PUBLISH", "06 23 00 01 23 00 02", PROTOCOL_ERROR},
      {"Content Type twice", "PUBLISH", "08 03 00 01 61 03 00 01 61", PROTOCOL_ERROR},
      {"Reason String twice", "PUBACK", "08 1F 00 01 61 1F 00 01 62", PROTOCOL_ERROR},
      {"Subscription Identifier twice in SUBSCRIBE", "SUBSCRIBE", "04 0B 01 0B 02", PROTOCOL_ERROR},
      {"Topic Alias in CONNACK", "CONNACK", "03 23 00 01", PROTOCOL_ERROR},
      {"Session Expiry Interval in PUBLISH", "PUBLISH", "05 11 00 00 00 01", PROTOCOL_ERROR},
      {"Will Delay Interval in PUBLISH", "PUBLISH", "05 18 00 00 00 01", PROTOCOL_ERROR},
      {"Reason String in a will", "WILL", "04 1F 00 01 61", PROTOCOL_ERROR},
      {"Receive Maximum 0", "CONNACK", "03 21 00 00", PROTOCOL_ERROR},
      {"Topic Alias 0", "PUBLISH", "03 23 00 00", PROTOCOL_ERROR},
      {"Maximum Packet Size 0", "CONNACK", "05 27 00 00 00 00", PROTOCOL_ERROR},
      {"Subscription Identifier 0", "PUBLISH", "02 0B 00", PROTOCOL_ERROR},
      {"Maximum QoS 2", "CONNACK", "02 24 02", PROTOCOL_ERROR},
      {"Payload Format Indicator 2", "WILL", "02 01 02", PROTOCOL_ERROR},
      {"Retain Available 0xFF", "CONNACK", "02 25 FF", PROTOCOL_ERROR},
      {"Authentication Data without a method", "CONNACK", "04 16 00 01 2A", PROTOCOL_ERROR},
  };
  for (const auto& Case : Cases) {
    // The names are compared through std::string, because comparing two const char pointers would
    // compare addresses and not text. On an array std::find_if gives a plain pointer, which is one
    // past the end when no place has that name.
    const auto* const Place =
        std::find_if(std::begin(Places), std::end(Places),
                     [&](const TPlace& Each) { return std::string(Each.Name) == Case.Place; });
    // Must come before Place is dereferenced; a misspelt place name in a row fails here and is
    // shown.
    ASSERT_NE(Place, std::end(Places)) << Case.Place;
    // The bytes go in as they stand, without List, which would add a second length in front of the
    // one under test.
    const TOutcome Outcome = ReadAt(*Place, Hex(Case.Bytes));
    // Only the reason is compared, not the wording. Text is printed to help: the error's message,
    // or the properties that were read when the list was accepted by mistake.
    EXPECT_EQ(Outcome.Reason, Case.Reason) << Case.Name << ": " << Outcome.Text;
  }
}

TEST(Properties, UserPropertiesAndABrokersSubscriptionIdentifiersKeepTheirOrderAndRepeats) {
  // k:1, a:2, k:3, then Subscription Identifiers 2 and 1.
  const char* const Bytes =
      "19 26 00 01 6B 00 01 31 26 00 01 61 00 01 32 26 00 01 6B 00 01 33 0B 02 0B 01";
  // The length 0x19 is 25: three user properties of 7 bytes and two Subscription Identifiers of 2
  // bytes. This local List hides the helper of the same name, which is not needed as the length is
  // already there.
  const TBytes List = Hex(Bytes);
  TWireReader Reader(List);
  const auto Read = ReadProperties(Reader, PUBLISH);
  ASSERT_TRUE(Read) << Read.Error().What;
  const TMQTTUserProperties Expected = {{"k", "1"}, {"a", "2"}, {"k", "3"}};
  // The name k appears twice with different values, and both must survive in their places; a
  // container keyed by name would lose one or change the order.
  EXPECT_EQ(Read->UserProperties, Expected);
  // 2 stands before 1, so a sorted result would fail.
  EXPECT_EQ(Read->SubscriptionIdentifiers, (std::vector<uint32_t>{2, 1}));
  // Written in the order of their identifiers, each kind in its own order.
  TBytes Written;
  TWireWriter Writer(Written);
  WriteProperties(Writer, *Read);
  // The identifiers 0B now come ahead of the user properties 26, although they arrived after them.
  // Only the order of the kinds changes, so the length is still 0x19.
  EXPECT_EQ(DescribePacket(Written),
            DescribePacket(Hex("19 0B 02 0B 01 26 00 01 6B 00 01 31 26 00 01 61 00 01 32 26 00 01 "
                               "6B 00 01 33")));
}

// The fields are set in the order 1F, 11, 26, 21 and expected on the wire as 11, 1F, 21, 26, so
// the order of assignment cannot be what decides it.
TEST(Properties, AreWrittenInTheOrderOfTheirIdentifiersAfterTheirLength) {
  TMQTTProperties Properties;
  // Long enough to take the list past 127 bytes, so that its length needs a second byte.
  Properties.ReasonString = std::string(130, 'r');
  Properties.SessionExpiryInterval = 0x01020304;
  Properties.UserProperties = {{"k", "v"}};
  Properties.ReceiveMaximum = 10;
  TBytes Written;
  TWireWriter Writer(Written);
  WriteProperties(Writer, Properties);
  // 5 + 133 + 3 + 7 = 148 bytes: a length of two bytes, 0x94 0x01.
  const TBytes Head = Hex("94 01 11 01 02 03 04 1F 00 82");
  // 148 is 128 + 20: the low seven bits, 20, go first with the high bit set, giving 0x94, and the
  // remaining 1 follows.
  ASSERT_EQ(Written.size(), 2u + 148u);
  // These ten bytes are the two of the length, the five of the Session Expiry Interval, then 1F
  // and the Reason String's own length, 0x0082 for 130 characters.
  EXPECT_EQ(TBytes(Written.begin(), Written.begin() + 10), Head);
  // The last ten bytes are the Receive Maximum's three and the user property's seven, which stand
  // after the long string.
  EXPECT_EQ(TBytes(Written.end() - 10, Written.end()), Hex("21 00 0A 26 00 01 6B 00 01 76"));
  EXPECT_EQ(Writer.Size(), Written.size());

  TBytes Empty;
  TWireWriter EmptyWriter(Empty);
  WriteProperties(EmptyWriter, TMQTTProperties{});
  // A list with nothing in it still takes one byte, its length 0; leaving it out would make a
  // reader take the next byte of the packet for the length.
  EXPECT_EQ(Empty, Hex("00"));
}

// PropertiesProblem checks before anything is written: it gives no value when the properties may
// go out in that packet, or a text naming the property and what is wrong with it.
TEST(Properties, WhatMayNotGoOutIsNamed) {
  // Starts each row from default properties and lets the row's lambda set what it needs, so no row
  // inherits a value from another.
  const auto With = [](auto Set) {
    TMQTTProperties Properties;
    Set(Properties);
    return Properties;
  };
  const struct {
    const char* Name;
    TMQTTProperties Properties;
    TMQTTMessageType Packet;
    // std::nullopt means the properties are acceptable. The other rows compare the exact text, so
    // rewording a message means changing it here too. The limits sit one past the largest value:
    // 268,435,456 is 2^28, while four bytes of seven bits hold 28 bits, and 65,536 characters do
    // not fit a two-byte length.
    std::optional<std::string> Problem;
  } Cases[] = {
      {"a Topic Alias in PUBLISH", With([](auto& P) { P.TopicAlias = 1; }), PUBLISH, std::nullopt},
      {"binary Correlation Data", With([](auto& P) { P.CorrelationData = Hex("00 FF 00"); }),
       PUBLISH, std::nullopt},
      {"a Topic Alias in SUBSCRIBE", With([](auto& P) { P.TopicAlias = 1; }), SUBSCRIBE,
       "Topic Alias is not carried by SUBSCRIBE"},
      {"Receive Maximum 0", With([](auto& P) { P.ReceiveMaximum = 0; }), CONNECT,
       "Receive Maximum cannot be 0"},
      {"Maximum Packet Size 0", With([](auto& P) { P.MaximumPacketSize = 0; }), CONNECT,
       "Maximum Packet Size cannot be 0"},
      {"Subscription Identifier 0", With([](auto& P) { P.SubscriptionIdentifiers = {0}; }),
       SUBSCRIBE, "Subscription Identifier cannot be 0"},
      {"Subscription Identifier past four bytes",
       With([](auto& P) { P.SubscriptionIdentifiers = {268'435'456}; }), SUBSCRIBE,
       "Subscription Identifier is over 268,435,455"},
      {"two Subscription Identifiers in SUBSCRIBE", With([](auto& P) {
         // Both values are valid on their own; it is the second one that SUBSCRIBE does not take,
         // whereas a PUBLISH may be read with several.
         P.SubscriptionIdentifiers = {1, 2};
       }),
       SUBSCRIBE, "Subscription Identifier more than once in SUBSCRIBE"},
      {"Payload Format Indicator 2", With([](auto& P) { P.PayloadFormatIndicator = 2; }), PUBLISH,
       "Payload Format Indicator takes 0 or 1"},
      {"a Content Type that is no UTF-8",
       With([](auto& P) { P.ContentType = std::string("\xC0\xAF"); }), PUBLISH,
       "Content Type is no UTF-8 text"},
      {"a Content Type too long", With([](auto& P) { P.ContentType = std::string(65536, 'c'); }),
       PUBLISH, "Content Type is too long"},
      {"U+0000 in a user property's value", With([](auto& P) {
         // Built with a count because a string made from the literal "\0" would end at that
         // character and be empty, which leaves no U+0000 to find.
         P.UserProperties = {{"k", std::string(1, '\0')}};
       }),
       PUBACK, "User Property is no UTF-8 text"},
      {"Authentication Data alone", With([](auto& P) { P.AuthenticationData = Hex("01"); }),
       CONNECT, "Authentication Data needs an Authentication Method"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(PropertiesProblem(Case.Properties, Case.Packet), Case.Problem) << Case.Name;

  TMQTTWillProperties Will;
  // A delay of 0 is set and yet accepted, unlike a Receive Maximum of 0, so a general refusal of
  // zeros would fail here.
  Will.WillDelayInterval = 0;
  EXPECT_EQ(PropertiesProblem(Will), std::nullopt);
  Will.PayloadFormatIndicator = 3;
  EXPECT_EQ(PropertiesProblem(Will), "Payload Format Indicator takes 0 or 1");
}

// Each byte carries seven bits, lowest group first, and its high bit says that another follows.
// The rows are the smallest and largest values of each size: 127 still fits in 7F, and 128 becomes
// 80 01, a group of 0 and then 1 times 128.
TEST(WireData, VariableByteIntegersAtEachBoundary) {
  const struct {
    uint32_t Value;
    const char* Bytes;
  } Cases[] = {{0, "00"},
               {127, "7F"},
               {128, "80 01"},
               {16'383, "FF 7F"},
               {16'384, "80 80 01"},
               {2'097'151, "FF FF 7F"},
               {2'097'152, "80 80 80 01"},
               {268'435'455, "FF FF FF 7F"}};
  for (const auto& Case : Cases) {
    TBytes Written;
    TWireWriter Writer(Written);
    Writer.VarInt(Case.Value);
    EXPECT_EQ(Written, Hex(Case.Bytes)) << Case.Value;
    // VarIntSize works out the length without writing, so it has to agree with what VarInt really
    // wrote at each change of size.
    EXPECT_EQ(VarIntSize(Case.Value), Written.size()) << Case.Value;
    const TBytes Bytes = Hex(Case.Bytes);
    TWireReader Reader(Bytes);
    EXPECT_EQ(Reader.VarInt(), Case.Value) << Case.Bytes;
    EXPECT_EQ(Reader.Left(), 0u);
  }
  // In the first input the fourth byte still announces another, which is more than the encoding
  // allows; the next two end while a further byte is due, and the last has no byte at all.
  for (const char* Broken : {"FF FF FF FF 01", "80", "FF FF", ""}) {
    const TBytes Bytes = Hex(Broken);
    TWireReader Reader(Bytes);
    EXPECT_EQ(Reader.VarInt(), std::nullopt) << Broken;
    // The reader stays at the start even though it had looked at several bytes before finding the
    // number broken.
    EXPECT_EQ(Reader.Offset(), 0u) << Broken;
  }
}

TEST(WireData, AReadThatFindsTooFewBytesMovesNowhere) {
  // A string of five bytes of which two are there.
  const TBytes Bytes = Hex("00 05 61 62");
  TWireReader Reader(Bytes);
  // The two length bytes can be read and say 5, but only two bytes follow, so the reader has to go
  // back over the length as well.
  EXPECT_FALSE(Reader.Prefixed());
  EXPECT_EQ(Reader.Offset(), 0u);
  EXPECT_FALSE(Reader.Take(5));
  EXPECT_EQ(Reader.Offset(), 0u);
  // The same two bytes are read again as a plain number, which shows that the failed reads above
  // left them in place.
  EXPECT_EQ(Reader.Word(), 5);
  // Two bytes remain where four are needed; they must stay available for the Word that follows.
  EXPECT_FALSE(Reader.Four());
  EXPECT_EQ(Reader.Offset(), 2u);
  // The high byte comes first: 61 and 62 give 0x6162.
  EXPECT_EQ(Reader.Word(), 0x6162);
  EXPECT_FALSE(Reader.Byte());
  EXPECT_EQ(Reader.Left(), 0u);
}

// The accepted rows reach the edges: F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80
// lies just beyond it. Among the refused are overlong forms such as C0 80, surrogates from ED A0
// 80 to ED BF BF, sequences cut short and a continuation byte with no lead.
TEST(WireData, TextIsWellFormedUTF8WithoutUPlus0000) {
  const struct {
    const char* Bytes;
    // In the longer rows the fault is placed on purpose: as the eighth byte, inside the first
    // word, or later, after a word that was plain ASCII. A check by words has to notice both.
    bool Valid;
  } Cases[] = {
      {"", true},
      {"61 62 63", true},
      {"C3 A9", true},
      {"E2 82 AC", true},
      {"F0 9F 98 80", true},
      {"F4 8F BF BF", true},
      {"EF BF BF", true},
      {"00", false},
      {"C0 80", false},
      {"C1 BF", false},
      {"E0 80 80", false},
      {"F0 80 80 80", false},
      {"ED A0 80", false},
      {"ED BF BF", false},
      {"F4 90 80 80", false},
      {"F8 88 80 80 80", false},
      {"80", false},
      {"C3", false},
      {"E2 82", false},
      {"C3 28", false},
      {"FF", false},
      // Past a first eight bytes of ASCII, read a word at a time.
      {"61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71", true},
      {"61 62 63 64 65 66 67 68 69 00 6B", false},
      {"61 62 63 64 65 66 67 00", false},
      {"61 62 63 64 65 66 67 68 C3 A9 6B 6C 6D 6E 6F 70", true},
      {"61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 ED A0 80", false},
      {"61 62 63 64 65 66 67 FF", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsMQTTText(Hex(Case.Bytes)), Case.Valid) << Case.Bytes;
}

TEST(ReasonCodes, ReadAsTheProtocolWordsThemInThePacketsThatCarryThem) {
  const struct {
    // A code may have several rows when its wording depends on the packet: 0x00 has three, for
    // Success, Normal disconnection and Granted QoS 0.
    uint8_t Code;
    const char* Text;
    const char* Packets;
  } Cases[] = {
      {0x00, "Success", "CONNACK PUBACK PUBREC PUBREL PUBCOMP UNSUBACK AUTH"},
      {0x00, "Normal disconnection", "DISCONNECT"},
      {0x00, "Granted QoS 0", "SUBACK"},
      {0x01, "Granted QoS 1", "SUBACK"},
      {0x02, "Granted QoS 2", "SUBACK"},
      {0x04, "Disconnect with Will Message", "DISCONNECT"},
      {0x10, "No matching subscribers", "PUBACK PUBREC"},
      {0x11, "No subscription existed", "UNSUBACK"},
      {0x18, "Continue authentication", "AUTH"},
      {0x19, "Re-authenticate", "AUTH"},
      {0x80, "Unspecified error", "CONNACK PUBACK PUBREC SUBACK UNSUBACK DISCONNECT"},
      {0x81, "Malformed Packet", "CONNACK DISCONNECT"},
      {0x82, "Protocol Error", "CONNACK DISCONNECT"},
      {0x83, "Implementation specific error", "CONNACK PUBACK PUBREC SUBACK UNSUBACK DISCONNECT"},
      {0x84, "Unsupported Protocol Version", "CONNACK"},
      {0x85, "Client Identifier not valid", "CONNACK"},
      {0x86, "Bad User Name or Password", "CONNACK"},
      {0x87, "Not authorized", "CONNACK PUBACK PUBREC SUBACK UNSUBACK DISCONNECT"},
      {0x88, "Server unavailable", "CONNACK"},
      {0x89, "Server busy", "CONNACK DISCONNECT"},
      {0x8A, "Banned", "CONNACK"},
      {0x8B, "Server shutting down", "DISCONNECT"},
      {0x8C, "Bad authentication method", "CONNACK DISCONNECT"},
      {0x8D, "Keep Alive timeout", "DISCONNECT"},
      {0x8E, "Session taken over", "DISCONNECT"},
      {0x8F, "Topic Filter invalid", "SUBACK UNSUBACK DISCONNECT"},
      {0x90, "Topic Name invalid", "CONNACK PUBACK PUBREC DISCONNECT"},
      {0x91, "Packet Identifier in use", "PUBACK PUBREC SUBACK UNSUBACK"},
      {0x92, "Packet Identifier not found", "PUBREL PUBCOMP"},
      {0x93, "Receive Maximum exceeded", "DISCONNECT"},
      {0x94, "Topic Alias invalid", "DISCONNECT"},
      {0x95, "Packet too large", "CONNACK DISCONNECT"},
      {0x96, "Message rate too high", "DISCONNECT"},
      {0x97, "Quota exceeded", "CONNACK PUBACK PUBREC SUBACK DISCONNECT"},
      {0x98, "Administrative action", "DISCONNECT"},
      {0x99, "Payload format invalid", "CONNACK PUBACK PUBREC DISCONNECT"},
      {0x9A, "Retain not supported", "CONNACK DISCONNECT"},
      {0x9B, "QoS not supported", "CONNACK DISCONNECT"},
      {0x9C, "Use another server", "CONNACK DISCONNECT"},
      {0x9D, "Server moved", "CONNACK DISCONNECT"},
      {0x9E, "Shared Subscriptions not supported", "SUBACK DISCONNECT"},
      {0x9F, "Connection rate exceeded", "CONNACK DISCONNECT"},
      {0xA0, "Maximum connect time", "DISCONNECT"},
      {0xA1, "Subscription Identifiers not supported", "SUBACK DISCONNECT"},
      {0xA2, "Wildcard Subscriptions not supported", "SUBACK DISCONNECT"},
  };
  // Each code's packets, over all its rows.
  std::string CarriedBy[256];
  for (const auto& Case : Cases) {
    // The leading space keeps the rows of one code apart. For 0x00 the joined text runs "... AUTH
    // DISCONNECT SUBACK", so Lists can still tell the names from each other.
    CarriedBy[Case.Code] += std::string(" ") + Case.Packets;
    // The index is the packet's type number on the wire, which is why TypeNames must keep its
    // order and can be cast to the enum below.
    for (size_t Type = 0; Type < 16; ++Type) {
      if (!Lists(Case.Packets, TypeNames[Type])) continue;
      EXPECT_EQ(ReasonCodeText(static_cast<TMQTTReasonCode>(Case.Code),
                               static_cast<TMQTTMessageType>(Type)),
                Case.Text)
          << TypeNames[Type];
    }
  }
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop would
  // never end.
  for (unsigned Code = 0; Code < 256; ++Code) {
    const auto Reason = static_cast<TMQTTReasonCode>(Code);
    // A code without a row, such as 0x03, has to give an empty text and not the name of a
    // neighbour.
    if (CarriedBy[Code].empty()) {
      EXPECT_EQ(ReasonCodeText(Reason, CONNACK), "") << Code;
      EXPECT_EQ(ReasonCodeText(Reason, DISCONNECT), "") << Code;
    }
    // Checks each code with each type in both directions, so a code accepted in one packet too
    // many fails just as one that is missing. For a code without rows the expected answer is false
    // throughout.
    for (size_t Type = 0; Type < 16; ++Type)
      EXPECT_EQ(CarriesReasonCode(static_cast<TMQTTMessageType>(Type), Reason),
                Lists(CarriedBy[Code], TypeNames[Type]))
          << Code << " in " << TypeNames[Type];
  }
  // A code read in a packet that does not carry it still has its name.
  EXPECT_EQ(ReasonCodeText(MALFORMED_PACKET, PUBACK), "Malformed Packet");
  // PINGRESP carries no reason code, so 0x00 falls back to its general wording and not to that of
  // DISCONNECT or SUBACK.
  EXPECT_EQ(ReasonCodeText(SUCCESS, PINGRESP), "Success");
}

}  // namespace
