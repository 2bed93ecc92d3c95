#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTOptions.h"
#include "MQTTProperties.h"
#include "MQTTTypes.h"
#include "Object.h"

namespace Tarvisk {

// Internal (MQTTReadThread.h, MQTTSession.h, MQTTPacket.h).
class TMQTTReadThread;
class TMQTTSession;
struct TSessionLimits;
struct TCompletion;
struct TPublishFields;
struct TConnAckFields;
struct TAckFields;
class TMQTTPublicationQueue;
class TMQTTReceipts;
enum class TMQTTLevel : uint8_t;

// One received publication, as queued for the owner: the payload whole (at QoS 1 and 2 without
// the identifier, at level 5 without the properties), its QoS and whether the broker marked it as
// sent before (DUP). At level 5 its properties (Subscription Identifiers included; a Topic Alias
// is resolved into Topic and left out), null when it carried none, and always below level 5.
// With Options.AcknowledgeByProgram, at QoS 1 and 2, the receipt that TMQTTClient::Acknowledge
// takes it by (from 1 up, never reused); 0 otherwise.
class TMQTTMessage : public TObject {
 public:
  TMQTTMessage(std::string topic, std::string payload, bool retain, uint8_t qos = 0,
               bool dup = false, std::shared_ptr<const TMQTTProperties> properties = nullptr,
               uint64_t receipt = 0)
      : Topic(std::move(topic)),
        Payload(std::move(payload)),
        Retain(retain),
        QoS(qos),
        Dup(dup),
        Properties(std::move(properties)),
        Receipt(receipt) {}
  std::string Topic;
  std::string Payload;
  bool Retain;
  uint8_t QoS;
  bool Dup;
  std::shared_ptr<const TMQTTProperties> Properties;
  uint64_t Receipt;
};

// The owner's callback for a received publication, whole: QoS and DUP as NextMessage gives them.
// The callback may take the topic and payload out of Message.
using TMessageEvent = std::function<void(TObject* Sender, TMQTTMessage& Message)>;

// Why the last send operation refused (LastRefusal): NONE when it was taken.
enum class TMQTTRefusal : uint8_t {
  NONE,
  NOT_CONNECTED,     // not connected (at QoS 1 and 2 with Reconnect: nor trying)
  CONNECTION_ENDED,  // the connection ended as the packet was handed over
  BAD_TOPIC,         // a topic with a wildcard or empty; a filter no broker takes
  BAD_QOS,           // a QoS above 2
  TOO_LARGE,         // a packet beyond what MQTT can carry (a field over 65,535 bytes, 256 MiB)
  FULL,              // the window and the queue are full, or every request identifier is held
  WRONG_THREAD,      // called from a thread other than the main thread
  BAD_PROPERTIES,    // a reason code or properties the packet or the protocol level cannot carry
  // Level 5: what the broker's CONNACK said it cannot take.
  QOS_NOT_SUPPORTED,     // a QoS above its Maximum QoS
  RETAIN_NOT_SUPPORTED,  // a retained publication, with Retain Available 0
  TOO_LARGE_FOR_BROKER,  // a packet larger than its Maximum Packet Size
  // Options.StoreFolder: the store could not take the publication (LastRefusalDetail gives the
  // system's words, "No space left on device").
  STORE_FAILED,
};
// A few words for a refusal ("the window and the queue are full").
std::string RefusalText(TMQTTRefusal Refusal);

// The ReturnCode of a publication's completion that was not delivered.
constexpr int32_t NotDelivered = 1;
// Level 5: the ReturnCode of a QoS 2 publication the broker took (its PUBREC came) whose
// connection ended before PUBCOMP, when the next connection's broker kept no session: the
// protocol has both sides forget it, so it is neither resent nor known to have reached the
// subscribers.
constexpr int32_t DeliveryUnconfirmed = 2;
// A SUBACK's GrantedQoS when the broker refused the subscription (3.1.1).
constexpr int32_t SubscriptionRefused = 0x80;

// One acknowledgement, as queued for the owner: CONNACK, PINGRESP, SUBACK (GrantedQoS: 0 to 2, or
// SubscriptionRefused) or UNSUBACK; or the completion of a publication at QoS 1 (PUBACK) or 2
// (PUBCOMP), with its Token, the QoS it was taken at in GrantedQoS, and ReturnCode 0 when the
// broker acknowledged it, NotDelivered when it never will (a clean session's connection ended
// first; the broker may or may not have it), and at level 5 the broker's reason code (0x80 and
// up) when it refused it in PUBACK or PUBREC. A broker that takes a QoS 2 publication at QoS 1 only
// answers PUBACK: its completion is a PUBACK with GrantedQoS 1. An accepting CONNACK carries the
// broker's session-present flag (3.1.1; always false in 3.1, which has none). At level 5 a
// CONNACK carries its properties (the broker's limits, an Assigned Client Identifier, a Server
// Keep Alive, a Reason String, ...): none when it sent none, and always none below level 5. At
// level 5 the success of a re-authentication (Reauthenticate) is an acknowledgement too:
// MessageType AuthMessageType, ReturnCode 0, and the properties of the broker's AUTH.
class TMQTTMessageAck : public TObject {
 public:
  TMQTTMessageAck(TMQTTMessageType messageType, int32_t messageID, int32_t returnCode,
                  int32_t grantedQoS, uint64_t token = 0, bool sessionPresent = false,
                  std::shared_ptr<const TMQTTProperties> properties = nullptr,
                  uint8_t reasonCode = 0)
      : MessageType(messageType),
        MessageID(messageID),
        ReturnCode(returnCode),
        GrantedQoS(grantedQoS),
        Token(token),
        SessionPresent(sessionPresent),
        Properties(std::move(properties)),
        ReasonCode(reasonCode) {}
  TMQTTMessageType MessageType;
  int32_t MessageID;
  int32_t ReturnCode;
  int32_t GrantedQoS;
  uint64_t Token;
  bool SessionPresent;
  std::shared_ptr<const TMQTTProperties> Properties;
  // Level 5: the acknowledgement's reason code, whatever it means (ReasonCodeText words it): a
  // success below 0x80 (0x10 No matching subscribers: delivered, ReturnCode 0), a refusal from
  // 0x80 up (a completion's and an UNSUBACK's ReturnCode is then the code too). A completion
  // carries the code and properties of the acknowledgement that completed it (for QoS 2 PUBREC's
  // code when PUBCOMP's is 0). 0 below level 5.
  uint8_t ReasonCode;
};

// A publication at QoS 1 or 2 that a client's store (Options.StoreFolder) held when it opened:
// taken by an earlier client on the same folder and not complete. It goes out again on the
// first connection as a reconnect sends it, and its completion comes with Token as for any other.
// Mark is what the program gave with it (PublishMarked); Released: its PUBREC came, PUBREL is what
// goes out.
struct TMQTTRestored {
  uint64_t Token = 0;
  std::string Topic;
  std::string Payload;
  uint8_t QoS = 0;
  bool Retain = false;
  bool Released = false;
  std::string Mark;
};

// Where a client with Options.Reconnect stands: connected (an accepted CONNACK), trying (an
// attempt or the pause before the next one), or given up (an end not worth retrying, End says
// which). IDLE: before Connect, after a stop, and without Reconnect after an end.
enum class TMQTTLinkState : uint8_t { IDLE, TRYING, CONNECTED, GAVE_UP };

// A change of the connection, as queued for the owner. With Options.Reconnect on: LOST, an
// accepted connection ended, and the client tries again after RetryIn; ATTEMPT_FAILED, an attempt
// ended before the broker accepted, and the client tries again after RetryIn; RESTORED, a broker
// accepted a connection after a LOST or ATTEMPT_FAILED (its CONNACK is queued as usual), with
// the CONNACK's SessionPresent; GAVE_UP, an end not worth retrying, the client stops trying.
// With CleanSession off, reconnect or not: SESSION_LOST, a broker accepted a later connection
// of this client without the session it kept for it (3.1.1, session present 0): what it held
// for the client (queued messages, subscriptions, unfinished QoS 2) is gone, and the client
// renews its subscriptions and sends afresh what it holds. End says why (NONE for RESTORED and
// SESSION_LOST).
enum class TMQTTLinkChange : uint8_t { LOST, ATTEMPT_FAILED, RESTORED, GAVE_UP, SESSION_LOST };
class TMQTTLinkNotice : public TObject {
 public:
  TMQTTLinkNotice(TMQTTLinkChange change, TMQTTEnd end, std::chrono::milliseconds retryIn,
                  bool sessionPresent = false)
      : Change(change), End(std::move(end)), RetryIn(retryIn), SessionPresent(sessionPresent) {}
  TMQTTLinkChange Change;
  TMQTTEnd End;
  std::chrono::milliseconds RetryIn;
  bool SessionPresent;
};
// A few words for a change or a state ("connection lost", "trying"), for a log line.
std::string LinkChangeText(TMQTTLinkChange Change);
std::string LinkStateText(TMQTTLinkState State);

// An MQTT 3.1, 3.1.1 and 5 client for one broker.
//
// Every public operation runs on the program's main thread (the one that ran static
// initialisation), which must also serve the main-thread call queue (MainThread.h): the receive
// thread hands its end to it there. A call from another thread (a worker thread, two threads
// publishing at once, a callback on the receive thread) breaks the contract: a debug build stops
// the program there (assert), a release build refuses the call with WRONG_THREAD (LastRefusal;
// Connect ends with the end reason WRONG_THREAD) and changes nothing. Connect starts a receive
// thread that connects and sends CONNECT by itself; the outcome arrives later as a CONNACK in the
// acknowledgement queue, or as the end of the thread (ReaderRunning turns false, and End says why).
// Received publications and acknowledgements wait in two queues until NextMessage and NextAck hand
// them over; the taker owns them. Queuing into an empty queue calls MainThread::Notify, so that a
// waiting ServeUntil or event loop wakes. Failures are results: send operations return false (or,
// for Subscribe and Unsubscribe, the identifier used), nothing throws for a network failure.
//
// Owner callbacks: when one of OnConnAck ... OnUnSubAck is set at Connect, notifications of its
// kind go to it, on the receive thread, instead of the queue, and wake nobody; Connect hands the
// thread copies, so setting them later counts from the next Connect. A callback must not call
// the client; it may hand a call to the main thread with MainThread::Synchronize, even one that
// aborts, disconnects or destroys the client. AbortConnection, Disconnect and the destructor
// return after a running callback has returned, except the one that waits for the call they run
// in; that one resumes afterwards with its own copies, and its Sender may be gone. Level 5's
// Options.Authenticator is such a callback too, whatever else is set.
//
// Callbacks and the wake hook run with no lock of the library held. The README's library
// section has a table of every call: its thread, what it waits for and for how long at most.
class TMQTTClient : public TObject {
 public:
  // Open no connection. An empty client identifier gets the default, "dMQTTClient" and a number
  // from 1 to 1000.
  TMQTTClient(std::string Host, int32_t Port);
  explicit TMQTTClient(TMQTTOptions Given);
  // Stops the receive thread (the one running, or the one stopped last), which wakes from any
  // wait at once, and waits, serving main-thread calls, until it has closed its connection and
  // ended: milliseconds, plus a running callback. Sends nothing. Objects still queued are freed,
  // and the password in Options is overwritten. Once it returns, the connection is closed and
  // nothing of the client (callback, end notice, wake) starts any more. Exceptions, each left to
  // end alone and silently: inside a call that one of its callbacks waits for, it cannot wait; a
  // thread inside name resolution (which cannot be interrupted; a broker given by its address
  // needs none) has no connection and never opens one; a thread on its way into the wake hook
  // or inside it (the hook may wait for a lock the caller holds) has its connection ended here,
  // and makes that one wake, which may begin after the return, before it ends.
  ~TMQTTClient() override;

