#include "MQTTSession.h"

#include <algorithm>
#include <cassert>

#include "MQTTPacket.h"

namespace Tarvisk {

namespace {
// The low 16 bits, also for a counter that has wrapped below zero: 65,537 gives 1 and -1 gives
// 65,535.
uint16_t LowBits(int32_t Counter) {
  return static_cast<uint16_t>(static_cast<uint32_t>(Counter) & 0xFFFFu);
}
}  // namespace

// ---- Identifiers ----

TBytes TMQTTSession::NextMessageIdBytes() {
  std::lock_guard Guard(FLock);
  return MessageIdBytes(TakeIdentifier());
}

uint16_t TMQTTSession::TakeRequestId() {
  std::lock_guard Guard(FLock);
  return TakeRequestIdLocked();
}

uint16_t TMQTTSession::TakeRequestIdLocked() {
  if (FRequestsHeld >= TSessionLimits::MaxRequests) return 0;
  const uint16_t Id = TakeIdentifier();
  FRequestIds.set(Id);
  ++FRequestsHeld;
  return Id;
}

void TMQTTSession::Answered(uint16_t MessageID) {
  std::lock_guard Guard(FLock);
  if (!FRequestIds.test(MessageID)) return;
  FRequestIds.reset(MessageID);
  --FRequestsHeld;
}

// A request of a connection that ended is never answered.
void TMQTTSession::ReleaseRequests() {
  FRequestIds.reset();
  FRequestsHeld = 0;
}

int32_t TMQTTSession::MessageId() const {
  std::lock_guard Guard(FLock);
  return FMessageId;
}

// Under FLock. The window and the requests held stay within their shares of the 65,535, so a free
// identifier always exists.
uint16_t TMQTTSession::TakeIdentifier() {
  const auto Held = [this](uint16_t Id) { return FInFlightIds.test(Id) || FRequestIds.test(Id); };
  while (LowBits(FMessageId) == 0 || Held(LowBits(FMessageId)))
    FMessageId = static_cast<int32_t>(static_cast<uint32_t>(FMessageId) + 1u);
  const uint16_t Id = LowBits(FMessageId);
  FMessageId = static_cast<int32_t>(static_cast<uint32_t>(FMessageId) + 1u);
  return Id;
}

void TMQTTSession::FreeIdentifier(uint16_t MessageID) {
  FInFlightIds.reset(MessageID);
}

// ---- Publications ----

uint64_t TMQTTSession::Add(TBytes Packet, uint8_t QoS, const TSessionLimits& Limits,
                           std::string_view Mark, std::string* StoreProblem) {
  assert(QoS == 1 || QoS == 2);
  std::lock_guard Guard(FLock);
  FLimits = Limits;
  // Room a completion left in the window goes to the publications waiting: they came first. Until
  // a drain takes them there, they would fill the queue while the window has room.
  while (!FWaiting.empty() && FInFlight.size() < FLimits.Window) AdmitWaiting();
  const bool Room = FInFlight.size() < FLimits.Window;
  if (!Room &&
      (FWaiting.size() >= FLimits.QueueCount || FWaitingBytes + Packet.size() > FLimits.QueueBytes))
    return 0;
  TOutgoing Out{.Token = FNextToken++, .QoS = QoS, .Packet = std::move(Packet)};
  if (Room) {
    Out.MessageID = TakeIdentifier();
    SetPublishMessageId(Out.Packet, Out.MessageID);
  }
  // In the store before it counts: a publication the store refused leaves no trace.
  if (FStore && !FStore->Accepted(Out.Token, QoS, Out.MessageID, Mark, Out.Packet)) {
    if (StoreProblem != nullptr) *StoreProblem = FStore->LastProblem();
    return 0;
  }
  if (Room) {
    FInFlightIds.set(Out.MessageID);
    FInFlight.push_back(std::move(Out));
    return FInFlight.back().Token;
  }
  FWaitingBytes += Out.Packet.size();
  FWaiting.push_back(std::move(Out));
  return FWaiting.back().Token;
}

// Under FLock. An identifier is taken only here, so waiting publications use none up. It is
// written into the stored packet, so that a repeat carries the same one.
void TMQTTSession::EnterWindow(TOutgoing Out) {
  Out.MessageID = TakeIdentifier();
  FInFlightIds.set(Out.MessageID);
  SetPublishMessageId(Out.Packet, Out.MessageID);
  FInFlight.push_back(std::move(Out));
}

// A store that cannot take the identifier keeps its record without one: a restore sends the
// publication again as a new one.
void TMQTTSession::AdmitWaiting() {
  TOutgoing Next = std::move(FWaiting.front());
  FWaiting.pop_front();
  FWaitingBytes -= Next.Packet.size();
  EnterWindow(std::move(Next));
  if (FStore) FStore->Identified(FInFlight.back().Token, FInFlight.back().MessageID);
}

// ---- The store ----

std::vector<TMQTTStore::TPublication> TMQTTSession::AttachStore(std::unique_ptr<TMQTTStore> Store) {
  std::lock_guard Guard(FLock);
  TMQTTStore::TContents Held = Store->TakeContents();
  FStore = std::move(Store);
  FNextToken = std::max(FNextToken, Held.NextToken);
  for (auto& Kept : Held.Publications) {
    TOutgoing Out{.Token = Kept.Token,
                  .QoS = Kept.QoS,
                  .MessageID = Kept.MessageID,
                  .Released = Kept.Released,
                  .EverSent = Kept.MessageID != 0,
                  .ReceivedReason = Kept.ReceivedReason,
                  .Packet = Kept.Packet};
    FNextToken = std::max(FNextToken, Out.Token + 1);
    if (Out.MessageID == 0) {
      FWaitingBytes += Out.Packet.size();
      FWaiting.push_back(std::move(Out));
      continue;
    }
    SetPublishMessageId(Out.Packet, Out.MessageID);
    FInFlightIds.set(Out.MessageID);
    FMessageId = static_cast<int32_t>(Out.MessageID) + 1;
    FInFlight.push_back(std::move(Out));
  }
  for (const uint16_t Id : Held.Incoming) FIncomingQoS2.set(Id);
  return std::move(Held.Publications);
}

bool TMQTTSession::FlushStore(std::string& Problem) {
  std::shared_ptr<TMQTTStore> Store;
  {
    std::lock_guard Guard(FLock);
    Store = FStore;
  }
  return !Store || Store->Flush(Problem);
}

std::string TMQTTSession::LastMark() const {
  std::lock_guard Guard(FLock);
  return FStore ? FStore->LastMark() : std::string();
}

void TMQTTSession::Assigned(const std::string& ClientId) {
  std::lock_guard Guard(FLock);
  if (FStore) FStore->Assigned(ClientId);
}

void TMQTTSession::Withdraw(uint64_t Token) {
  std::lock_guard Guard(FLock);
  for (auto* Queue : {&FInFlight, &FWaiting}) {
    const auto Found = std::find_if(Queue->begin(), Queue->end(),
                                    [&](const TOutgoing& Out) { return Out.Token == Token; });
    if (Found == Queue->end()) continue;
    if (Queue == &FInFlight) return Complete(Found);
    Forget(*Found);
    FWaitingBytes -= Found->Packet.size();
    Queue->erase(Found);
    return;
  }
}

void TMQTTSession::DetachStore() {
  std::lock_guard Guard(FLock);
  FStore.reset();
}

void TMQTTSession::Forget(const TOutgoing& Out) {
  if (FStore) FStore->Completed(Out.Token);
}

// Draws on the same counter as Add, so the two never hand out the same token.
uint64_t TMQTTSession::NewToken() {
  std::lock_guard Guard(FLock);
  return FNextToken++;
}

size_t TMQTTSession::Unacknowledged() const {
  std::lock_guard Guard(FLock);
  return FInFlight.size() + FWaiting.size();
}

bool TMQTTSession::AwaitingAcknowledgement(uint64_t Generation) const {
  std::lock_guard Guard(FLock);
  return Generation == FGeneration && FSentHere > 0;
}

// ---- Connections ----

uint64_t TMQTTSession::BeginConnection(bool Clean, std::vector<TCompletion>& Lost) {
  std::lock_guard Guard(FLock);
  if (Clean) ReportAll(Lost);
  for (auto& Out : FInFlight) Out.ReleasedUnknown = false;
  FSentHere = 0;
  ReleaseRequests();
  FAccepted = false;
  return ++FGeneration;
}

std::vector<TBytes> TMQTTSession::Accepted(uint64_t Generation, const TAcceptance& How,
                                           std::vector<TCompletion>& Settled) {
  std::lock_guard Guard(FLock);
  if (Generation != FGeneration || FAccepted) return {};
  FAccepted = true;
  FLevel = How.Level;
  FReceiveMaximum = std::max<size_t>(How.ReceiveMaximum, 1);
  const bool Fresh = How.Clean || (How.HasPresentFlag && !How.SessionPresent);
  SettleBeyondLimits(How, Fresh, Settled);
  if (How.Clean) return {};
  if (How.HasPresentFlag && How.SessionPresent) return {};
  // Once PUBREC came, the broker owns the message: its PUBLISH never goes again, whatever the
  // broker says it kept. At 3.1.1 its PUBREL goes out again (a broker answers an unknown one with
  // PUBCOMP); level 5 has both sides forget it. The rest start afresh.
  if (How.HasPresentFlag) {
    FIncomingQoS2.reset();
    if (FStore) FStore->IncomingCleared();
    if (How.Level == TMQTTLevel::MQTT5) SettleReleased(Settled);
    for (auto& Out : FInFlight) {
      Out.EverSent = Out.Released;
      Out.ReleasedUnknown = Out.Released;
    }
  }
  std::vector<TBytes> Renewals;
  for (const auto& [Subscription, Properties] : FSubscriptions)
    if (const uint16_t Id = TakeRequestIdLocked())
      Renewals.push_back(SubscribePacket(How.Level, Id, Subscription, Properties));
  return Renewals;
}

namespace {

// The reason a broker with these limits refuses a PUBLISH packet for, or SUCCESS.
TMQTTReasonCode BeyondLimits(const TBytes& Packet, const TMQTTSession::TAcceptance& How) {
  const auto QoS = static_cast<uint8_t>((Packet[0] >> 1) & 0x03);
  if (QoS > How.MaximumQoS) return TMQTTReasonCode::QOS_NOT_SUPPORTED;
  if ((Packet[0] & 0x01) != 0 && !How.RetainAvailable) return TMQTTReasonCode::RETAIN_NOT_SUPPORTED;
  if (How.MaximumPacketSize != 0 && Packet.size() > How.MaximumPacketSize)
    return TMQTTReasonCode::PACKET_TOO_LARGE;
  return TMQTTReasonCode::SUCCESS;
}

}  // namespace

void TMQTTSession::SettleBeyondLimits(const TAcceptance& How, bool Fresh,
                                      std::vector<TCompletion>& Settled) {
  const auto Refused = [&](const TOutgoing& Out) {
    const TMQTTReasonCode Reason = BeyondLimits(Out.Packet, How);
    if (Reason == TMQTTReasonCode::SUCCESS) return false;
    Forget(Out);
    Settled.push_back({.Token = Out.Token,
                       .MessageID = Out.MessageID,
                       .QoS = Out.QoS,
                       .Reason = static_cast<uint8_t>(Reason)});
    return true;
  };
  std::erase_if(FInFlight, [&](const TOutgoing& Out) {
    if (Out.Released || (Out.EverSent && !Fresh) || !Refused(Out)) return false;
    FreeIdentifier(Out.MessageID);
    return true;
  });
  std::erase_if(FWaiting, [&](const TOutgoing& Out) {
    if (!Refused(Out)) return false;
    FWaitingBytes -= Out.Packet.size();
    return true;
  });
}

void TMQTTSession::SettleReleased(std::vector<TCompletion>& Settled) {
  std::erase_if(FInFlight, [&](const TOutgoing& Out) {
    if (!Out.Released) return false;
    Forget(Out);
    Settled.push_back({.Token = Out.Token,
                       .MessageID = Out.MessageID,
                       .QoS = Out.QoS,
                       .Unconfirmed = true,
                       .Reason = Out.ReceivedReason});
    FreeIdentifier(Out.MessageID);
    return true;
  });
}

void TMQTTSession::EndConnection(bool Clean, std::vector<TCompletion>& Lost) {
  std::lock_guard Guard(FLock);
  ++FGeneration;
  FAccepted = false;
  ReleaseRequests();
  if (Clean) return ReportAll(Lost);
  // A PUBREL written to a broker that kept no session and not answered before the end: the broker
  // took the message with its PUBREC and has nothing more of it to give.
  for (size_t At = 0; At < FSentHere;) {
    const TOutgoing& Out = FInFlight[At];
    if (!Out.ReleasedUnknown) {
      ++At;
      continue;
    }
    Forget(Out);
    Lost.push_back(
        {.Token = Out.Token, .MessageID = Out.MessageID, .QoS = Out.QoS, .Delivered = true});
    FreeIdentifier(Out.MessageID);
    FInFlight.erase(FInFlight.begin() + static_cast<std::ptrdiff_t>(At));
    --FSentHere;
  }
}

void TMQTTSession::ReportAll(std::vector<TCompletion>& Lost) {
  for (const auto* Queue : {&FInFlight, &FWaiting}) {
    for (const auto& Out : *Queue) {
      Forget(Out);
      Lost.push_back({.Token = Out.Token, .MessageID = Out.MessageID, .QoS = Out.QoS});
    }
  }
  if (FStore) FStore->IncomingCleared();
  FInFlight.clear();
  FSentHere = 0;
  FWaiting.clear();
  FWaitingBytes = 0;
  FInFlightIds.reset();
  FIncomingQoS2.reset();
  FSubscriptions.clear();
}

// ---- Acknowledgements ----

TMQTTSession::TAckOutcome TMQTTSession::Acknowledged(
    TMQTTMessageType MessageType, uint16_t MessageID, uint8_t Reason,
    std::shared_ptr<const TMQTTProperties> Properties) {
  std::lock_guard Guard(FLock);
  const auto Found = std::find_if(FInFlight.begin(), FInFlight.end(),
                                  [&](const TOutgoing& Out) { return Out.MessageID == MessageID; });
  // A PUBREC the session knows nothing of (a broker that kept what this session did not) is
  // answered as the sender answers it, so that the broker can let the message go.
  if (Found == FInFlight.end()) {
    if (MessageType != TMQTTMessageType::PUBREC) return {};
    return {PublicationAckPacket(FLevel, TMQTTMessageType::PUBREL, MessageID,
                                 TMQTTReasonCode::PACKET_IDENTIFIER_NOT_FOUND),
            std::nullopt};
  }
  TAckOutcome Outcome;
  const auto Completed = [&](uint8_t QoS, bool Delivered, uint8_t Code) {
    Outcome.Done = TCompletion{.Token = Found->Token,
                               .MessageID = MessageID,
                               .QoS = QoS,
                               .Delivered = Delivered,
                               .Reason = Code,
                               .Properties = std::move(Properties)};
    Complete(Found);
    return Outcome;
  };
  constexpr uint8_t FirstRefusal = 0x80;
  const bool Refused = Reason >= FirstRefusal && (MessageType == TMQTTMessageType::PUBACK ||
                                                  MessageType == TMQTTMessageType::PUBREC);
  if (Refused && !Found->Released) return Completed(Found->QoS, false, Reason);
  switch (MessageType) {
    case TMQTTMessageType::PUBREC:
      // A PUBREC repeated (the broker resent it) is answered again.
      if (Found->QoS != 2) return {};
      // In the store before PUBREL goes: a restore must never send the PUBLISH again.
      if (FStore && !Found->Released) FStore->Released(Found->Token, Reason);
      Found->Released = true;
      Found->ReceivedReason = Reason;
      Outcome.Reply = MakeAckPacket(TMQTTMessageType::PUBREL, MessageID);
      return Outcome;
    case TMQTTMessageType::PUBACK:
      // A broker that takes QoS 2 at QoS 1 only (RabbitMQ) answers PUBACK: the publication is
      // complete at QoS 1, and reported so.
      if (Found->QoS == 2 && Found->Released) return {};
      return Completed(1, true, Reason);
    case TMQTTMessageType::PUBCOMP:
      if (Found->QoS != 2 || !Found->Released) return {};
      return Completed(2, true, Reason != 0 ? Reason : Found->ReceivedReason);
    default:
      return {};
  }
}

void TMQTTSession::Complete(const std::deque<TOutgoing>::iterator& Done) {
  Forget(*Done);
  if (static_cast<size_t>(Done - FInFlight.begin()) < FSentHere) --FSentHere;
  FreeIdentifier(Done->MessageID);
  FInFlight.erase(Done);
}

bool TMQTTSession::ReceivedQoS2(uint16_t MessageID, bool Dup) {
  std::lock_guard Guard(FLock);
  if (Dup && FIncomingQoS2.test(MessageID)) return false;
  FIncomingQoS2.set(MessageID);
  if (FStore) FStore->Incoming(MessageID);
  return true;
}

bool TMQTTSession::AwaitsRelease(uint16_t MessageID) const {
  std::lock_guard Guard(FLock);
  return FIncomingQoS2.test(MessageID);
}

bool TMQTTSession::Released(uint16_t MessageID) {
  std::lock_guard Guard(FLock);
  const bool Held = FIncomingQoS2.test(MessageID);
  FIncomingQoS2.reset(MessageID);
  if (FStore && Held) FStore->IncomingReleased(MessageID);
  return Held;
}

// ---- Subscriptions ----

void TMQTTSession::Subscribed(const TMQTTSubscription& Subscription,
                              const TMQTTProperties& Properties) {
  std::lock_guard Guard(FLock);
  for (auto& Kept : FSubscriptions) {
    if (Kept.Subscription.Filter != Subscription.Filter) continue;
    Kept = {Subscription, Properties};
    return;
  }
  FSubscriptions.push_back({Subscription, Properties});
}

void TMQTTSession::Unsubscribed(const std::string& TopicFilter) {
  std::lock_guard Guard(FLock);
  std::erase_if(FSubscriptions,
                [&](const auto& Kept) { return Kept.Subscription.Filter == TopicFilter; });
}

// ---- Writing ----

TMQTTSession::TDue TMQTTSession::TakeDue() {
  if (FSentHere >= FReceiveMaximum) return {};
  if (FSentHere == FInFlight.size()) {
    if (FWaiting.empty() || FInFlight.size() >= FLimits.Window) return {};
    AdmitWaiting();
  }
  const bool Gather = FSentHere > 0;
  TOutgoing& Out = FInFlight[FSentHere++];
  if (Out.Released)
    return {Out.MessageID, MakeAckPacket(TMQTTMessageType::PUBREL, Out.MessageID), Gather};
  TBytes Packet = Out.Packet;
  if (Out.EverSent) MarkDuplicate(Packet);
  Out.EverSent = true;
  return {Out.MessageID, std::move(Packet), Gather};
}

bool TMQTTSession::AnythingDue(uint64_t Generation) const {
  if (Generation != FGeneration || !FAccepted || FSentHere >= FReceiveMaximum) return false;
  return FSentHere < FInFlight.size() || (!FWaiting.empty() && FInFlight.size() < FLimits.Window);
}

void TMQTTSession::Drain(uint64_t Generation, const TDrainWrite& Write) {
  // Without the turn when nothing is due: a completion that frees room in the window for no one
  // does not wait for a drain under way on another thread. Whatever is added later is drained by
  // the one who adds it.
  {
    std::lock_guard Guard(FLock);
    if (!AnythingDue(Generation)) return;
  }
  std::lock_guard Turn(FDrainLock);
  for (;;) {
    TDue Due;
    {
      std::lock_guard Guard(FLock);
      if (Generation != FGeneration || !FAccepted) return;
      Due = TakeDue();
    }
    if (Due.Packet.empty()) return;
    if (Write(Due.Packet, Due.Gather)) continue;
    // Not written: due again, for the next drain of this connection. Drains take turns, so it is
    // the last one written here, unless its completion came meanwhile.
    std::lock_guard Guard(FLock);
    const auto Failed = std::find_if(FInFlight.begin(), FInFlight.end(), [&](const TOutgoing& Out) {
      return Out.MessageID == Due.MessageID;
    });
    if (Failed != FInFlight.end())
      FSentHere = std::min(FSentHere, size_t(Failed - FInFlight.begin()));
    return;
  }
}

}  // namespace Tarvisk
