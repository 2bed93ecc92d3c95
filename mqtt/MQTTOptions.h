#pragma once

// How a client reaches its broker, and why a connection ended: the settings a program gives
// the client before Connect, the reasons it reads back afterwards, and the broker URL parser.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MQTTProperties.h"
#include "MQTTTypes.h"
#include "TLSSettings.h"

namespace Tarvisk {

constexpr int32_t DefaultPort = 1883;
constexpr int32_t DefaultTLSPort = 8883;
constexpr int32_t DefaultWebSocketPort = 80;
constexpr int32_t DefaultSecureWebSocketPort = 443;
// A broker holds each QoS 2 publication until its PUBREL and limits how many (mosquitto closes the
// connection past its max_inflight_messages, 20 by default); at QoS 1 it holds none, and a stream
// is paced by the window alone (tarvisk-pub takes 200 there).
constexpr uint16_t DefaultInFlightWindow = 20;
constexpr size_t DefaultQueueLimit = 1000;
constexpr size_t DefaultQueueBytesLimit = size_t{16} * 1024 * 1024;
// Received publications at QoS 1 and 2 that may await the program's acknowledgement at once
// (TMQTTOptions::AcknowledgeByProgram).
constexpr uint16_t DefaultReceiveWindow = 100;

// The protocol level CONNECT announces: 3.1 ("MQIsdp", level 3), 3.1.1 ("MQTT", level 4) or 5
// ("MQTT", level 5).
enum class TMQTTProtocol : uint8_t { MQTT31, MQTT311, MQTT5 };

// What carries the packets: TCP (with TLS inside it when TLS is on), or a WebSocket over it.
enum class TMQTTTransport : uint8_t { TCP, WebSocket };

// What the broker publishes for the client when its connection ends without DISCONNECT.
struct TMQTTWill {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
};

// DEFAULT_WILL: "<ClientId> died" on "lwt", not retained. NO_WILL: none. OWN_WILL: Will.
enum class TWillChoice : uint8_t { DEFAULT_WILL, NO_WILL, OWN_WILL };

// One challenge of the broker's at level 5 (AUTH with reason CONTINUE_AUTHENTICATION), in the
// exchange that follows a CONNECT with an Authentication Method, or in a re-authentication the
// program began (TMQTTClient::Reauthenticate). Method and Data come from Properties, which also
// hold the broker's Reason String and user properties.
struct TMQTTAuthChallenge {
  std::string Method;
  TBytes Data;
  TMQTTProperties Properties;
  bool Reauthentication = false;
};
// The program's answer to a challenge: the Authentication Data of the AUTH that answers it, or
// none to give up, which ends the connection with AUTH_DECLINED.
using TMQTTAuthenticator = std::function<std::optional<TBytes>(const TMQTTAuthChallenge&)>;

// What a store's records survive once Publish has returned (TMQTTOptions::StoreDurability).
// CRASH_SAFE: the process dying at any moment (each record is handed to the kernel with one
// write(2) before the call returns); a power loss or a kernel crash may take the last ones.
// POWER_LOSS: that too for the publications (Publish returns only after fdatasync covered its
// record, and a PUBREC's record is flushed before PUBREL goes); publications taken together share
// one flush. The incoming QoS 2 identifiers are kept crash-safe only.
enum class TStoreDurability : uint8_t { CRASH_SAFE, POWER_LOSS };

// Everything a connection is made with. The client owns one; Connect hands a copy to the
// receive thread, so changes count from the next Connect.
struct TMQTTOptions {
  // The broker allows one connection per identifier.
  std::string ClientId;
  std::string Host;
  int32_t Port = DefaultPort;
  TMQTTProtocol Protocol = TMQTTProtocol::MQTT31;
  // A password needs a user name: Connect ends with BAD_OPTIONS, before connecting, for one
  // without. The receive thread overwrites its copy once CONNECT has gone; this one is the
  // program's (the client overwrites it in its destructor).
  std::optional<std::string> UserName;
  std::optional<std::string> Password;
  TWillChoice WillChoice = TWillChoice::DEFAULT_WILL;
  TMQTTWill Will;
  // Seconds of silence the broker allows, announced in CONNECT; 0 turns the broker's check off.
  uint16_t KeepAlive = DefaultKeepAliveSeconds;
  // The client keeps the connection alive by itself: a PINGREQ after half the keep-alive without
  // a packet sent; the connection ends when its PINGRESP has not come a keep-alive later.
  bool PingWhenIdle = false;
  // An attempt that has not reached the broker (TCP, TLS when on, and the CONNACK) within this
  // ends with TIMED_OUT: every wait of the attempt ends by then. Name resolution is the
  // exception: it counts against the limit, but the system's resolver cannot be cut short, so a
  // name server that does not answer holds the attempt until its own time-outs (resolv.conf's,
  // 5 s a try by default) have run.
  std::chrono::milliseconds ConnectLimit{10'000};
  TTLSSettings TLS;
  // On: the broker and the client start each connection with a fresh session, and whatever is
  // unacknowledged when a connection ends is reported as not delivered. Off: both keep the
  // session (publications in flight, PUBRELs, incoming QoS 2 identifiers, subscriptions) for the
  // next connection with the same ClientId.
  bool CleanSession = true;
  // Publications at QoS 1 and 2 written and not yet complete, at most (1 to 65,000).
  uint16_t InFlightWindow = DefaultInFlightWindow;
  // Publications waiting for room in the window, at most, by count and by the bytes of their
  // packets; past either Publish refuses at once.
  size_t QueueLimit = DefaultQueueLimit;
  size_t QueueBytesLimit = DefaultQueueBytesLimit;
  // On: after a connection ends by itself, or an attempt fails, the client connects again by
  // itself when trying again may help (WorthRetrying), after a pause of ReconnectFirstDelay that
  // doubles with each attempt up to ReconnectMaxDelay, each drawn between three quarters and five
  // quarters of its value. A connection that worked (accepted, and the broker sent a packet after
  // its CONNACK, or it held for ReconnectSteadyAfter) starts the pauses again from the first, so
  // the doubling only slows attempts that fail or connections the broker drops at once.
  bool Reconnect = false;
  std::chrono::milliseconds ReconnectFirstDelay{1'000};
  std::chrono::milliseconds ReconnectMaxDelay{10'000};
  std::chrono::milliseconds ReconnectSteadyAfter{60'000};
  // A broker that answers everything else but acknowledges no publication at QoS 1 or 2 for this
  // long while some wait on this connection (MQTT allows no resend on the same connection) ends
  // it with ACK_OVERDUE, so that a reconnect sends them again on a new one. Counted from the
  // later of the last acknowledgement (PUBACK, PUBREC, PUBCOMP) and the moment publications began
  // to wait; checked once a second. 0 turns it off.
  std::chrono::milliseconds AcknowledgeLimit{60'000};
  // On: a received publication at QoS 1 or 2 is answered (PUBACK, or PUBREC; the PUBCOMP that
  // answers PUBREL stays the client's) only once the program has said it is done with it
  // (TMQTTClient::Acknowledge), so that the broker holds it until then and sends it again, with
  // DUP, to a program that died first. Off: answered as soon as it is queued or its callback
  // returned. Publications taken by OnPublish, which hands over no receipt, are answered as
  // when off.
  bool AcknowledgeByProgram = false;
  // With AcknowledgeByProgram: how many received publications at QoS 1 and 2 may await their
  // answer at once (1 to 65,535; 0 counts as 1), queued or taken. At the window the receive
  // thread stops reading the connection (TMQTTClient::Acknowledge says what goes on meanwhile).
  // At level 5 CONNECT announces it as its Receive Maximum, unless ConnectProperties give one.
  uint16_t ReceiveWindow = DefaultReceiveWindow;
  // Level 5: the properties CONNECT carries (Session Expiry Interval, Receive Maximum, Maximum
  // Packet Size, Topic Alias Maximum, Request Response Information, Request Problem Information,
  // user properties, Authentication Method and Data); none by default. With CleanSession off and
  // no Session Expiry Interval, CONNECT asks for 0xFFFFFFFF, a session that never expires, which
  // is what a kept session means below level 5. With a Topic Alias Maximum the broker may send
  // topics as aliases; the client gives the program the topics. Connect ends with BAD_OPTIONS for
  // a property CONNECT (or a will) cannot carry, and for any property below level 5.
  TMQTTProperties ConnectProperties;
  // Level 5: the properties sent with the will, default or own (Will Delay Interval, Message
  // Expiry Interval, Content Type, ...); none by default.
  TMQTTWillProperties WillProperties;
  // Level 5, with an Authentication Method in ConnectProperties: answers each challenge of the
  // broker's. It runs on the receive thread under the rules of the client's callbacks (no lock of
  // the library held; it must not call the client); while it runs the connection reads nothing,
  // and until the CONNACK its time counts against ConnectLimit. None set: the first challenge ends
  // the connection with AUTH_DECLINED.
  TMQTTAuthenticator Authenticator;
  // WebSocket: the connection asks the broker's HTTP endpoint at WebSocketPath (sent as given)
  // to upgrade to a WebSocket speaking mqtt, after TCP and TLS, within ConnectLimit, and every
  // packet goes in binary frames.
  TMQTTTransport Transport = TMQTTTransport::TCP;
  std::string WebSocketPath = "/mqtt";
  // A folder that keeps the session on disk, so that it outlives the process (README,
  // "A session that outlives the process"): every publication at QoS 1 and 2 not yet complete and
  // the incoming QoS 2 identifiers, taken up by the next client on the same folder. Empty (the
  // default): the session lives in memory only. It needs CleanSession off (at level 5 without a
  // Session Expiry Interval of 0 in ConnectProperties) and an identifier that outlives the process:
  // a ClientId the program set, or at level 5 an empty one, the broker's assigned identifier then
  // being kept in the store; Connect ends with BAD_OPTIONS otherwise. Opened at the first Connect
  // and kept until the client is destroyed (and its last receive thread has ended); the folder is
  // made 0700 when missing (its parent must exist), its files 0600.
  std::string StoreFolder;
  TStoreDurability StoreDurability = TStoreDurability::CRASH_SAFE;
};

// Why a connection ended, or never started.
enum class TMQTTEndReason : uint8_t {
  NONE,                 // the receive thread has not ended
  STOPPED,              // AbortConnection, Disconnect or the destructor
  NO_SUCH_HOST,         // the name did not resolve
  REFUSED,              // nothing listens at the address
  TIMED_OUT,            // the broker was not reached within ConnectLimit
  BROKER_REFUSED,       // CONNACK with a non-zero code: Code
  BROKER_CLOSED,        // the broker closed the connection: Code ECONNRESET or EPIPE, 0 if orderly
  BROKER_SILENT,        // the broker stopped answering (keep-alive, the kernel gave up on it)
  WRITE_STALLED,        // the broker took no byte for the write wait limit
  PROTOCOL_ERROR,       // the broker sent bytes that are no MQTT packet
  NETWORK_ERROR,        // another system error: Code is its errno value (ECONNABORTED: this host)
  BAD_OPTIONS,          // the options cannot make a CONNECT (Detail says which)
  TLS_UNKNOWN_ISSUER,   // no trusted authority signed the broker's certificate
  TLS_EXPIRED,          // the broker's certificate has expired or is not valid yet
  TLS_WRONG_HOST,       // the certificate is for another name
  TLS_HANDSHAKE,        // any other handshake failure: Detail holds the TLS library's reason
  TLS_PLAIN_PEER,       // a TLS client met a peer that does not speak TLS
  TLS_ON_PLAIN_PORT,    // a plain client met a peer that speaks TLS
  ACK_OVERDUE,          // publications in flight, no acknowledgement for AcknowledgeLimit (Code: s)
  WRONG_THREAD,         // Connect was called from a thread other than the main thread
  BROKER_DISCONNECTED,  // level 5: the broker sent DISCONNECT: Code its reason code, Detail its
                        // Reason String
  AUTH_DECLINED,        // level 5: the authenticator gave up on a challenge, or none was set
  WEBSOCKET_REFUSED,    // the broker's HTTP endpoint refused the WebSocket: Detail says how
                        // (its status line, no mqtt subprotocol, an answer that is no upgrade)
  WEBSOCKET_CLOSED,     // the broker closed the WebSocket: Detail its close code and reason
  WEBSOCKET_ERROR,      // the broker's frames broke the WebSocket protocol: Detail says how
  HTTP_ON_MQTT_PORT,    // a plain MQTT client met a peer that answers in HTTP (a WebSocket port)
};

struct TMQTTEnd {
  TMQTTEndReason Reason = TMQTTEndReason::NONE;
  // The CONNACK return code (at level 5 its reason code, or the return code of a broker that
  // answered in 3.1.1's two bytes), the reason code of the broker's DISCONNECT, or the errno value
  // of a NETWORK_ERROR.
  int32_t Code = 0;
  // Words of the failing layer that add to the reason (a TLS library's text, the file that
  // cannot be used); never a secret.
  std::string Detail;
  // The broker's CONNACK arrived before the end: false for an attempt that never got an answer
  // (the connection refused, closed or answered with bytes that are no MQTT before it).
  bool ConnAckReceived = false;
  // Level 5: the Server Reference of the broker's refusing CONNACK or DISCONNECT (another broker
  // to use, for 0x9C and 0x9D), as it came; empty when none. Detail names it too.
  std::string ServerReference{};
};

// Whether connecting again may end otherwise: true for the network's and the broker's passing
// faults (and CONNACK 3, "server unavailable"); false for what only a change of settings mends
// (credentials, identifier, protocol, TLS, options) and for a stop by the program.
bool WorthRetrying(const TMQTTEnd& End);

// The meaning of a CONNACK return code at a protocol level, e.g. "not authorised"; a code
// without one reads "return code 7". At level 5 a reason code (0x80 and up) reads as the
// protocol's words, e.g. "not authorized"; a lower code as 3.1.1's.
std::string ConnAckMeaning(int32_t ReturnCode, TMQTTProtocol Protocol);
// The meaning with the code, as a line gives them: "not authorised (5)", at level 5 "not
// authorized (0x87)".
std::string ConnAckText(int32_t ReturnCode, TMQTTProtocol Protocol);
// A level-5 reason code of a packet in lower-case words with its code: "not authorized (0x87)".
std::string ReasonCodeWords(uint8_t Code, TMQTTMessageType Packet);

// One short line for an end, e.g. "connection refused", "broker refused: not authorised (5)",
// at level 5 "broker refused: not authorized (0x87)", "broker disconnected: session taken over
// (0x8E)",
// "TLS: certificate is for another host: IP address mismatch". The one table of these texts,
// and one rule for every reason: the reason's own words, then ": " and Detail when Detail is
// not empty. Code is part of the reason's words where it has a meaning (a CONNACK's return code,
// an errno value).
std::string EndText(const TMQTTEnd& End, TMQTTProtocol Protocol);

// A broker address in URL form:
//
//   SCHEME://[USER@]HOST[:PORT][PATH][?NAME=VALUE[&NAME=VALUE]...]
//
// - SCHEME is mqtt (plain TCP, port 1883 by default), mqtts (TLS, port 8883 by default), ws (a
//   WebSocket over TCP, port 80 by default) or wss (a WebSocket over TLS, port 443 by default),
//   its letters in any case. TLS under wss is verified as under mqtts.
// - The authority runs from "://" to the first '/', '?' or the end; only it holds a user, up to
//   its last '@'. The user is percent-decoded: an '@' in it is written %40, and a raw one is
//   refused. A ':' in the user is a password, which never belongs in the address.
// - HOST is a name (letters, digits, '-', '.', '_'; at most 253 bytes), an IPv4 address or an
//   IPv6 address in brackets; PORT 1 to 65535.
// - For mqtt and mqtts the path is empty or "/"; any other is refused (a topic filter is given as
//   topic=). For ws and wss it runs from the first '/' after the authority to '?' or the end and
//   names the broker's WebSocket endpoint ("/mqtt" when there is none): it is sent as written,
//   its escapes kept, and holds only what an HTTP path holds (WebSocketPathProblem).
// - After '?' come NAME=VALUE pairs joined by '&'. Names are lower case and known:
//     cafile=PATH     the authorities to trust, in place of the system's store (mqtts, wss)
//     cert=PATH       a client certificate, with key=PATH its key: both or neither (mqtts, wss)
//     protocol=3.1    or 3.1.1, or 5
//     id=IDENTIFIER   the client identifier
//     topic=FILTER    a topic filter; repeatable, kept in order
//   Each name at most once, topic aside. Values are not empty and are percent-decoded; '#', '+',
//   '/', ':', '@' and '=' stand for themselves, '&', '%' and spaces are written as escapes (%26,
//   %25, %20). Paths are absolute ('~' means nothing here). A filter is one a broker accepts:
//   '#' only as the whole last level, '+' only as a whole level.
// - A space or a control character (below 0x20, 0x7F) is refused anywhere, raw or decoded
//   (decoded spaces aside).
struct TBrokerURL {
  bool TLS = false;
  TMQTTTransport Transport = TMQTTTransport::TCP;
  // The WebSocket endpoint's path, for ws and wss.
  std::string Path = "/mqtt";
  std::optional<std::string> UserName;
  std::string Host;
  int32_t Port = DefaultPort;
  // The parameters; empty or none when not given.
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::optional<TMQTTProtocol> Protocol;
  std::optional<std::string> ClientId;
  std::vector<std::string> Topics;
};

// The protocol a URL's protocol= or a program's --protocol names: "3.1", "3.1.1" or "5".
std::optional<TMQTTProtocol> ProtocolNamed(std::string_view Name);
// ParseBrokerURL's words for any other protocol= value.
inline constexpr std::string_view ProtocolRefusal = "protocol must be 3.1, 3.1.1 or 5";

// ParseBrokerURL's words for an address of no known scheme.
inline constexpr std::string_view SchemeRefusal =
    "the address must begin with mqtt://, mqtts://, ws:// or wss://";

// What is wrong with a WebSocket path, if anything. A path begins with '/' and holds letters,
// digits, "-._~!$&'()*+,;=:@/?" and percent escapes, kept as they are; a malformed escape and
// one that stands for a space or a control character are refused, so that nothing can split
// the upgrade request.
std::optional<std::string> WebSocketPathProblem(std::string_view Path);

// The URL, or what is wrong with it (e.g. "a password does not belong in the address").
std::variant<TBrokerURL, std::string> ParseBrokerURL(std::string_view Text);

// The part of Text that holds the user and the host: from after "://" to the first '/', '?' or
// the end, as ParseBrokerURL reads it; the whole of Text when it has no "://". A view into Text.
std::string_view BrokerURLAuthority(std::string_view Text);

// Sets the host, port, user name, TLS switch, transport and WebSocket path of Options from URL, and
// the CA file, client certificate and key, protocol and client identifier where URL gives them,
// leaving the rest. The topics are the program's to use.
void ApplyBrokerURL(TMQTTOptions& Options, const TBrokerURL& URL);

}  // namespace Tarvisk