  // Set before Connect; Connect hands the thread a copy. The broker allows one connection per
  // identifier: a second program with the same one makes the broker close the first connection.
  // The answer to the client's own PINGREQ (PingWhenIdle) is not queued.
  TMQTTOptions Options;
  // The fields of Options by their older names, for programs written before Options.
  std::string& ClientId = Options.ClientId;
  std::string& BrokerHost = Options.Host;
  int32_t& BrokerPort = Options.Port;
  uint16_t& KeepAlive = Options.KeepAlive;
  bool& PingWhenIdle = Options.PingWhenIdle;

  TConnAckEvent OnConnAck;
  TPublishEvent OnPublish;
  // Takes publications instead of OnPublish when set: each one whole, with its QoS and DUP.
  TMessageEvent OnMessage;
  TPingRespEvent OnPingResp;
  TSubAckEvent OnSubAck;
  TUnSubAckEvent OnUnSubAck;

  // Starts the receive thread unless one was started already (see ReaderRunning). A client whose
  // connection ended by itself connects again with its session: with CleanSession off, what was
  // unacknowledged goes out again once the broker accepts (README, "Sessions").
  //
  // With Options.Reconnect, the client does that by itself after every end worth retrying
  // (WorthRetrying), after a pause that the next receive thread waits out before it connects
  // (never the main thread); a stop or the destructor ends the pause at once. Each reconnect takes
  // Options as they are then, except CleanSession, fixed at Connect; the password stays in
  // Options, its one copy kept for reconnects, and is overwritten by the destructor. With
  // CleanSession on as well, the subscriptions are renewed on every connection and what was not
  // acknowledged goes out again as new publications (a duplicate is possible). Each change is
  // queued as a TMQTTLinkNotice (NextLinkNotice).
  void Connect();
  // Stops the receive thread without sending anything; nothing of it reaches this client or the
  // program afterwards. The thread wakes at once and closes its connection within milliseconds;
  // this waits only for a running callback (serving main-thread calls meanwhile), not for the
  // thread. With CleanSession on, every publication not complete is queued as NotDelivered. The
  // client stays stopped: a new connection needs a new client.
  void AbortConnection();
  // True from an accepted CONNACK until the connection is stopped or lost.
  bool Connected() const { return FIsConnected; }
  // Level 5: the properties of the last CONNACK that accepted a connection (empty before one,
  // and below level 5), as its acknowledgement carries them; for a program whose OnConnAck takes
  // the CONNACK. Main thread.
  TMQTTProperties ConnAckProperties() const;
  // Level 5: the identifier the broker assigned to a client that connected with an empty
  // ClientId; the later connections of this client use it while ClientId stays empty. Empty
  // when none was assigned. Main thread.
  std::string AssignedClientId() const;
  // Main thread.
  TMQTTLinkState LinkState() const;
  // With Reconnect, while trying: the pause before the next attempt ends now and the pauses start
  // again from ReconnectFirstDelay (the program knows the network is back). True when the client
  // was trying (an attempt under way goes on); false when connected, stopped or given up.
  bool ReconnectNow();

