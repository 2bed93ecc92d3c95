// The packet codec of every level against byte layouts written out by hand, bytes captured from
// real peers, and, below level 5, today's packet builders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "MQTTCodec.h"
#include "PropertiesText.h"
#include "ScriptedBroker.h"

// Allocations counted while a test asks (CountAllocations): a publication without properties must
// cost nothing on the heap beyond its packet.
namespace {
std::atomic<bool> Counting{false};
std::atomic<size_t> Allocations{0};
}  // namespace

void* operator new(size_t Size) {
  if (Counting) ++Allocations;
  if (void* Block = std::malloc(Size == 0 ? 1 : Size)) return Block;
  throw std::bad_alloc();
}
// Out of line, so that the compiler does not take the free() of a block from operator new, seen
// through, for a mismatch.
[[gnu::noinline]] void operator delete(void* Block) noexcept {
  std::free(Block);
}
[[gnu::noinline]] void operator delete(void* Block, size_t) noexcept {
  std::free(Block);
}

using namespace Tarvisk;

namespace {

using enum TMQTTMessageType;
using enum TMQTTReasonCode;

template <class TWork>
size_t CountAllocations(TWork Work) {
  Allocations = 0;
  Counting = true;
  Work();
  Counting = false;
  return Allocations;
}

const TMQTTCodec Codec31(TMQTTLevel::MQTT31);
const TMQTTCodec Codec311(TMQTTLevel::MQTT311);
const TMQTTCodec Codec5(TMQTTLevel::MQTT5);

// ---- Decoded packets as text ----

std::string Code(TMQTTReasonCode Reason) {
  return HexCode(static_cast<uint8_t>(Reason));
}

std::string Codes(const std::vector<TMQTTReasonCode>& Reasons) {
  std::string Text;
  for (const TMQTTReasonCode Reason : Reasons) Text += (Text.empty() ? "" : ",") + Code(Reason);
  return Text;
}

std::string Describe(const TMQTTConnAck& P) {
  return "CONNACK session=" + std::to_string(P.SessionPresent) + " reason=" + Code(P.ReasonCode) +
         " return=" + std::to_string(P.ReturnCode) + " " + Describe(P.Properties);
}

std::string Describe(const TMQTTPublish& P) {
  return "PUBLISH topic=" + P.Topic + " qos=" + std::to_string(P.QoS) +
         (P.Retain ? " retain" : "") + (P.Dup ? " dup" : "") +
         (P.QoS > 0 ? " id=" + std::to_string(P.PacketId) : "") + " " + Describe(P.Properties) +
         " payload=" + P.Payload;
}

template <TMQTTMessageType Type>
std::string Describe(const TMQTTPublicationAck<Type>& P) {
  return std::string(PacketName(Type)) + " id=" + std::to_string(P.PacketId) +
         " reason=" + Code(P.ReasonCode) + " " + Describe(P.Properties);
}

std::string Describe(const TMQTTSubAck& P) {
  return "SUBACK id=" + std::to_string(P.PacketId) + " reasons=" + Codes(P.ReasonCodes) + " " +
         Describe(P.Properties);
}

std::string Describe(const TMQTTUnsubAck& P) {
  return "UNSUBACK id=" + std::to_string(P.PacketId) + " reasons=" + Codes(P.ReasonCodes) + " " +
         Describe(P.Properties);
}

std::string Describe(const TMQTTPingResp&) {
  return "PINGRESP";
}

std::string Describe(const TMQTTDisconnect& P) {
  return "DISCONNECT reason=" + Code(P.ReasonCode) + " " + Describe(P.Properties);
}

std::string Describe(const TMQTTAuth& P) {
  return "AUTH reason=" + Code(P.ReasonCode) + " " + Describe(P.Properties);
}

std::string Describe(const TMQTTConnect& P) {
  std::string Text = "CONNECT id=" + P.ClientId + " clean=" + std::to_string(P.CleanStart) +
                     " keepalive=" + std::to_string(P.KeepAlive) + " " + Describe(P.Properties);
  if (P.Will)
    Text += " will=" + P.Will->Topic + ":" + P.Will->Payload +
            " qos=" + std::to_string(P.Will->QoS) + (P.Will->Retain ? " retain " : " ") +
            Describe(P.Will->Properties);
  if (P.UserName) Text += " user=" + *P.UserName;
  if (P.Password) Text += " password=" + *P.Password;
  return Text;
}

// What a decoder made of a packet, and the words of a refusal.
struct TReading {
  std::string Text;
  std::string What;
};

template <class TPacket>
TReading Reading(const TDecoded<TPacket>& Decoded) {
  if (Decoded) return {Describe(*Decoded), ""};
  return {"refused " + Code(Decoded.Error().Reason), Decoded.Error().What};
}

// A whole packet, decoded by the decoder of its type.
TReading Read(const TMQTTCodec& Codec, const std::string& Packet) {
  const TBytes Bytes = Hex(Packet);
  TWireReader Reader(Bytes);
  const auto FixedHeader = Reader.Byte();
  const auto Length = Reader.VarInt();
  const auto Data = Length ? Reader.Take(*Length) : std::nullopt;
  if (!FixedHeader || !Data || Reader.Left() != 0) return {"not one whole packet", ""};
  switch (static_cast<TMQTTMessageType>(*FixedHeader >> 4)) {
    case CONNECT:
      return Reading(Codec.DecodeConnect(*FixedHeader, *Data));
    case CONNACK:
      return Reading(Codec.DecodeConnAck(*FixedHeader, *Data));
    case PUBLISH:
      return Reading(Codec.DecodePublish(*FixedHeader, std::string(Data->begin(), Data->end())));
    case PUBACK:
      return Reading(Codec.DecodePubAck(*FixedHeader, *Data));
    case PUBREC:
      return Reading(Codec.DecodePubRec(*FixedHeader, *Data));
    case PUBREL:
      return Reading(Codec.DecodePubRel(*FixedHeader, *Data));
    case PUBCOMP:
      return Reading(Codec.DecodePubComp(*FixedHeader, *Data));
    case SUBACK:
      return Reading(Codec.DecodeSubAck(*FixedHeader, *Data));
    case UNSUBACK:
      return Reading(Codec.DecodeUnsubAck(*FixedHeader, *Data));
    case PINGRESP:
      return Reading(Codec.DecodePingResp(*FixedHeader, *Data));
    case DISCONNECT:
      return Reading(Codec.DecodeDisconnect(*FixedHeader, *Data));
    case AuthMessageType:
      return Reading(Codec.DecodeAuth(*FixedHeader, *Data));
    default:
      return {"no decoder", ""};
  }
}

// ---- Encoding below level 5: today's bytes ----

TMQTTOptions Plain(std::string ClientId, uint16_t KeepAlive = 40) {
  TMQTTOptions Options;
  Options.ClientId = std::move(ClientId);
  Options.KeepAlive = KeepAlive;
  return Options;
}

TBytes EncodeConnect(const TMQTTOptions& Options) {
  return TMQTTCodec(LevelOf(Options.Protocol)).Encode(ConnectOf(Options));
}

TMQTTPublish Publication(std::string Topic, std::string Payload, uint8_t QoS = 0,
                         uint16_t PacketId = 0, bool Retain = false) {
  TMQTTPublish Packet;
  Packet.Topic = std::move(Topic);
  Packet.Payload = std::move(Payload);
  Packet.QoS = QoS;
  Packet.PacketId = PacketId;
  Packet.Retain = Retain;
  return Packet;
}

TMQTTSubscription Filter(
    std::string Text, uint8_t QoS = 0,
    TMQTTRetainHandling RetainHandling = TMQTTRetainHandling::SEND_AT_SUBSCRIBE) {
  TMQTTSubscription Subscription;
  Subscription.Filter = std::move(Text);
  Subscription.MaximumQoS = QoS;
  Subscription.RetainHandling = RetainHandling;
  return Subscription;
}

TMQTTSubscribe Subscription(uint16_t PacketId, std::string Text, uint8_t QoS = 0) {
  TMQTTSubscribe Packet;
  Packet.PacketId = PacketId;
  Packet.Subscriptions.push_back(Filter(std::move(Text), QoS));
  return Packet;
}

TMQTTUnsubscribe Unsubscription(uint16_t PacketId, std::vector<std::string> Filters) {
  TMQTTUnsubscribe Packet;
  Packet.PacketId = PacketId;
  Packet.Filters = std::move(Filters);
  return Packet;
}

template <class TAck>
TAck Ack(uint16_t PacketId, TMQTTReasonCode Reason = SUCCESS) {
  TAck Packet;
  Packet.PacketId = PacketId;
  Packet.ReasonCode = Reason;
  return Packet;
}

TEST(Below5, TheCodecWritesTheBytesOfTodaysBuilders) {
  TMQTTOptions V311 = Plain("A");
  V311.Protocol = TMQTTProtocol::MQTT311;
  TMQTTOptions Credentials = Plain("A");
  Credentials.WillChoice = TWillChoice::NO_WILL;
  Credentials.UserName = "u";
  Credentials.Password = "pw";
  TMQTTOptions OwnWill = V311;
  OwnWill.UserName = "u";
  OwnWill.WillChoice = TWillChoice::OWN_WILL;
  OwnWill.Will = {"t/w", "bye", true};
  TMQTTOptions Kept = Plain("A");
  Kept.CleanSession = false;
  // What level 5 adds, which 3.1.1 leaves out.
  TMQTTPubAck RichAck = Ack<TMQTTPubAck>(7, NO_MATCHING_SUBSCRIBERS);
  RichAck.Properties.ReasonString = "none";
  TMQTTSubscribe RichSubscribe = Subscription(1, "#");
  RichSubscribe.Subscriptions[0].NoLocal = true;
  RichSubscribe.Subscriptions[0].RetainHandling = TMQTTRetainHandling::DO_NOT_SEND;
  RichSubscribe.Properties.SubscriptionIdentifiers = {5};
  TMQTTDisconnect RichDisconnect;
  RichDisconnect.ReasonCode = DISCONNECT_WITH_WILL_MESSAGE;
  TBytes AppendedByCodec = Hex("AA");
  Codec311.AppendPublish(AppendedByCodec, "a/b", "xyz", true, 1, 0x0102, {});
  TBytes AppendedToday = Hex("AA");
  AppendPublishPacket(AppendedToday, "a/b", "xyz", true, 1, 0x0102);

  const struct {
    const char* Name;
    TBytes Codec;
    TBytes Today;
    const char* Bytes;
  } Cases[] = {
      {"connect 3.1, default will", EncodeConnect(Plain("ABCDEFGHIJKLM", 40)),
       MakeConnectPacket(Plain("ABCDEFGHIJKLM", 40)),
       "10 34 00 06 4D 51 49 73 64 70 03 06 00 28 00 0D 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D "
       "00 03 6C 77 74 00 12 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 20 64 69 65 64"},
      {"connect 3.1, keep-alive 258 s", EncodeConnect(Plain("A", 258)),
       MakeConnectPacket(Plain("A", 258)),
       "10 1C 00 06 4D 51 49 73 64 70 03 06 01 02 00 01 41 00 03 6C 77 74 00 06 41 20 64 69 65 64"},
      {"connect 3.1.1", EncodeConnect(V311), MakeConnectPacket(V311),
       "10 1A 00 04 4D 51 54 54 04 06 00 28 00 01 41 00 03 6C 77 74 00 06 41 20 64 69 65 64"},
      {"connect 3.1, user name and password", EncodeConnect(Credentials),
       MakeConnectPacket(Credentials),
       "10 16 00 06 4D 51 49 73 64 70 03 C2 00 28 00 01 41 00 01 75 00 02 70 77"},
      {"connect 3.1.1, own retained will, user name", EncodeConnect(OwnWill),
       MakeConnectPacket(OwnWill),
       "10 1A 00 04 4D 51 54 54 04 A6 00 28 00 01 41 00 03 74 2F 77 00 03 62 79 65 00 01 75"},
      {"connect 3.1, session kept", EncodeConnect(Kept), MakeConnectPacket(Kept),
       "10 1C 00 06 4D 51 49 73 64 70 03 04 00 28 00 01 41 00 03 6C 77 74 00 06 41 20 64 69 65 64"},
      {"publish", Codec31.Encode(Publication("DummyTopic", "DummyPayload")),
       MakePublishPacket("DummyTopic", "DummyPayload", false),
       "30 18 00 0A 44 75 6D 6D 79 54 6F 70 69 63 44 75 6D 6D 79 50 61 79 6C 6F 61 64"},
      {"publish, empty topic and payload", Codec311.Encode(Publication("", "")),
       MakePublishPacket("", "", false), "30 02 00 00"},
      {"publish QoS 1", Codec311.Encode(Publication("a/b", "xyz", 1, 0x0102)),
       MakePublishPacket("a/b", "xyz", false, 1, 0x0102), "32 0A 00 03 61 2F 62 01 02 78 79 7A"},
      {"publish QoS 2, retained", Codec31.Encode(Publication("a/b", "xyz", 2, 7, true)),
       MakePublishPacket("a/b", "xyz", true, 2, 7), "35 0A 00 03 61 2F 62 00 07 78 79 7A"},
      {"publish appended in place", AppendedByCodec, AppendedToday,
       "AA 33 0A 00 03 61 2F 62 01 02 78 79 7A"},
      {"puback", Codec311.Encode(Ack<TMQTTPubAck>(7)), MakeAckPacket(PUBACK, 7), "40 02 00 07"},
      {"pubrec", Codec31.Encode(Ack<TMQTTPubRec>(258)), MakeAckPacket(PUBREC, 258), "50 02 01 02"},
      {"pubrel, with its flag", Codec311.Encode(Ack<TMQTTPubRel>(258)), MakeAckPacket(PUBREL, 258),
       "62 02 01 02"},
      {"pubcomp", Codec311.Encode(Ack<TMQTTPubComp>(0xFFFF)), MakeAckPacket(PUBCOMP, 0xFFFF),
       "70 02 FF FF"},
      {"subscribe", Codec31.Encode(Subscription(1, "#")),
       MakeSubscribePacket(MessageIdBytes(1), "#"), "82 06 00 01 00 01 23 00"},
      {"subscribe QoS 2", Codec311.Encode(Subscription(5, "a", 2)),
       MakeSubscribePacket(MessageIdBytes(5), "a", 2), "82 06 00 05 00 01 61 02"},
      {"unsubscribe", Codec311.Encode(Unsubscription(2, {"#"})),
       MakeUnsubscribePacket(MessageIdBytes(2), "#"), "A2 05 00 02 00 01 23"},
      {"pingreq", Codec31.Encode(TMQTTPingReq{}), MakePingReqPacket(), "C0 00"},
      {"disconnect", Codec311.Encode(TMQTTDisconnect{}), MakeDisconnectPacket(), "E0 00"},
      {"puback leaves out its reason and properties", Codec311.Encode(RichAck),
       MakeAckPacket(PUBACK, 7), "40 02 00 07"},
      {"subscribe leaves out its options but the QoS, and its properties",
       Codec311.Encode(RichSubscribe), MakeSubscribePacket(MessageIdBytes(1), "#"),
       "82 06 00 01 00 01 23 00"},
      {"disconnect leaves out its reason", Codec31.Encode(RichDisconnect), MakeDisconnectPacket(),
       "E0 00"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(DescribePacket(Case.Codec), DescribePacket(Hex(Case.Bytes))) << Case.Name;
    EXPECT_EQ(DescribePacket(Case.Today), DescribePacket(Hex(Case.Bytes))) << Case.Name;
  }
}

TEST(Below5, DecodingTakesWhatTodaysDecodersTake) {
  const struct {
    const TMQTTCodec& Codec;
    const char* Bytes;
    const char* Read;
  } Cases[] = {
      {Codec311, "20 02 01 00", "CONNACK session=1 reason=0x00 return=0 {}"},
      {Codec311, "20 02 00 05", "CONNACK session=0 reason=0x87 return=5 {}"},
      {Codec31, "20 02 00 04", "CONNACK session=0 reason=0x86 return=4 {}"},
      {Codec31, "20 02 00 01", "CONNACK session=0 reason=0x84 return=1 {}"},
      {Codec311, "20 03 00 00 09", "CONNACK session=0 reason=0x00 return=0 {}"},
      {Codec311, "20 02 00 09", "CONNACK session=0 reason=0x80 return=9 {}"},
      {Codec311, "32 0A 00 03 61 2F 62 01 02 78 79 7A",
       "PUBLISH topic=a/b qos=1 id=258 {} payload=xyz"},
      // At level 5 the byte after the topic would be the properties' length.
      {Codec311, "31 05 00 01 74 68 69", "PUBLISH topic=t qos=0 retain {} payload=hi"},
      {Codec311, "40 02 00 07", "PUBACK id=7 reason=0x00 {}"},
      {Codec311, "40 03 00 07 10", "PUBACK id=7 reason=0x00 {}"},
      {Codec311, "60 02 00 07", "PUBREL id=7 reason=0x00 {}"},
      {Codec31, "90 03 00 07 01", "SUBACK id=7 reasons=0x01 {}"},
      {Codec311, "90 04 00 07 80 02", "SUBACK id=7 reasons=0x80,0x02 {}"},
      {Codec311, "B0 02 00 07", "UNSUBACK id=7 reasons= {}"},
      {Codec311, "D0 00", "PINGRESP"},
      {Codec311, "F0 00", "refused 0x81"},
      {Codec311, "20 04 00 00 00 00", "refused 0x81"},
      {Codec311, "20 01 00", "refused 0x81"},
      {Codec311, "36 05 00 01 74 00 01", "refused 0x81"},
      {Codec311, "32 04 00 01 74 00", "refused 0x81"},
      {Codec311, "40 01 00", "refused 0x81"},
      {Codec311, "E0 01 00", "refused 0x81"},
  };
  for (const auto& Case : Cases) {
    const TReading Reading = Read(Case.Codec, Case.Bytes);
    EXPECT_EQ(Reading.Text, Case.Read) << Case.Bytes << " " << Reading.What;
  }
}

// ---- Level 5 ----

TEST(Level5, EncodesEveryPacketAClientWrites) {
  TMQTTConnect Minimal;
  Minimal.ClientId = "abc";
  Minimal.KeepAlive = 60;
  TMQTTConnect Full;
  Full.ClientId = "mqttjs-cap";
  Full.KeepAlive = 30;
  Full.UserName = "u";
  Full.Password = "pw";
  Full.Properties.SessionExpiryInterval = 120;
  Full.Properties.ReceiveMaximum = 16;
  Full.Properties.UserProperties = {{"k", "v"}};
  Full.Will.emplace();
  Full.Will->Topic = "w/t";
  Full.Will->Payload = "gone";
  Full.Will->QoS = 1;
  Full.Will->Properties.WillDelayInterval = 5;
  Full.Will->Properties.ContentType = "text/plain";
  TMQTTConnect PasswordAlone;
  PasswordAlone.ClientId = "a";
  PasswordAlone.CleanStart = false;
  PasswordAlone.KeepAlive = 0;
  PasswordAlone.Password = "pw";
  TMQTTConnect BareWill = Minimal;
  BareWill.ClientId = "a";
  BareWill.Will.emplace();
  BareWill.Will->Topic = "w";
  BareWill.Will->Payload = "x";
  BareWill.Will->QoS = 2;
  BareWill.Will->Retain = true;

  TMQTTPublish Expiring = Publication("t/1", "hi", 1, 2);
  Expiring.Properties.MessageExpiryInterval = 100;
  Expiring.Properties.ContentType = "a";
  TMQTTPublish Aliased = Publication("", "x", 2, 0x0102, true);
  Aliased.Dup = true;
  Aliased.Properties.TopicAlias = 5;
  TMQTTPublish Request = Publication("q", "");
  Request.Properties.ResponseTopic = "r";
  Request.Properties.CorrelationData = Hex("00 FF");
  Request.Properties.UserProperties = {{"k", "v"}};

  TMQTTPubRec Refused = Ack<TMQTTPubRec>(1, UNSPECIFIED_ERROR);
  Refused.Properties.ReasonString = "x";
  TMQTTPubComp Tagged = Ack<TMQTTPubComp>(1);
  Tagged.Properties.UserProperties = {{"k", "v"}};

  TMQTTSubscribe Options = Subscription(1, "t/1", 1);
  Options.Subscriptions[0].RetainAsPublished = true;
  TMQTTSubscribe Two = Subscription(2, "a", 2);
  Two.Subscriptions[0].NoLocal = true;
  Two.Subscriptions[0].RetainHandling = TMQTTRetainHandling::DO_NOT_SEND;
  Two.Subscriptions.push_back(Filter("b/#", 0, TMQTTRetainHandling::SEND_IF_NEW));
  Two.Properties.SubscriptionIdentifiers = {5};

  TMQTTDisconnect WithWill;
  WithWill.ReasonCode = DISCONNECT_WITH_WILL_MESSAGE;
  TMQTTDisconnect Explained;
  Explained.Properties.SessionExpiryInterval = 0;
  Explained.Properties.ReasonString = "ok";
  TMQTTAuth Continue;
  Continue.ReasonCode = CONTINUE_AUTHENTICATION;
  Continue.Properties.AuthenticationMethod = "SCRAM";
  Continue.Properties.AuthenticationData = Hex("01 02");
  TMQTTAuth Again;
  Again.ReasonCode = RE_AUTHENTICATE;
  Again.Properties.AuthenticationMethod = "M";

  const struct {
    const char* Name;
    TBytes Packet;
    const char* Bytes;
  } Cases[] = {
      // Name, level 5, clean start, keep-alive, no properties; the identifier. A mosquitto 2.0
      // took these bytes and answered with CONNACK.
      {"connect", Codec5.Encode(Minimal), "10 10 00 04 4D 51 54 54 05 02 00 3C 00 00 03 61 62 63"},
      // User name, password, will QoS 1, will, clean start; Session Expiry Interval 120, Receive
      // Maximum 16, a user property; the will's properties (Content Type, Will Delay Interval 5),
      // topic and payload; the credentials.
      {"connect with properties and a will", Codec5.Encode(Full),
       "10 4B 00 04 4D 51 54 54 05 CE 00 1E 0F 11 00 00 00 78 21 00 10 26 00 01 6B 00 01 76 00 0A "
       "6D 71 74 74 6A 73 2D 63 61 70 12 03 00 0A 74 65 78 74 2F 70 6C 61 69 6E 18 00 00 00 05 00 "
       "03 77 2F 74 00 04 67 6F 6E 65 00 01 75 00 02 70 77"},
      {"connect, a password alone", Codec5.Encode(PasswordAlone),
       "10 12 00 04 4D 51 54 54 05 40 00 00 00 00 01 61 00 02 70 77"},
      // Will retain, will QoS 2, will, clean start; an empty list of will properties.
      {"connect, a will without properties", Codec5.Encode(BareWill),
       "10 15 00 04 4D 51 54 54 05 36 00 3C 00 00 01 61 00 00 01 77 00 01 78"},
      {"publish", Codec5.Encode(Publication("t", "hi")), "30 06 00 01 74 00 68 69"},
      // Message Expiry Interval 100, Content Type "a": a mosquitto 2.0 took it and answered PUBACK.
      {"publish QoS 1 with properties", Codec5.Encode(Expiring),
       "32 13 00 03 74 2F 31 00 02 09 02 00 00 00 64 03 00 01 61 68 69"},
      {"publish to a topic alias, QoS 2, DUP, retained", Codec5.Encode(Aliased),
       "3D 09 00 00 01 02 03 23 00 05 78"},
      {"publish a request", Codec5.Encode(Request),
       "30 14 00 01 71 10 08 00 01 72 09 00 02 00 FF 26 00 01 6B 00 01 76"},
      {"puback, success without properties", Codec5.Encode(Ack<TMQTTPubAck>(1)), "40 02 00 01"},
      {"puback, a reason alone", Codec5.Encode(Ack<TMQTTPubAck>(1, NO_MATCHING_SUBSCRIBERS)),
       "40 03 00 01 10"},
      {"pubrec, a reason and its string", Codec5.Encode(Refused), "50 08 00 01 80 04 1F 00 01 78"},
      {"pubrel", Codec5.Encode(Ack<TMQTTPubRel>(0x0102)), "62 02 01 02"},
      {"pubrel, identifier not found",
       Codec5.Encode(Ack<TMQTTPubRel>(0x0102, PACKET_IDENTIFIER_NOT_FOUND)), "62 03 01 02 92"},
      {"pubcomp, success with a property", Codec5.Encode(Tagged),
       "70 0B 00 01 00 07 26 00 01 6B 00 01 76"},
      // QoS 1, Retain As Published: a mosquitto 2.0 took it and granted QoS 1.
      {"subscribe", Codec5.Encode(Options), "82 09 00 01 00 00 03 74 2F 31 09"},
      // Subscription Identifier 5; "a" at QoS 2, No Local, Retain Handling 2; "b/#" at QoS 0,
      // Retain Handling 1.
      {"subscribe two filters with options", Codec5.Encode(Two),
       "82 0F 00 02 02 0B 05 00 01 61 26 00 03 62 2F 23 10"},
      {"unsubscribe", Codec5.Encode(Unsubscription(3, {"t/1", "x"})),
       "A2 0B 00 03 00 00 03 74 2F 31 00 01 78"},
      {"pingreq", Codec5.Encode(TMQTTPingReq{}), "C0 00"},
      {"disconnect", Codec5.Encode(TMQTTDisconnect{}), "E0 00"},
      {"disconnect with the will", Codec5.Encode(WithWill), "E0 01 04"},
      {"disconnect with properties", Codec5.Encode(Explained),
       "E0 0C 00 0A 11 00 00 00 00 1F 00 02 6F 6B"},
      {"auth, continue", Codec5.Encode(Continue),
       "F0 0F 18 0D 15 00 05 53 43 52 41 4D 16 00 02 01 02"},
      {"auth, re-authenticate", Codec5.Encode(Again), "F0 06 19 04 15 00 01 4D"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(DescribePacket(Case.Packet), DescribePacket(Hex(Case.Bytes))) << Case.Name;
}

TEST(Level5, DecodesEveryPacketAClientReadsInEachOfItsForms) {
  const struct {
    const char* Bytes;
    const char* Read;
  } Cases[] = {
      // Captured from mosquitto 2.0.11 (Debian 12), answering a level 5 CONNECT with the identifier
      // "abc", and one with an empty identifier.
      {"20 09 00 00 06 22 00 0A 21 00 14",
       "CONNACK session=0 reason=0x00 return=0 {Receive Maximum=20, Topic Alias Maximum=10}"},
      {"20 35 00 00 32 22 00 0A 12 00 29 61 75 74 6F 2D 43 42 45 37 45 32 31 34 2D 42 36 44 45 2D "
       "41 33 30 41 2D 32 32 34 30 2D 37 31 44 38 42 37 43 46 43 46 30 37 21 00 14",
       "CONNACK session=0 reason=0x00 return=0 {Assigned Client Identifier="
       "auto-CBE7E214-B6DE-A30A-2240-71D8B7CFCF07, Receive Maximum=20, Topic Alias Maximum=10}"},
      // A 3.1.1 broker's "unacceptable protocol version".
      {"20 02 00 01", "CONNACK session=0 reason=0x84 return=1 {}"},
      {"20 23 01 00 20 11 00 00 0E 10 13 00 3C 24 01 25 00 27 00 01 00 00 28 00 29 00 2A 01 1A 00 "
       "01 72 1F 00 02 6F 6B",
       "CONNACK session=1 reason=0x00 return=0 {Session Expiry Interval=3600, Server Keep "
       "Alive=60, "
       "Response Information=r, Reason String=ok, Maximum QoS=1, Retain Available=false, Maximum "
       "Packet Size=65536, Wildcard Subscription Available=false, Subscription Identifier "
       "Available=false, Shared Subscription Available=true}"},
      {"20 08 00 87 05 1F 00 02 6E 6F",
       "CONNACK session=0 reason=0x87 return=135 {Reason String=no}"},
      // Captured from mosquitto 2.0.11: a publication sent with Message Expiry Interval and
      // Content Type, forwarded with them in another order.
      {"32 13 00 03 74 2F 31 00 01 09 03 00 01 61 02 00 00 00 64 68 69",
       "PUBLISH topic=t/1 qos=1 id=1 {Message Expiry Interval=100, Content Type=a} payload=hi"},
      {"30 0A 00 01 74 05 0B 01 0B 80 01 78",
       "PUBLISH topic=t qos=0 {Subscription Identifier=1, Subscription Identifier=128} payload=x"},
      {"30 07 00 00 03 23 00 05 78", "PUBLISH topic= qos=0 {Topic Alias=5} payload=x"},
      {"3D 06 00 01 74 00 09 00", "PUBLISH topic=t qos=2 retain dup id=9 {} payload="},
      // The short form MQTT.js and mosquitto send (this one captured from mosquitto 2.0.11).
      {"40 02 00 02", "PUBACK id=2 reason=0x00 {}"},
      {"40 03 00 01 10", "PUBACK id=1 reason=0x10 {}"},
      {"40 04 00 01 00 00", "PUBACK id=1 reason=0x00 {}"},
      {"50 08 00 01 80 04 1F 00 01 78", "PUBREC id=1 reason=0x80 {Reason String=x}"},
      {"62 02 01 02", "PUBREL id=258 reason=0x00 {}"},
      {"62 03 01 02 92", "PUBREL id=258 reason=0x92 {}"},
      {"70 0B 00 01 00 07 26 00 01 6B 00 01 76", "PUBCOMP id=1 reason=0x00 {User Property=k:v}"},
      // Captured from mosquitto 2.0.11, granting QoS 1.
      {"90 04 00 01 00 01", "SUBACK id=1 reasons=0x01 {}"},
      {"90 07 00 02 00 00 02 80 A2", "SUBACK id=2 reasons=0x00,0x02,0x80,0xA2 {}"},
      {"90 08 00 03 04 1F 00 01 78 97", "SUBACK id=3 reasons=0x97 {Reason String=x}"},
      // Captured from mosquitto 2.0.11: "t/1" was subscribed, "x" was not.
      {"B0 05 00 03 00 00 11", "UNSUBACK id=3 reasons=0x00,0x11 {}"},
      {"D0 00", "PINGRESP"},
      {"E0 00", "DISCONNECT reason=0x00 {}"},
      // Captured from mosquitto 2.0.11, after a PUBLISH with Topic Alias 0 and one with a Topic
      // Alias over its maximum.
      {"E0 01 81", "DISCONNECT reason=0x81 {}"},
      {"E0 01 94", "DISCONNECT reason=0x94 {}"},
      {"E0 0A 9C 08 1C 00 05 68 6F 73 74 32", "DISCONNECT reason=0x9C {Server Reference=host2}"},
      {"F0 0F 18 0D 15 00 05 53 43 52 41 4D 16 00 02 01 02",
       "AUTH reason=0x18 {Authentication Method=SCRAM, Authentication Data=[01 02]}"},
      {"F0 06 00 04 15 00 01 4D", "AUTH reason=0x00 {Authentication Method=M}"},
      // Captured from MQTT.js 5.18.1 (protocolVersion 5, a will with properties, credentials): its
      // will properties come in another order than the codec writes them.
      {"10 4B 00 04 4D 51 54 54 05 CE 00 1E 0F 11 00 00 00 78 21 00 10 26 00 01 6B 00 01 76 00 0A "
       "6D 71 74 74 6A 73 2D 63 61 70 12 18 00 00 00 05 03 00 0A 74 65 78 74 2F 70 6C 61 69 6E 00 "
       "03 77 2F 74 00 04 67 6F 6E 65 00 01 75 00 02 70 77",
       "CONNECT id=mqttjs-cap clean=1 keepalive=30 {Session Expiry Interval=120, Receive "
       "Maximum=16, User Property=k:v} will=w/t:gone qos=1 {Content Type=text/plain, Will Delay "
       "Interval=5} user=u password=pw"},
  };
  for (const auto& Case : Cases) {
    const TReading Reading = Read(Codec5, Case.Bytes);
    EXPECT_EQ(Reading.Text, Case.Read) << Case.Bytes << " " << Reading.What;
  }
}

TEST(Level5, RefusesABrokenPacketWithTheReasonCodeOfItsFault) {
  const struct {
    const char* Name;
    const char* Bytes;
    TMQTTReasonCode Reason;
  } Cases[] = {
      {"a 3.1.1 publication", "30 05 00 01 74 68 69", MALFORMED_PACKET},
      {"PUBLISH at QoS 3", "36 06 00 01 74 00 01 00", MALFORMED_PACKET},
      {"PUBLISH with its topic past the end", "30 03 00 05 74", MALFORMED_PACKET},
      {"PUBLISH with a topic that is no UTF-8", "30 05 00 02 C0 AF 00", MALFORMED_PACKET},
      {"PUBLISH without a topic or a Topic Alias", "30 04 00 00 00 78", PROTOCOL_ERROR},
      {"PUBLISH QoS 1 with identifier 0", "32 06 00 01 74 00 00 00", PROTOCOL_ERROR},
      {"PUBLISH with a Reason String", "30 08 00 01 74 04 1F 00 01 78", PROTOCOL_ERROR},
      // mosquitto answers this one with 0x81; the protocol calls it a Protocol Error.
      {"PUBLISH with Topic Alias 0", "30 07 00 01 74 03 23 00 00", PROTOCOL_ERROR},
      {"PUBACK cut short", "40 01 00", MALFORMED_PACKET},
      {"PUBACK with identifier 0", "40 02 00 00", PROTOCOL_ERROR},
      {"PUBACK with a reason it may not carry", "40 03 00 01 81", PROTOCOL_ERROR},
      {"PUBACK with properties past the end", "40 05 00 01 00 05 1F", MALFORMED_PACKET},
      {"PUBACK going on after its properties", "40 05 00 01 00 00 FF", MALFORMED_PACKET},
      {"PUBACK with a Topic Alias", "40 07 00 01 00 03 23 00 01", PROTOCOL_ERROR},
      {"PUBREL without its flag", "60 02 00 01", MALFORMED_PACKET},
      {"PUBCOMP with a flag", "72 02 00 01", MALFORMED_PACKET},
      {"PUBCOMP with a reason only PUBACK carries", "70 03 00 01 10", PROTOCOL_ERROR},
      {"SUBACK without a property length", "90 02 00 01", MALFORMED_PACKET},
      {"SUBACK without a reason code", "90 03 00 01 00", PROTOCOL_ERROR},
      {"SUBACK with reason code 0x03", "90 04 00 01 00 03", PROTOCOL_ERROR},
      {"UNSUBACK in its 3.1.1 form", "B0 02 00 01", MALFORMED_PACKET},
      {"UNSUBACK with a reason only SUBACK carries", "B0 04 00 01 00 01", PROTOCOL_ERROR},
      {"CONNACK cut short", "20 01 00", MALFORMED_PACKET},
      {"CONNACK with a reserved flag", "20 03 02 00 00", MALFORMED_PACKET},
      {"CONNACK with a session and a refusal", "20 03 01 87 00", PROTOCOL_ERROR},
      {"CONNACK with a reason it may not carry", "20 03 00 10 00", PROTOCOL_ERROR},
      {"CONNACK with a Topic Alias", "20 06 00 00 03 23 00 01", PROTOCOL_ERROR},
      {"CONNACK going on after its properties", "20 04 00 00 00 00", MALFORMED_PACKET},
      {"CONNACK with Receive Maximum 0", "20 06 00 00 03 21 00 00", PROTOCOL_ERROR},
      {"PINGRESP with a byte", "D0 01 00", MALFORMED_PACKET},
      {"DISCONNECT with a reason it may not carry", "E0 01 10", PROTOCOL_ERROR},
      {"DISCONNECT with a flag", "E1 00", MALFORMED_PACKET},
      {"AUTH without a method", "F0 00", PROTOCOL_ERROR},
      {"AUTH with a reason alone", "F0 01 18", PROTOCOL_ERROR},
      {"AUTH with a reason it may not carry", "F0 06 87 04 15 00 01 4D", PROTOCOL_ERROR},
      {"CONNECT of level 4", "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 61",
       UNSUPPORTED_PROTOCOL_VERSION},
  };
  for (const auto& Case : Cases) {
    const TReading Reading = Read(Codec5, Case.Bytes);
    EXPECT_EQ(Reading.Text, "refused " + Code(Case.Reason)) << Case.Name << ": " << Reading.What;
  }
}

TEST(Level5, WhatCannotGoOutIsNamedAndNotEncoded) {
  const auto Refusal = [](const TMQTTCodec& Codec, const auto& Packet) {
    auto Problem = Codec.Problem(Packet);
    EXPECT_EQ(Codec.Encode(Packet).empty(), Problem.has_value()) << Problem.value_or("none");
    return Problem;
  };
  TMQTTAuth NoMethod;
  TMQTTAuth Refusing;
  Refusing.ReasonCode = NOT_AUTHORIZED;
  Refusing.Properties.AuthenticationMethod = "M";
  TMQTTConnect PasswordAlone;
  PasswordAlone.Password = "pw";
  TMQTTConnect WillQoS3;
  WillQoS3.Will.emplace();
  WillQoS3.Will->Topic = "w";
  WillQoS3.Will->QoS = 3;
  TMQTTConnect BadWillProperty;
  BadWillProperty.Will.emplace();
  BadWillProperty.Will->Topic = "w";
  BadWillProperty.Will->Properties.PayloadFormatIndicator = 2;
  TMQTTConnect Aliased;
  Aliased.Properties.TopicAlias = 1;
  TMQTTPublish Resent = Publication("t", "p");
  Resent.Dup = true;
  TMQTTPublish Identified = Publication("t", "p");
  Identified.Properties.SubscriptionIdentifiers = {1};
  TMQTTSubscribe RetainHandling3 = Subscription(1, "t");
  RetainHandling3.Subscriptions[0].RetainHandling = static_cast<TMQTTRetainHandling>(3);
  TMQTTSubscribe SharedNoLocal = Subscription(1, "$share/g/t");
  SharedNoLocal.Subscriptions[0].NoLocal = true;
  TMQTTDisconnect Unsupported;
  Unsupported.ReasonCode = UNSUPPORTED_PROTOCOL_VERSION;

  const struct {
    const char* Name;
    std::optional<std::string> Problem;
    std::optional<std::string> Expected;
  } Cases[] = {
      {"AUTH below level 5", Refusal(Codec311, Refusing), "AUTH needs level 5"},
      {"AUTH without a method", Refusal(Codec5, NoMethod), "AUTH needs an Authentication Method"},
      {"AUTH refusing", Refusal(Codec5, Refusing), "AUTH does not carry reason code 0x87"},
      {"PUBACK with a reason it may not carry",
       Refusal(Codec5, Ack<TMQTTPubAck>(1, MALFORMED_PACKET)),
       "PUBACK does not carry reason code 0x81"},
      {"the same below level 5, where it is left out",
       Refusal(Codec311, Ack<TMQTTPubAck>(1, MALFORMED_PACKET)), std::nullopt},
      {"PUBREL with a reason only PUBACK carries",
       Refusal(Codec5, Ack<TMQTTPubRel>(1, NO_MATCHING_SUBSCRIBERS)),
       "PUBREL does not carry reason code 0x10"},
      {"DISCONNECT with a reason only CONNACK carries", Refusal(Codec5, Unsupported),
       "DISCONNECT does not carry reason code 0x84"},
      {"a password alone below level 5", Refusal(Codec311, PasswordAlone),
       "a password needs a user name"},
      {"a password alone at level 5", Refusal(Codec5, PasswordAlone), std::nullopt},
      {"a will at QoS 3", Refusal(Codec311, WillQoS3), "the will's QoS is over 2"},
      {"a will property of a wrong value", Refusal(Codec5, BadWillProperty),
       "Payload Format Indicator takes 0 or 1"},
      {"a Topic Alias in CONNECT", Refusal(Codec5, Aliased),
       "Topic Alias is not carried by CONNECT"},
      {"PUBLISH at QoS 3", Refusal(Codec5, Publication("t", "p", 3)), "the QoS is over 2"},
      {"PUBLISH with DUP at QoS 0", Refusal(Codec311, Resent), "DUP at QoS 0"},
      {"a client's PUBLISH with a Subscription Identifier", Refusal(Codec5, Identified),
       "a client's PUBLISH carries no Subscription Identifier"},
      {"PUBLISH to a topic too long", Refusal(Codec5, Publication(std::string(65536, 't'), "p")),
       "the topic is too long"},
      {"SUBSCRIBE without a filter", Refusal(Codec5, TMQTTSubscribe{}), "SUBSCRIBE needs a filter"},
      {"SUBSCRIBE at QoS 3", Refusal(Codec5, Subscription(1, "t", 3)),
       "a subscription's QoS is over 2"},
      {"SUBSCRIBE with Retain Handling 3", Refusal(Codec5, RetainHandling3),
       "a subscription's retain handling is over 2"},
      {"No Local on a shared subscription", Refusal(Codec5, SharedNoLocal),
       "No Local on a shared subscription"},
      {"the same below level 5, where No Local is left out", Refusal(Codec311, SharedNoLocal),
       std::nullopt},
      {"UNSUBSCRIBE without a filter", Refusal(Codec5, TMQTTUnsubscribe{}),
       "UNSUBSCRIBE needs a filter"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Case.Problem, Case.Expected) << Case.Name;
}

TEST(Level5, APublicationInPlaceIsTheEncodedOneAndSizedAsWritten) {
  TMQTTProperties Expiring;
  Expiring.MessageExpiryInterval = 100;
  // Across the remaining length's step from one byte to two.
  for (const TMQTTProperties& Properties : {TMQTTProperties{}, Expiring}) {
    for (size_t PayloadSize = 115; PayloadSize <= 125; ++PayloadSize) {
      const std::string Payload(PayloadSize, 'p');
      TMQTTPublish Packet = Publication("t", Payload, 1, 9);
      Packet.Properties = Properties;
      const size_t Size = Codec5.PublishSize("t", PayloadSize, 1, Properties);
      TBytes InPlace = Hex("AA");
      Codec5.AppendPublish(InPlace, "t", Payload, false, 1, 9, Properties);
      const TBytes Encoded = Codec5.Encode(Packet);
      EXPECT_EQ(Size, Encoded.size()) << PayloadSize;
      EXPECT_EQ(TBytes(InPlace.begin() + 1, InPlace.end()), Encoded) << PayloadSize;
      const size_t Remaining = Encoded.size() - (Encoded.size() > 129 ? 3 : 2);
      EXPECT_EQ(Remaining, 6 + (Properties.MessageExpiryInterval ? 5 : 0) + PayloadSize);
    }
  }
  // At QoS 0, "t" and an empty property list take 4 bytes: a payload of 123 makes 127 of them.
  EXPECT_EQ(Codec5.Encode(Publication("t", std::string(123, 'p'))).at(1), 0x7F);
  const TBytes Of128 = Codec5.Encode(Publication("t", std::string(124, 'p')));
  EXPECT_EQ(TBytes(Of128.begin(), Of128.begin() + 7), Hex("30 80 01 00 01 74 00"));
  // 2 + 1 + 1 + 268,435,451 is the largest remaining length.
  EXPECT_EQ(Codec5.PublishSize("t", 268'435'451, 0, {}), 1 + 4 + 268'435'455u);
  EXPECT_EQ(Codec5.PublishSize("t", 268'435'452, 0, {}), 0u);
  EXPECT_EQ(Codec5.PublishSize("t", 1, 0, Expiring), 12u);
  // The identifier and DUP are set in the bytes afterwards, as below level 5.
  TBytes Later = Codec5.Encode(Publication("a/b", "xyz", 1, 0));
  SetPublishMessageId(Later, 0xABCD);
  MarkDuplicate(Later);
  EXPECT_EQ(DescribePacket(Later), DescribePacket(Hex("3A 0B 00 03 61 2F 62 AB CD 00 78 79 7A")));
}

TEST(Level5, APublicationWithoutPropertiesCostsNoAllocationBeyondItsPacket) {
  const std::string Payload(1000, 'p');
  const TMQTTProperties None;
  TBytes Out;
  Out.reserve(2048);
  size_t Size = 0;
  EXPECT_EQ(CountAllocations([&] {
              Size = Codec5.PublishSize("a/b", Payload.size(), 1, None);
              Codec5.AppendPublish(Out, "a/b", Payload, false, 1, 7, None);
            }),
            0u);
  EXPECT_EQ(Out.size(), Size);
  const TMQTTPublish Packet = Publication("a/b", Payload, 1, 7);
  TBytes Encoded;
  EXPECT_EQ(CountAllocations([&] { Encoded = Codec5.Encode(Packet); }), 1u);
  EXPECT_EQ(Encoded, Out);

  // A short topic stays in its string; the payload is the packet's own buffer.
  std::string Data(Out.begin() + 3, Out.end());
  const char* const Buffer = Data.data();
  std::optional<TDecoded<TMQTTPublish>> Decoded;
  EXPECT_EQ(CountAllocations([&] { Decoded.emplace(Codec5.DecodePublish(0x32, std::move(Data))); }),
            0u);
  ASSERT_TRUE(*Decoded);
  EXPECT_EQ((*Decoded)->Topic, "a/b");
  EXPECT_EQ((*Decoded)->PacketId, 7);
  EXPECT_EQ((*Decoded)->Payload, Payload);
  EXPECT_EQ(static_cast<const void*>((*Decoded)->Payload.data()), static_cast<const void*>(Buffer));
}

TEST(Level, IsTheLevelByteOfTheOptionsProtocol) {
  EXPECT_EQ(LevelOf(TMQTTProtocol::MQTT31), TMQTTLevel::MQTT31);
  EXPECT_EQ(LevelOf(TMQTTProtocol::MQTT311), TMQTTLevel::MQTT311);
  EXPECT_EQ(static_cast<int>(TMQTTLevel::MQTT5), 5);
  EXPECT_EQ(TMQTTCodec(TMQTTLevel::MQTT5).Level(), TMQTTLevel::MQTT5);
}

}  // namespace
