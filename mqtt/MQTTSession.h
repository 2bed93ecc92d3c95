#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MQTTCodec.h"
#include "MQTTOptions.h"
#include "MQTTStore.h"
#include "MQTTTypes.h"

namespace Tarvisk {

// How many publications at QoS 1 and 2 may be in flight and waiting (TMQTTOptions).
struct TSessionLimits {
  // Of the 65,535 identifiers, what is not in the window's reach is kept for SUBSCRIBE and
  // UNSUBSCRIBE awaiting their answer.
  static constexpr size_t MaxWindow = 65'000;
  static constexpr size_t MaxRequests = 65'535 - MaxWindow;

  size_t Window = DefaultInFlightWindow;
  size_t QueueCount = DefaultQueueLimit;
  size_t QueueBytes = DefaultQueueBytesLimit;
};

// The end of one publication at QoS 1 or 2: its PUBACK or PUBCOMP came, or it never will.
struct TCompletion {
  uint64_t Token = 0;
  uint16_t MessageID = 0;
  uint8_t QoS = 0;
  bool Delivered = false;
  // Level 5: PUBREC came, and then a connection whose broker kept no session: the broker took
  // it, and nobody can say whether it released it to its subscribers.
  bool Unconfirmed = false;
  // Level 5: the reason code of the acknowledgement that completed it (0x80 and up from PUBACK or
  // PUBREC: refused, not delivered; for QoS 2, PUBCOMP's, or PUBREC's when PUBCOMP's is 0), and
  // that acknowledgement's properties.
  uint8_t Reason = 0;
  std::shared_ptr<const TMQTTProperties> Properties{};
};

// What a client promised and was promised, kept across its connections: the identifier sequence,
// the publications at QoS 1 and 2 (in flight, then waiting for room), the incoming QoS 2
// identifiers awaiting PUBREL, and the subscriptions to renew for a broker that kept none.
//
// Shared by the client and each receive thread it starts, and safe to call from both: every call
// takes the session's lock for a moment and never waits for I/O, except Drain, which writes, and,
// with a store, a change's record, written under the lock (one write, or a compaction's rewrite
// and flushes; MQTTStore.h). A
// connection is a generation: the client opens one with BeginConnection, the receive thread of
// that connection marks it accepted, and from then on Drain writes for it. An older
// generation's Drain writes nothing, so a stopped connection cannot take packets meant for the
// next. Pure bookkeeping apart from Drain's writer: no socket, thread or clock.
class TMQTTSession {
 public:
  // ---- Identifiers ----
  // The next identifier's two bytes. The counter runs over 32 bits; the identifier is its low 16,
  // never 0 and never one a publication in flight or a request holds.
  TBytes NextMessageIdBytes();
  // SUBSCRIBE and UNSUBSCRIBE: an identifier held until its SUBACK or UNSUBACK (Answered) or the
  // connection's end, so that no publication takes it meanwhile; 0 when MaxRequests are held.
  uint16_t TakeRequestId();
  void Answered(uint16_t MessageID);
  // The counter's next value.
  int32_t MessageId() const;

  // ---- Publications at QoS 1 and 2 (main thread) ----
  // Keeps a PUBLISH packet built with identifier 0; the identifier is set when it enters the
  // window. Its token (from 1 up), or 0 when the window and the queue are both full (room a
  // completion left in the window counts, whether or not a drain has filled it yet), or when the
  // store could not take it (its words in StoreProblem, the session unchanged). Mark goes into
  // the store with it.
  uint64_t Add(TBytes Packet, uint8_t QoS, const TSessionLimits& Limits, std::string_view Mark = {},
               std::string* StoreProblem = nullptr);
  // Publications not yet complete: in flight and waiting.
  size_t Unacknowledged() const;
  // Any thread: Generation is current and a publication written on it awaits its acknowledgement.
  bool AwaitingAcknowledgement(uint64_t Generation) const;
  // A token for a publication the session does not keep (QoS 0).
  uint64_t NewToken();

  // ---- The store ----
  // Main thread, before the first connection: takes up what Store held (the publications with
  // their tokens, identifiers and PUBRECs, the incoming QoS 2 identifiers) as a reconnect finds
  // them, written publications to go out again with DUP, and from here on writes every change
  // there before it counts. The publications restored, by token. Without a store (the default)
  // the session is kept in memory only.
  std::vector<TMQTTStore::TPublication> AttachStore(std::unique_ptr<TMQTTStore> Store);
  // Any thread: flushes to the disk whatever the store was given; true without a store.
  bool FlushStore(std::string& Problem);
  // The last mark the store took with a publication, restored ones included.
  std::string LastMark() const;
  // Receive thread: the identifier a broker assigned, kept for the store's next client.
  void Assigned(const std::string& ClientId);
  // A publication Add took that the store could not flush: forgotten, no completion.
  void Withdraw(uint64_t Token);
  // Main thread, when the client goes: the store is let go (its lock with it, once a flush under
  // way has ended); the session goes on in memory only.
  void DetachStore();