  // Send operations hand each packet to the connection's writer, which writes the packets in the
  // order taken, many per system call when they come faster than the network takes them (a
  // packet that finds nothing ahead of it goes to the socket at once, unless it is a publication
  // at QoS 1 or 2 that follows others awaiting their acknowledgement). True means taken: the
  // packet goes out after every packet taken before it unless the connection ends first, as its
  // end (End) then says; at QoS 0 nothing more is known of it, as of any QoS 0 publication once
  // written. False: not connected, or the connection is known to have ended (nothing is taken).
  // A send waits only while the packets waiting fill the writer's buffer (256 KiB): as long as
  // bytes move, the time the network takes for that much, and no longer than the write wait limit
  // (a second; TMQTTReadThread::WriteWaitLimitMs) without a byte moving. Such a stall ends the
  // connection at once ("a write stalled"), whether or not a call waits. Nothing is written after
  // a DISCONNECT.
  // Publish also refuses, writing nothing, a topic that is empty or holds '+' or '#'.
  // LastRefusal says why a send operation refused.
  bool SendPacket(const TBytes& Packet);
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  bool Publish(const std::string& topic, const std::string& payload);
  // Publishes at QoS 0, 1 or 2; the publication's token (from 1 up, never reused), or 0 when
  // refused: not connected (at QoS 1 and 2 with Reconnect: neither connected nor trying), a topic
  // as above, QoS above 2, or at QoS 1 and 2 the window and the queue both full
  // (Options.InFlightWindow, QueueLimit, QueueBytesLimit). At QoS 0 it is written as above and
  // nothing more follows. At QoS 1 and 2 it is the session's from here on: written at once while
  // the window has room, else when it has; its completion comes later in the acknowledgement queue
  // with the token (PUBACK or PUBCOMP, ReturnCode 0 or NotDelivered). Publications at QoS 1 and 2
  // go out in the order of these calls, resends included. Waits as a send does, for each packet
  // that it hands to the writer, including earlier ones of the window that the receive thread is
  // handing over at that moment.
  uint64_t Publish(const std::string& topic, const std::string& payload, bool retain, uint8_t QoS);
  // Level 5: the same with the publication's properties (Payload Format Indicator, Message Expiry
  // Interval, Content Type, Response Topic, Correlation Data, user properties), which a kept
  // publication keeps through reconnects and resends. Refused with BAD_PROPERTIES for properties
  // a client's PUBLISH cannot carry (a Subscription Identifier, a Topic Alias) and for any below
  // level 5. At level 5 every Publish also refuses, writing nothing, what the broker's CONNACK
  // said it cannot take: a QoS above its Maximum QoS, a retained publication when it has none, a
  // packet above its Maximum Packet Size (QOS_NOT_SUPPORTED, RETAIN_NOT_SUPPORTED,
  // TOO_LARGE_FOR_BROKER), so that the broker does not end the connection over it. A publication
  // at QoS 1 or 2 taken before a CONNACK whose limits rule it out (while reconnecting) completes
  // then as not delivered, ReturnCode the broker's code for it (0x9B, 0x9A or 0x95).
  uint64_t Publish(const std::string& topic, const std::string& payload, bool retain, uint8_t QoS,
                   const TMQTTProperties& Properties);
  // The same at QoS 1 or 2 with a mark: opaque bytes that go into the store with the publication
  // (Options.StoreFolder), for a program that resumes after a restart (an input position, say):
  // Restored gives each one's, LastMark the last one taken. Without a store the mark is dropped.
  // With a store a publication at QoS 1 and 2 is in it before this returns, as
  // Options.StoreDurability says; a store that cannot take it refuses it with STORE_FAILED.
  uint64_t PublishMarked(const std::string& topic, const std::string& payload, bool retain,
                         uint8_t QoS, std::string_view Mark,
                         const TMQTTProperties* Properties = nullptr);
  // Publications at QoS 1 and 2 not yet complete: in the window and in the queue.
  size_t Unacknowledged() const;
  // With a store, once Connect opened it: the publications it held (TMQTTRestored), by token.
  // Main thread.
  const std::vector<TMQTTRestored>& Restored() const { return FRestored; }
  // With a store: the mark of the last publication it took with one (this client's or an earlier
  // one's), kept after that publication completed; empty when none had one. Main thread.
  std::string LastMark() const;
  // The system's words for the last STORE_FAILED refusal; empty after any other. Main thread.
  std::string LastRefusalDetail() const {
    return FLastRefusal == TMQTTRefusal::STORE_FAILED ? FRefusalDetail : std::string();
  }
  // Why the last send operation (SendPacket, Publish, Subscribe, Unsubscribe, SendPing,
  // Disconnect, Reauthenticate) or Connect refused, NONE when it was taken. Any thread.
  TMQTTRefusal LastRefusal() const { return FLastRefusal; }
  // The identifier the packet carries (taken whether or not it was written); the outcome comes
  // as a SUBACK or UNSUBACK with that identifier, which no publication takes until then. 0 when
  // refused, nothing written: a filter no broker takes (empty, '#' not alone as the last level,
  // '+' not alone in its level), or 535 requests unanswered. Subscribe asks for QoS (0 to 2); the
  // SUBACK says what the broker granted. A subscription written is renewed on a later connection
  // when CleanSession is off and the broker kept no session.
  int32_t Subscribe(const std::string& TopicFilter, uint8_t QoS = 0);
  // Level 5: with the subscription's options beside its QoS (No Local, Retain As Published,
  // Retain Handling) and SUBSCRIBE's properties (a Subscription Identifier, which the broker
  // then gives every publication the subscription matched, and user properties); a renewal
  // repeats them. Below level 5 anything but the filter and the QoS is refused with
  // BAD_PROPERTIES, as are properties SUBSCRIBE cannot carry and No Local on a shared
  // subscription ($share/...).
  int32_t Subscribe(const TMQTTSubscription& Subscription, const TMQTTProperties& Properties = {});
  int32_t Unsubscribe(const std::string& TopicFilter);
  bool SendPing();
  // Sends DISCONNECT, so that the broker drops the will, after every packet taken before it, and
  // waits until all of them are written (as long as bytes move; a stall of the write wait limit
  // ends the connection); then stops as AbortConnection does: no packet follows it on the wire.
  // False when DISCONNECT was not written: not connected (nothing changed), or the connection
  // ended first.
  bool Disconnect();
  // Level 5: the same with a reason code (e.g. DISCONNECT_WITH_WILL_MESSAGE: the broker publishes
  // the will all the same) and properties: Session Expiry Interval (how long the broker keeps the
  // session from now; never raised from a CONNECT's 0), Reason String, user properties. Refused
  // (BAD_PROPERTIES, nothing written) for a code or property a client's DISCONNECT cannot carry
  // (a Server Reference is the broker's), an expiry raised from 0, and below level 5 anything but
  // SUCCESS without properties.
  bool Disconnect(TMQTTReasonCode Reason, const TMQTTProperties& Properties = {});
  // Level 5: begins a re-authentication, sending AUTH Re-authenticate with the Authentication
  // Method of the connection's CONNECT and Data, and waits as a send does. The broker's challenges
  // go to the connection's Options.Authenticator (Reauthentication true), whose answers go back
  // by themselves; its success comes as an acknowledgement of type AuthMessageType (NextAck), its
  // refusal as its DISCONNECT (BROKER_DISCONNECTED), a declined challenge ends the connection with
  // AUTH_DECLINED. Refused, nothing written: not connected (NOT_CONNECTED), below level 5, with no
  // Authentication Method in CONNECT or Data longer than 65,535 bytes (BAD_PROPERTIES).
  bool Reauthenticate(const TBytes& Data);

