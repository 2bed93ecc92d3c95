/*
 * Puts MQTT 5 reason codes and a broker's own strings into words for a line of text. Both code
 * lookups scan one constant table whose rows pair a code with its wording and a bit set of
 * packets: ReasonCodeText falls back to a code's first wording when no row fits the packet, while
 * CarriesReasonCode wants an exact match. ReasonDetail joins the two broker strings of a property
 * set and passes each through BrokerText, which escapes and shortens it. Apart from the table
 * nothing is shared, so the functions can be called in any order.
 */
#include "MQTTProperties.h"

#include "MQTTPropertyCodec.h"

namespace Tarvisk {

namespace {

using enum TMQTTMessageType;
using enum TMQTTReasonCode;

// A code may have several rows as long as their packet sets do not overlap: the lookups stop at
// the first row that fits both code and packet.
struct TReasonRow {
  TMQTTReasonCode Code;
  std::string_view Text;
  // The packets that may carry it.
  uint32_t Packets;
};

// The protocol's table of reason codes. 0x00 has three rows: its words differ by packet.
constexpr uint32_t Acknowledgements = PacketSet({PUBACK, PUBREC});
// A change to a shared set changes which packets accept every code whose row names it, here three
// codes at once.
constexpr uint32_t Refusals = PacketSet({CONNACK, PUBACK, PUBREC, SUBACK, UNSUBACK, DISCONNECT});
constexpr uint32_t Ends = PacketSet({CONNACK, DISCONNECT});
// Order matters among rows of the same code, because the first one supplies the wording for
// packets that none of them lists. So 0x00 in PUBLISH reads "Success".
constexpr TReasonRow ReasonTable[] = {
    {SUCCESS, "Success",
     PacketSet({CONNACK, PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK, AuthMessageType})},
    {SUCCESS, "Normal disconnection", PacketSet({DISCONNECT})},
    {SUCCESS, "Granted QoS 0", PacketSet({SUBACK})},
    {GRANTED_QOS_1, "Granted QoS 1", PacketSet({SUBACK})},
    {GRANTED_QOS_2, "Granted QoS 2", PacketSet({SUBACK})},
    {DISCONNECT_WITH_WILL_MESSAGE, "Disconnect with Will Message", PacketSet({DISCONNECT})},
    {NO_MATCHING_SUBSCRIBERS, "No matching subscribers", Acknowledgements},
    {NO_SUBSCRIPTION_EXISTED, "No subscription existed", PacketSet({UNSUBACK})},
    {CONTINUE_AUTHENTICATION, "Continue authentication", PacketSet({AuthMessageType})},
    {RE_AUTHENTICATE, "Re-authenticate", PacketSet({AuthMessageType})},
    {UNSPECIFIED_ERROR, "Unspecified error", Refusals},
    {MALFORMED_PACKET, "Malformed Packet", Ends},
    {PROTOCOL_ERROR, "Protocol Error", Ends},
    {IMPLEMENTATION_SPECIFIC_ERROR, "Implementation specific error", Refusals},
    {UNSUPPORTED_PROTOCOL_VERSION, "Unsupported Protocol Version", PacketSet({CONNACK})},
    {CLIENT_IDENTIFIER_NOT_VALID, "Client Identifier not valid", PacketSet({CONNACK})},
    {BAD_USER_NAME_OR_PASSWORD, "Bad User Name or Password", PacketSet({CONNACK})},
    {NOT_AUTHORIZED, "Not authorized", Refusals},
    {SERVER_UNAVAILABLE, "Server unavailable", PacketSet({CONNACK})},
    {SERVER_BUSY, "Server busy", Ends},
    {BANNED, "Banned", PacketSet({CONNACK})},
    {SERVER_SHUTTING_DOWN, "Server shutting down", PacketSet({DISCONNECT})},
    {BAD_AUTHENTICATION_METHOD, "Bad authentication method", Ends},
    {KEEP_ALIVE_TIMEOUT, "Keep Alive timeout", PacketSet({DISCONNECT})},
    {SESSION_TAKEN_OVER, "Session taken over", PacketSet({DISCONNECT})},
    {TOPIC_FILTER_INVALID, "Topic Filter invalid", PacketSet({SUBACK, UNSUBACK, DISCONNECT})},
    {TOPIC_NAME_INVALID, "Topic Name invalid", PacketSet({CONNACK, PUBACK, PUBREC, DISCONNECT})},
    {PACKET_IDENTIFIER_IN_USE, "Packet Identifier in use",
     PacketSet({PUBACK, PUBREC, SUBACK, UNSUBACK})},
    {PACKET_IDENTIFIER_NOT_FOUND, "Packet Identifier not found", PacketSet({PUBREL, PUBCOMP})},
    {RECEIVE_MAXIMUM_EXCEEDED, "Receive Maximum exceeded", PacketSet({DISCONNECT})},
    {TOPIC_ALIAS_INVALID, "Topic Alias invalid", PacketSet({DISCONNECT})},
    {PACKET_TOO_LARGE, "Packet too large", Ends},
    {MESSAGE_RATE_TOO_HIGH, "Message rate too high", PacketSet({DISCONNECT})},
    {QUOTA_EXCEEDED, "Quota exceeded", PacketSet({CONNACK, PUBACK, PUBREC, SUBACK, DISCONNECT})},
    {ADMINISTRATIVE_ACTION, "Administrative action", PacketSet({DISCONNECT})},
    {PAYLOAD_FORMAT_INVALID, "Payload format invalid",
     PacketSet({CONNACK, PUBACK, PUBREC, DISCONNECT})},
    {RETAIN_NOT_SUPPORTED, "Retain not supported", Ends},
    {QOS_NOT_SUPPORTED, "QoS not supported", Ends},
    {USE_ANOTHER_SERVER, "Use another server", Ends},
    {SERVER_MOVED, "Server moved", Ends},
    {SHARED_SUBSCRIPTIONS_NOT_SUPPORTED, "Shared Subscriptions not supported",
     PacketSet({SUBACK, DISCONNECT})},
    {CONNECTION_RATE_EXCEEDED, "Connection rate exceeded", Ends},
    {MAXIMUM_CONNECT_TIME, "Maximum connect time", PacketSet({DISCONNECT})},
    {SUBSCRIPTION_IDENTIFIERS_NOT_SUPPORTED, "Subscription Identifiers not supported",
     PacketSet({SUBACK, DISCONNECT})},
    {WILDCARD_SUBSCRIPTIONS_NOT_SUPPORTED, "Wildcard Subscriptions not supported",
     PacketSet({SUBACK, DISCONNECT})},
};

}  // namespace

// For 0x00 in SUBACK the first two rows have the code but not the packet, and the third returns
// "Granted QoS 0". The view points at a string literal, so it stays valid after the call.
std::string_view ReasonCodeText(TMQTTReasonCode Code, TMQTTMessageType Packet) {
  std::string_view Text;
  for (const TReasonRow& Row : ReasonTable) {
    if (Row.Code != Code) continue;
    if ((Row.Packets & PacketSet({Packet})) != 0) return Row.Text;
    if (Text.empty()) Text = Row.Text;
  }
  return Text;
}

// A row with the right code but the wrong packet does not end the search: 0x00 in DISCONNECT is
// found in the second row.
bool CarriesReasonCode(TMQTTMessageType Packet, TMQTTReasonCode Code) {
  for (const TReasonRow& Row : ReasonTable)
    if (Row.Code == Code && (Row.Packets & PacketSet({Packet})) != 0) return true;
  return false;
}

// The limit counts bytes of the input, before escaping. An escaped byte grows to four, so the
// result is at most 200 * 4 + 3 = 803 bytes.
std::string BrokerText(std::string_view Text) {
  constexpr size_t MaxBrokerText = 200;
  std::string Line;
  for (const char C : Text.substr(0, MaxBrokerText)) {
    // Where char is signed, bytes from 0x80 up would be negative, compare below 0x20 and be
    // escaped, which would break up UTF-8 letters.
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte == 0x7F) {
      // HexCode gives at least two digits after "0x", so a line feed becomes "0x0A" and then
      // "\x0A".
      Line += "\\x" + HexCode(Byte).substr(2);
    } else {
      Line += C;
    }
  }
  if (Text.size() > MaxBrokerText) Line += "...";
  return Line;
}

std::string ReasonDetail(const TMQTTProperties& Properties) {
  std::string Detail = Properties.ReasonString ? BrokerText(*Properties.ReasonString) : "";
  if (const auto& Reference = Properties.ServerReference) {
    // An empty Reason String counts as none here, so no separator leads the line. "full" and "b2"
    // give "full; server reference b2".
    if (!Detail.empty()) Detail += "; ";
    Detail += "server reference " + BrokerText(*Reference);
  }
  return Detail;
}

}  // namespace Tarvisk