  // ---- Connections ----
  // Main thread, at Connect: a new generation. With Clean, whatever an earlier kept session
  // left is reported in Lost and forgotten.
  uint64_t BeginConnection(bool Clean, std::vector<TCompletion>& Lost);
  // How a broker accepted a connection.
  struct TAcceptance {
    bool Clean = true;
    bool SessionPresent = false;
    // 3.1.1 and 5: the CONNACK carries a session-present flag.
    bool HasPresentFlag = true;
    TMQTTLevel Level = TMQTTLevel::MQTT311;
    // Level 5: the broker's Receive Maximum, how many publications at QoS 1 and 2 may be written
    // on this connection and not yet acknowledged; and its limits of what it takes (Maximum
    // Packet Size 0: none).
    size_t ReceiveMaximum = 65'535;
    uint8_t MaximumQoS = 2;
    bool RetainAvailable = true;
    uint32_t MaximumPacketSize = 0;
  };
  // Receive thread, on the accepted CONNACK of Generation. What the broker kept decides what
  // goes out again. With SessionPresent every publication in flight is written again with DUP,
  // or its PUBREL. Without it (HasPresentFlag) the incoming QoS 2 identifiers are forgotten and
  // the publications start afresh as new ones, except those whose PUBREC came: at 3.1.1 their
  // PUBREL goes out again; at level 5, whose broker must forget such state as the client must,
  // they complete in Settled as taken by the broker, their release unconfirmed. In 3.1, which has
  // no such flag, the identifiers are kept and the publications resent with DUP, since a broker
  // that kept the session knows them. Unless Clean, the SUBSCRIBE packets that renew the
  // subscriptions come back, except when the flag says the broker kept them. A later CONNACK of
  // the same connection changes nothing. The SUBSCRIBE packets are of the connection's Level.
  // A publication that is to go out as new on this connection (taken while the client was not
  // connected, or resent afresh) and that the broker's limits rule out completes in Settled as
  // not delivered, with the broker's reason for it (0x9B QoS not supported, 0x9A Retain not
  // supported, 0x95 Packet too large): the broker would end the connection over it.
  std::vector<TBytes> Accepted(uint64_t Generation, const TAcceptance& How,
                               std::vector<TCompletion>& Settled);
  // Main thread, when a connection ended or was stopped: no Drain of it writes again. With Clean,
  // every publication not complete is reported in Lost and the session is emptied. Without it, a
  // publication whose PUBREL went to a broker that said it kept no session, unanswered, is
  // reported in Lost as delivered: its PUBREC came, and such a broker may close the connection
  // over a PUBREL it does not know rather than answer it.
  void EndConnection(bool Clean, std::vector<TCompletion>& Lost);

  // ---- Acknowledgements (receive thread) ----
  // PUBACK, PUBREC or PUBCOMP from the broker. Reply is the PUBREL a PUBREC calls for, even for
  // an identifier the session does not hold; Done the publication completed, with the QoS the
  // broker took it at: a PUBACK answering a QoS 2 PUBLISH completes it at QoS 1. An identifier
  // the session does not hold changes nothing.
  struct TAckOutcome {
    TBytes Reply;
    std::optional<TCompletion> Done;
  };
  // At level 5 a PUBACK or PUBREC with a reason code of 0x80 and up (Reason) is the broker's
  // refusal: the publication completes as not delivered, with that code, and no PUBREL follows;
  // a lower code is a success, kept with the completion. A PUBREC of an identifier the session
  // does not hold is answered at level 5 by PUBREL 0x92, Packet Identifier not found.
  TAckOutcome Acknowledged(TMQTTMessageType MessageType, uint16_t MessageID, uint8_t Reason = 0,
                           std::shared_ptr<const TMQTTProperties> Properties = nullptr);
  // An incoming PUBLISH at QoS 2: true when it is new (its identifier is kept until PUBREL),
  // false for a resend (DUP) of one already handed over. Without DUP it is a new message even
  // under an identifier still held: a broker that lost its session reuses identifiers.
  bool ReceivedQoS2(uint16_t MessageID, bool Dup);
  // The identifier of an incoming QoS 2 publication is held, awaiting PUBREL.
  bool AwaitsRelease(uint16_t MessageID) const;
  // PUBREL from the broker: the identifier is free again. False when it held none.
  bool Released(uint16_t MessageID);