  // With Options.AcknowledgeByProgram: the program is done with Message, a publication at QoS 1
  // or 2 it took from NextMessage or OnMessage (a copy with its Receipt will do), and its answer
  // (PUBACK, or PUBREC) may go. Answers go in the order the publications came: one acknowledged
  // before those ahead of it is remembered and goes once every one before it was acknowledged.
  // Written from this thread, as a send is (never waiting for the network under a lock of the
  // library's; a wait as a send's), or, from the receive thread, when it is its turn.
  //
  // True when taken. False, nothing written: QoS 0, which takes no answer; a publication taken
  // without the option; one acknowledged before; and one whose connection has ended since: the
  // broker sends it again on the next connection, with DUP, and the program gets it again (a
  // kept session), so a program that acts on a message before acknowledging it acts at most once
  // more for each such one. An acknowledgement that was taken but had not gone when its
  // connection ended is lost with it in the same way, except at QoS 2: the broker's resend of a
  // QoS 2 publication the program acknowledged is not handed over again, but answered at once.
  //
  // The window: at most Options.ReceiveWindow publications at QoS 1 and 2 await their answer at
  // once (queued, or taken and not acknowledged, or acknowledged behind one that is not). With
  // the window full the receive thread stops reading the connection until an acknowledgement
  // makes room; the broker's packets wait in the socket (TCP makes the broker wait in turn), its
  // acknowledgements and PINGRESPs among them. Meanwhile the client counts the broker as heard
  // from: no end for an answer it cannot read (BROKER_SILENT, ACK_OVERDUE), while the PINGREQs
  // of PingWhenIdle go on, so that the broker keeps the connection for a program that takes its
  // time; the broker's own limits stay the broker's. At level 5 CONNECT announces the window as its
  // Receive Maximum (unless Options.ConnectProperties give one), so that a broker keeping to it
  // never fills it; one that sends more (mosquitto 2.0 after a kept session's reconnect) meets the
  // window, not the end of the connection. A resend of a
  // publication still awaiting the program on the same connection is handed over once: the
  // broker cannot reuse its identifier before the answer, so the packet is the same message, and
  // its answer goes with the first one's.
  bool Acknowledge(const TMQTTMessage& Message);

  // The oldest queued object, or none when the queue is empty; never waits.
  std::unique_ptr<TMQTTMessage> NextMessage();
  std::unique_ptr<TMQTTMessageAck> NextAck();
  std::unique_ptr<TMQTTLinkNotice> NextLinkNotice();

  // ---- Internal: the library's own steps, public for its tests; a program needs none ----
  // The packet-building steps that use the identifier sequence. An identifier is never 0 on the
  // wire, and never one that a publication in flight or an unanswered request holds; these take
  // one without holding it (Subscribe and Unsubscribe hold theirs).
  TBytes NextMessageIdBytes();
  TBytes PublishVariableHeader(const std::string& topic) const;
  TBytes SubscribeVariableHeader();
  TBytes UnsubscribeVariableHeader();
  // The identifier counter's next value.
  int32_t MessageId() const;
  // The attached receive thread, or none (MQTTReadThread.h, not installed).
  TMQTTReadThread* ReadThread() const { return FReadThread.get(); }
  // ---- End of the internal steps ----

  // True from Connect until the thread's end has been served on the main thread, so false again
  // after a connection that ended by itself (Connect may follow); with Reconnect, true while
  // trying and false once given up. Stays true after AbortConnection and Disconnect, which stop
  // the client for good.
  bool ReaderRunning() const { return FReaderRunning; }
  bool IsConnected() const { return FIsConnected; }
  // Why the connection ended or never started: NONE while the receive thread runs (and before
  // Connect), STOPPED after AbortConnection, Disconnect or the destructor. With Reconnect, while
  // trying: the last end; after giving up: the end not worth retrying. Main thread; the
  // thread's own reason is here once ReaderRunning is false. EndText(End(), Options.Protocol)
  // words it.
  TMQTTEnd End() const { return FEnd; }