  // ---- Subscriptions (main thread) ----
  // With its options and properties (level 5), renewed as they were made.
  void Subscribed(const TMQTTSubscription& Subscription, const TMQTTProperties& Properties);
  void Unsubscribed(const std::string& TopicFilter);

  // ---- Writing ----
  // Writes one packet; Gather is true when publications written on this connection still await
  // their answer, so the packet may wait a moment to go out together with the ones after it
  // (an answer is on its way anyway). True when the packet was taken.
  using TDrainWrite = std::function<bool(const TBytes& Packet, bool Gather)>;
  // Any thread: writes, in order, every packet of Generation that is due (publications in flight
  // not yet written on this connection, their PUBRELs, then waiting publications as the window
  // has room) with Write, one at a time, until none is due or a write fails (the packet is then
  // due again). Drains of one session take turns, so the wire keeps the publications' order;
  // one waits for another's writes, each bounded by the writer's own limit.
  void Drain(uint64_t Generation, const TDrainWrite& Write);

 private:
  // One publication at QoS 1 or 2.
  struct TOutgoing {
    uint64_t Token = 0;
    uint8_t QoS = 0;
    uint16_t MessageID = 0;
    // PUBREC came (QoS 2): PUBREL is what goes out again, and PUBCOMP is awaited.
    bool Released = false;
    // Written on some connection: a resend carries DUP.
    bool EverSent = false;
    // Its PUBREL goes to a broker that said it kept no session: one that closes the connection
    // over a PUBREL it does not know (aedes) would otherwise be sent it again for ever.
    bool ReleasedUnknown = false;
    // Level 5: PUBREC's reason code (below 0x80), for the completion.
    uint8_t ReceivedReason = 0;
    TBytes Packet;
  };

  // Under FLock: the next identifier no publication in flight and no request holds.
  uint16_t TakeIdentifier();
  uint16_t TakeRequestIdLocked();
  void ReleaseRequests();
  void FreeIdentifier(uint16_t MessageID);
  // Under FLock, each with a fresh identifier, not yet written: Out enters the window, and the
  // oldest waiting publication does.
  void EnterWindow(TOutgoing Out);
  void AdmitWaiting();
  // The next packet due on the current connection, counted as written; empty when none is.
  struct TDue {
    uint16_t MessageID = 0;
    TBytes Packet;
    bool Gather = false;
  };
  TDue TakeDue();
  // Under FLock: the store's record that the publication left the session.
  void Forget(const TOutgoing& Out);
  // Under FLock: the publication completed; it leaves the window.
  void Complete(const std::deque<TOutgoing>::iterator& Done);
  // Under FLock: Generation is current and accepted, and TakeDue would find a packet.
  bool AnythingDue(uint64_t Generation) const;
  void ReportAll(std::vector<TCompletion>& Lost);
  // Under FLock: every publication whose PUBREC came completes, unconfirmed, in Settled.
  void SettleReleased(std::vector<TCompletion>& Settled);
  // Under FLock: the publications How's limits rule out complete, not delivered, in Settled;
  // Fresh: those in flight go out as new (the broker kept no session), else only those never
  // written.
  void SettleBeyondLimits(const TAcceptance& How, bool Fresh, std::vector<TCompletion>& Settled);

  mutable std::mutex FLock;
  // Drains take turns under this; never held while FLock is wanted by the holder.
  std::mutex FDrainLock;
  int32_t FMessageId = 1;
  std::bitset<65536> FInFlightIds;
  std::bitset<65536> FRequestIds;
  size_t FRequestsHeld = 0;
  std::bitset<65536> FIncomingQoS2;
  uint64_t FNextToken = 1;
  TSessionLimits FLimits;
  std::deque<TOutgoing> FInFlight;
  // How many of FInFlight, from the front, were written on the current connection: they go out
  // in order and a completion only removes one, so the rest, from here to the back, are due.
  size_t FSentHere = 0;
  std::deque<TOutgoing> FWaiting;
  size_t FWaitingBytes = 0;
  // Subscriptions in the order made, each filter once.
  struct TKeptSubscription {
    TMQTTSubscription Subscription;
    TMQTTProperties Properties;
  };
  std::vector<TKeptSubscription> FSubscriptions;
  uint64_t FGeneration = 0;
  bool FAccepted = false;
  // The level of the accepted connection, for the answers the session builds, and its broker's
  // Receive Maximum: FSentHere never exceeds it.
  TMQTTLevel FLevel = TMQTTLevel::MQTT311;
  size_t FReceiveMaximum = 65'535;
  // Set before any connection and let go when the client goes, under FLock; written under FLock,
  // flushed by any thread through a copy taken under it.
  std::shared_ptr<TMQTTStore> FStore;
};

}  // namespace Tarvisk