 private:
  // The road from one receive thread into this client (MQTT.cpp).
  class TAttachment;

  // Where a notification went: to the owner's callback (which runs next), or into a queue, which
  // wakes the main thread when it was empty.
  // HANDLED: nothing for the owner (a resent QoS 2 publication, a PUBREL).
  // TO_OWNER_AND_WAKE: both, the wake first.
  enum TDelivery { TO_OWNER, TO_OWNER_AND_WAKE, QUEUED, QUEUED_INTO_EMPTY, HANDLED };
  // The main thread check: false (and WRONG_THREAD) on another thread.
  bool OnMainThread();
  // Notes why a send operation refused; returns false.
  bool Refuse(TMQTTRefusal Why);
  // Publish at any QoS, and at QoS 0, with properties (null for none): a program that gives none
  // meets no check of level 5's.
  uint64_t PublishWith(const std::string& topic, const std::string& payload, bool retain,
                       uint8_t QoS, const TMQTTProperties* Properties, std::string_view Mark = {});
  // Connect, with Options.StoreFolder: opens the store and takes up what it holds; why not, or
  // nothing.
  std::optional<std::string> OpenStore();
  bool PublishAtMostOnce(const std::string& topic, const std::string& payload, bool retain,
                         const TMQTTProperties* Properties);
  static bool PropertiesFit(const TMQTTProperties& Properties, TMQTTLevel Level);
  // NONE, or the limit of the broker's that a publication breaks.
  TMQTTRefusal BrokerLimit(size_t PacketSize, uint8_t QoS, bool Retain) const;

  // Receive thread, while the thread is attached: the client's part of each notification.
  // Accept marks the connection accepted in the session, and returns what that settled.
  TDelivery HandleConnAck(const TConnAckFields& Fields, bool HasPresentFlag,
                          const std::function<std::vector<TCompletion>()>& Accept, bool ToOwner);
  // Receipts: the ledger of the program's acknowledgements, with AcknowledgeByProgram; null
  // without it.
  TDelivery HandlePublish(TPublishFields& Fields, bool ToOwner, TMQTTReceipts* Receipts,
                          uint64_t Generation);
  TDelivery HandlePingResp(bool ToOwner);
  TDelivery HandleSubAck(const TAckFields& Fields, bool ToOwner);
  TDelivery HandleUnsubAck(const TAckFields& Fields, bool ToOwner);
  // PUBACK, PUBREC, PUBREL or PUBCOMP at the connection's Level; Reply is what goes back,
  // Completed true when a publication completed (room in the window).
  TDelivery HandlePublishAck(const TAckFields& Fields, TMQTTLevel Level, TBytes& Reply,
                             bool& Completed);
  void ReaderTerminated(TObject* Sender);
  // Main thread: starts the receive thread of a new connection, after Delay.
  void StartThread(uint64_t Generation, std::chrono::milliseconds Delay);
  // Main thread, after an end worth retrying: the pause before the next attempt, and one more
  // attempt counted.
  std::chrono::milliseconds NextDelay();
  void QueueNotice(TMQTTLinkChange Change, TMQTTEnd End, std::chrono::milliseconds RetryIn);
  // Main thread, once a connection is over: its generation ends, and with a clean session what
  // was not complete is queued as NotDelivered.
  void EndConnection(bool Clean);
  // Writes what the session has due on the attached connection.
  void Drain();
  TSessionLimits Limits() const;
  // What a stop leaves in a kept session, in words; empty when nothing.
  std::string LeftInSession() const;

  // Detaches the attached thread and asks it to stop, without waiting; returns the attachment
  // so that the caller can wait for a running owner callback.
  std::shared_ptr<TAttachment> LetGoOfThread();
  // Subscribe and Unsubscribe: Send writes the packet with the identifier's two bytes.
  int32_t Request(const std::string& TopicFilter, const std::function<bool(uint16_t)>& Send);
  // The protocol the packets are built for: the one of the connections since Connect.
  TMQTTProtocol SessionProtocol() const { return FProtocol.value_or(Options.Protocol); }
  TDelivery QueueAck(TMQTTMessageType MessageType, int32_t MessageID, int32_t ReturnCode,
                     int32_t GrantedQoS, uint64_t Token = 0, bool SessionPresent = false,
                     std::shared_ptr<const TMQTTProperties> Properties = nullptr,
                     uint8_t ReasonCode = 0);
  // Main thread: queues the completion of a publication that a connection's end decided.
  void QueueCompletion(const TCompletion& Done);
  static std::unique_ptr<TMQTTMessageAck> CompletionAck(const TCompletion& Done);

  // Outlive every connection, and are shared with each receive thread's events.
  std::shared_ptr<TMQTTSession> FSession;
  std::shared_ptr<TMQTTReceipts> FReceipts;
  // The client identifier is the default the constructor gave, which no later process repeats.
  bool FDefaultClientId = false;
  bool FStoreOpened = false;
  std::vector<TMQTTRestored> FRestored;
  std::string FRefusalDetail;
  // The session's generation of the attached connection, and the clean-session setting it was
  // made with.
  uint64_t FGeneration = 0;
  bool FCleanSession = true;
  // The protocol of the connections since Connect (a reconnect speaks it too), once one was made:
  // the packets the session keeps are of its level.
  std::optional<TMQTTProtocol> FProtocol;
  // Shared with the thread's run: the object outlives whatever either does with it.
  std::shared_ptr<TMQTTReadThread> FReadThread;
  std::shared_ptr<TAttachment> FAttachment;
  // The thread let go of last, and its attachment: the destructor waits for its end.
  struct TStopped {
    std::shared_ptr<TMQTTReadThread> Thread;
    std::shared_ptr<TAttachment> Attachment;
  } FStopped;
  bool FReaderRunning = false;
  TMQTTEnd FEnd;
  // Reconnect as at Connect; the attempts since a connection last held; given up.
  bool FReconnect = false;
  unsigned FAttempts = 0;
  bool FGaveUp = false;
  // When the attached connection was accepted. Written by the receive thread while attached, read
  // by the main thread once that thread has ended.
  std::optional<std::chrono::steady_clock::time_point> FAcceptedAt;
  // A connection is being restored: its accepted CONNACK queues RESTORED.
  bool FRestoring = false;
  // A connection of this client with a kept session was accepted before, so the broker has a
  // session of it to keep. Receive thread, while attached.
  bool FSessionKept = false;
  // Set by the receive thread, read and cleared by the owner's thread.
  std::atomic<bool> FIsConnected{false};
  std::atomic<TMQTTRefusal> FLastRefusal{TMQTTRefusal::NONE};
  // The last accepting CONNACK's Maximum QoS, Retain Available and Maximum Packet Size (0: none):
  // set by the receive thread before Connected turns true, read by Publish.
  std::atomic<uint8_t> FBrokerMaximumQoS{2};
  std::atomic<bool> FBrokerRetains{true};
  std::atomic<uint32_t> FBrokerMaximumPacket{0};

  mutable std::mutex QueueLock;
  // Under QueueLock: the last accepting CONNACK's properties, and the identifier a broker
  // assigned.
  std::shared_ptr<const TMQTTProperties> FConnAckProperties;
  std::string FAssignedClientId;
  // Packed while they wait (MQTTPublicationQueue.h); NextMessage builds what the owner takes.
  const std::unique_ptr<TMQTTPublicationQueue> MessageQueue;
  std::deque<std::unique_ptr<TMQTTMessageAck>> AckQueue;
  std::deque<std::unique_ptr<TMQTTLinkNotice>> NoticeQueue;
};

}  // namespace Tarvisk
