#include "MQTT.h"

#include <algorithm>
#include <cassert>
#include <random>
#include <thread>

#include "MQTTCodec.h"
#include "MQTTPropertyCodec.h"
#include "MQTTPublicationQueue.h"
#include "MQTTReadThread.h"
#include "MQTTReceipts.h"
#include "MQTTSession.h"
#include "MainThread.h"
#include "Random.h"
#include "Wipe.h"

namespace Tarvisk {

namespace {
// Waiting for a stopped thread at destruction. A stop interrupts every wait of the thread, so it
// ends within milliseconds; the bound only keeps a broken promise from hanging the program.
constexpr auto DestroyWaitLimit = std::chrono::milliseconds(3 * RxTimeoutMs);
// Appends under Lock; true when the queue was empty. Only the change from empty wakes the main
// thread (after the attachment's lock is released): a flood that the owner takes slower than it
// arrives costs one wake, not one a message.
template <class T>
bool Append(std::mutex& Lock, std::deque<std::unique_ptr<T>>& Queue, std::unique_ptr<T> Item) {
  std::lock_guard Guard(Lock);
  const bool WasEmpty = Queue.empty();
  Queue.push_back(std::move(Item));
  return WasEmpty;
}
// The session's writes into the writer of Thread: a packet that may gather with those after it
// goes by the writer's thread.
TMQTTSession::TDrainWrite DrainInto(TMQTTReadThread* Thread) {
  return [Thread](const TBytes& Packet, bool Gather) {
    return Gather ? Thread->GatherToSocket(Packet) : Thread->WriteToSocket(Packet);
  };
}
// The program's acknowledgements into the writer of Thread. A QoS 2 identifier is held from its
// PUBREC on, not from its PUBLISH: a resend before it is of a message the program was not done
// with, and is handed over again.
TMQTTReceipts::TWrite AnswerInto(TMQTTReadThread* Thread, TMQTTSession& Session) {
  return [Thread, &Session](const TMQTTReceipts::TAnswer& Answer) {
    if (Answer.QoS == 2) Session.ReceivedQoS2(Answer.MessageID, false);
    return Thread->WriteToSocket(MakeAckPacket(
        Answer.QoS == 1 ? TMQTTMessageType::PUBACK : TMQTTMessageType::PUBREC, Answer.MessageID));
  };
}
}  // namespace

// The road from one receive thread into its client, shared by the client and the thread's events
// so that either may let go first. While attached, the client's part of a notification runs under
// the lock: it sets a flag or queues, and never waits. What the program hands in (the owner's
// callback, the wake hook) runs after the lock is released: the callback counted as running, the
// wake counted as waking. So detaching takes the lock only for a moment, and waiting for a
// running callback is a step of its own, skipped where it could never end.
class TMQTTClient::TAttachment {
 public:
  explicit TAttachment(TMQTTClient& Client) : FClient(Client) {}

  // Receive thread: ClientPart(client) runs while attached; the owner's Callback(client) or a
  // wake of the main thread follows, as it says. False when detached: the client part did not
  // run, so nothing reached the client or the program, and nothing may be acknowledged.
  template <class TClientPart, class TCallback>
  bool Raise(TClientPart&& ClientPart, TCallback&& Callback) {
    TDelivery Delivery = QUEUED;
    {
      std::lock_guard Guard(FLock);
      if (FDetached) return false;
      Delivery = ClientPart(FClient);
      if (Delivery == QUEUED || Delivery == HANDLED) return true;
      if (Delivery != TO_OWNER) ++FWaking;
      if (Delivery != QUEUED_INTO_EMPTY) ++FRunning;
    }
    if (Delivery != TO_OWNER) {
      const TCounted Waking{*this, FWaking};
      MainThread::Notify();
    }
    if (Delivery == QUEUED_INTO_EMPTY) return true;
    const TCounted Running{*this, FRunning};
    Callback(FClient);
    return true;
  }
  // The client's part alone, for notifications that never go to an owner's callback.
  template <class TClientPart>
  bool Raise(TClientPart&& ClientPart) {
    return Raise(std::forward<TClientPart>(ClientPart), [](TMQTTClient&) {});
  }

  // Main thread, once the thread has started.
  void SetThread(std::thread::id Thread) { FThread = Thread; }

  // Main thread: from here on no client part runs, and no wake or callback starts.
  void Detach() {
    std::lock_guard Guard(FLock);
    FDetached = true;
  }

  // Main thread, once detached: true from the moment the thread is due to call the wake hook
  // until it has returned from it: inside, it may wait for a lock the main thread holds (the
  // hook is the program's). It cannot start another.
  bool Waking() {
    std::lock_guard Guard(FLock);
    return FWaking > 0;
  }

  // Main thread: waits until no owner callback runs, serving main-thread calls, which a callback
  // may be waiting for. False at once when the thread waits for the very call the main thread is
  // in: its callback goes on only after that call has returned.
  bool AwaitCallbacks() {
    if (MainThread::Serves(FThread)) return false;
    const auto Idle = [this] {
      std::lock_guard Guard(FLock);
      return FRunning == 0;
    };
    // Serves only while a callback runs: with none running, nothing happens in the middle.
    while (!Idle()) MainThread::ServeUntil(Idle, std::chrono::hours(1));
    return true;
  }

 private:
  // Counts a callback or a wake down on every way out, an exception included. A wait for
  // callbacks begins only once detached, so only a callback that ends detached wakes it; the
  // others wake nobody.
  struct TCounted {
    TAttachment& Of;
    int& Count;
    ~TCounted() {
      bool Awaited = false;
      {
        std::lock_guard Guard(Of.FLock);
        --Count;
        Awaited = Of.FDetached;
      }
      if (Awaited) MainThread::WakeWaiters();
    }
  };

  TMQTTClient& FClient;
  std::thread::id FThread;
  std::mutex FLock;
  bool FDetached = false;
  int FRunning = 0;
  int FWaking = 0;
};

std::string LinkChangeText(TMQTTLinkChange Change) {
  switch (Change) {
    case TMQTTLinkChange::LOST:
      return "connection lost";
    case TMQTTLinkChange::ATTEMPT_FAILED:
      return "could not connect";
    case TMQTTLinkChange::RESTORED:
      return "connection restored";
    case TMQTTLinkChange::GAVE_UP:
      return "gave up";
    case TMQTTLinkChange::SESSION_LOST:
      return "the broker kept no session: what it held for this client is lost";
  }
  return "unknown change";
}

std::string RefusalText(TMQTTRefusal Refusal) {
  switch (Refusal) {
    case TMQTTRefusal::NONE:
      return "taken";
    case TMQTTRefusal::NOT_CONNECTED:
      return "not connected";
    case TMQTTRefusal::CONNECTION_ENDED:
      return "the connection ended";
    case TMQTTRefusal::BAD_TOPIC:
      return "a topic or filter no broker takes";
    case TMQTTRefusal::BAD_QOS:
      return "a QoS above 2";
    case TMQTTRefusal::TOO_LARGE:
      return "too large for an MQTT packet";
    case TMQTTRefusal::FULL:
      return "the window and the queue are full";
    case TMQTTRefusal::WRONG_THREAD:
      return "called from a thread other than the main thread";
    case TMQTTRefusal::BAD_PROPERTIES:
      return "a reason code or properties the packet or the protocol level cannot carry";
    case TMQTTRefusal::QOS_NOT_SUPPORTED:
      return "a QoS above the broker's Maximum QoS";
    case TMQTTRefusal::RETAIN_NOT_SUPPORTED:
      return "the broker takes no retained publication";
    case TMQTTRefusal::TOO_LARGE_FOR_BROKER:
      return "larger than the broker's Maximum Packet Size";
    case TMQTTRefusal::STORE_FAILED:
      return "the store could not take it";
  }
  return "unknown refusal";
}

std::string LinkStateText(TMQTTLinkState State) {
  switch (State) {
    case TMQTTLinkState::IDLE:
      return "idle";
    case TMQTTLinkState::TRYING:
      return "trying";
    case TMQTTLinkState::CONNECTED:
      return "connected";
    case TMQTTLinkState::GAVE_UP:
      return "gave up";
  }
  return "unknown state";
}

TMQTTClient::TMQTTClient(std::string Host, int32_t Port)
    : TMQTTClient([&] {
        TMQTTOptions Given;
        Given.Host = std::move(Host);
        Given.Port = Port;
        return Given;
      }()) {}

// Copied, not moved: a short password lives inside the string itself, and a move would leave its
// bytes behind in Given.
TMQTTClient::TMQTTClient(TMQTTOptions Given)
    : Options(Given),
      FSession(std::make_shared<TMQTTSession>()),
      FReceipts(std::make_shared<TMQTTReceipts>()),
      MessageQueue(std::make_unique<TMQTTPublicationQueue>()) {
  if (Given.Password) Wipe(*Given.Password);
  if (!ClientId.empty()) return;
  Randomize();
  ClientId = "dMQTTClient" + std::to_string(Random(1000) + 1);
  FDefaultClientId = true;
}

TMQTTClient::~TMQTTClient() {
  if (Options.Password) Wipe(*Options.Password);
  LetGoOfThread();
  // Detached, and its generation ended in the session, the thread writes no record any more: the
  // store goes now, so that the next client on its folder finds it free even while this thread
  // is still ending.
  FSession->DetachStore();
  const auto& [Thread, Link] = FStopped;
  if (!Thread) return;
  // A thread whose callback waits for the call this runs in can end only after it; one inside
  // name resolution has no connection and never opens one. Each ends alone, and silently.
  if (!Link->AwaitCallbacks() || Thread->Resolving()) return;
  // One due to call the wake hook, or inside it, may wait there for a lock this thread holds:
  // its connection is ended here, and it ends alone once the hook returns.
  if (Link->Waking()) {
    Thread->ShutdownConnection();
    return;
  }
  // Stopped, the thread closes its connection and ends within moments.
  WaitForThreadEnd(Thread->EndSignal(), DestroyWaitLimit);
}

bool TMQTTClient::OnMainThread() {
  const bool Main = MainThread::IsMainThread();
  assert(Main && "a TMQTTClient call from a thread other than the main thread");
  if (!Main) FLastRefusal = TMQTTRefusal::WRONG_THREAD;
  return Main;
}

bool TMQTTClient::Refuse(TMQTTRefusal Why) {
  FLastRefusal = Why;
  return false;
}

void TMQTTClient::Connect() {
  if (!OnMainThread()) {
    // Nothing of the thread's end would ever be served there.
    if (!FReaderRunning) FEnd = EndBecause(TMQTTEndReason::WRONG_THREAD);
    return;
  }
  FLastRefusal = TMQTTRefusal::NONE;
  if (FReaderRunning) return;
  if (!Options.StoreFolder.empty() && !FStoreOpened) {
    if (auto Problem = OpenStore()) {
      FEnd = EndBecause(TMQTTEndReason::BAD_OPTIONS, 0, std::move(*Problem));
      return;
    }
  }
  // The publications a kept session holds are encoded at their level: another level starts a
  // fresh session, and what waited is reported as not delivered.
  FCleanSession = Options.CleanSession || (FProtocol && *FProtocol != Options.Protocol);
  FProtocol = Options.Protocol;
  FReconnect = Options.Reconnect;
  FAttempts = 0;
  FGaveUp = false;
  std::vector<TCompletion> Lost;
  const uint64_t Generation = FSession->BeginConnection(FCleanSession, Lost);
  for (const auto& Done : Lost) QueueCompletion(Done);
  FRestoring = false;
  StartThread(Generation, std::chrono::milliseconds(0));
  FEnd = {};
}

std::optional<std::string> TMQTTClient::OpenStore() {
  if (Options.CleanSession) return "a store needs a kept session (CleanSession off)";
  const TMQTTLevel Level = LevelOf(Options.Protocol);
  // The broker would drop such a session with each connection: the store would resend to one
  // that knows nothing of it.
  if (Level == TMQTTLevel::MQTT5 && Options.ConnectProperties.SessionExpiryInterval == 0u)
    return "a store needs a kept session: a Session Expiry Interval of 0 ends it with the "
           "connection";
  const bool Assigned = Options.ClientId.empty() && Level == TMQTTLevel::MQTT5;
  if ((FDefaultClientId && Options.ClientId.rfind("dMQTTClient", 0) == 0) ||
      (Options.ClientId.empty() && !Assigned))
    return "a store needs a client identifier that outlives the process: a ClientId set, or at "
           "level 5 an empty one for the broker to assign";
  std::string Problem;
  auto Store =
      TMQTTStore::Open(Options.StoreFolder, Options.ClientId, static_cast<uint8_t>(Level), Problem);
  if (!Store) return Problem;
  {
    std::lock_guard Guard(QueueLock);
    FAssignedClientId = Store->AssignedClientId();
  }
  const TMQTTCodec Codec(Level);
  for (auto& Kept : FSession->AttachStore(std::move(Store))) {
    // After the fixed header and its remaining length.
    size_t Body = 1;
    while (Body < Kept.Packet.size() && (Kept.Packet[Body] & 0x80) != 0) ++Body;
    const auto* Bytes = reinterpret_cast<const char*>(Kept.Packet.data());
    TMQTTPublish Packet;
    Codec.DecodePublishInto(Kept.Packet[0],
                            std::string(Bytes + Body + 1, Bytes + Kept.Packet.size()), Packet);
    FRestored.push_back({.Token = Kept.Token,
                         .Topic = std::move(Packet.Topic),
                         .Payload = std::move(Packet.Payload),
                         .QoS = Kept.QoS,
                         .Retain = Packet.Retain,
                         .Released = Kept.Released,
                         .Mark = std::move(Kept.Mark)});
  }
  FStoreOpened = true;
  return std::nullopt;
}

std::string TMQTTClient::LastMark() const {
  return FSession->LastMark();
}

void TMQTTClient::StartThread(uint64_t Generation, std::chrono::milliseconds Delay) {
  TMQTTOptions Given = Options;
  Given.CleanSession = FCleanSession;
  Given.Protocol = *FProtocol;
  if (Given.ClientId.empty()) Given.ClientId = AssignedClientId();
  // Each event keeps the attachment and its own copy of the owner's callback: a callback that
  // resumes after the client is gone still has both. The events that write keep the session,
  // which outlives the client when the thread does.
  auto Link = std::make_shared<TAttachment>(*this);
  // The authenticator runs as the owner's callbacks do, so that a stop waits for it; detached, it
  // runs no more, and the stopped connection declines the challenge.
  if (Given.Authenticator)
    Given.Authenticator =
        [Link, Owner = std::move(Given.Authenticator)](const TMQTTAuthChallenge& Challenge) {
          std::optional<TBytes> Answer;
          Link->Raise([](TMQTTClient&) { return TO_OWNER; },
                      [&](TMQTTClient&) { Answer = Owner(Challenge); });
          return Answer;
        };
  // OnPublish hands the program no receipt to acknowledge with.
  const bool ByProgram = Given.AcknowledgeByProgram && (OnMessage || !OnPublish);
  Given.AcknowledgeByProgram = ByProgram;
  FReceipts->BeginConnection(Generation, Given.ReceiveWindow);
  auto Thread = std::make_shared<TMQTTReadThread>(Given, Delay);
  if (Given.Password) Wipe(*Given.Password);
  FAcceptedAt.reset();
  const auto Writer = [](TObject* Sender) {
    return [Thread = static_cast<TMQTTReadThread*>(Sender)](const TBytes& Packet) {
      return Thread->WriteToSocket(Packet);
    };
  };
  // With a clean session and reconnect, every connection starts afresh and renews everything:
  // as a kept session does with a broker that kept nothing.
  const bool Renew = FCleanSession && FReconnect;
  Thread->OnConnAck = [Link, Owner = OnConnAck, Session = FSession, Generation, Writer,
                       Clean = FCleanSession, Renew, Level = LevelOf(*FProtocol),
                       V311 = *FProtocol != TMQTTProtocol::MQTT31](TObject* Sender,
                                                                   const TConnAckFields& Fields) {
    std::vector<TBytes> Renewals;
    const auto Accept = [&] {
      TMQTTSession::TAcceptance How{Clean, Fields.SessionPresent, V311, Level};
      if (Renew) How = {.Clean = false, .SessionPresent = false, .Level = Level};
      if (const auto& Limits = Fields.Properties) {
        How.ReceiveMaximum = Limits->ReceiveMaximum.value_or(How.ReceiveMaximum);
        How.MaximumQoS = Limits->MaximumQoS.value_or(How.MaximumQoS);
        How.RetainAvailable = Limits->RetainAvailable.value_or(How.RetainAvailable);
        How.MaximumPacketSize = Limits->MaximumPacketSize.value_or(How.MaximumPacketSize);
      }
      std::vector<TCompletion> Settled;
      Renewals = Session->Accepted(Generation, How, Settled);
      return Settled;
    };
    const bool Attached = Link->Raise(
        [&](TMQTTClient& Client) {
          return Client.HandleConnAck(Fields, V311, Accept, bool(Owner));
        },
        [&](TMQTTClient& Client) { Owner(&Client, Fields.ReturnCode); });
    if (!Attached || Fields.ReturnCode != 0) return;
    const auto Write = Writer(Sender);
    for (const auto& Packet : Renewals) Write(Packet);
    Session->Drain(Generation, DrainInto(static_cast<TMQTTReadThread*>(Sender)));
  };
  // An acknowledgement goes out only for a publication that reached the client: queued, or
  // given to the owner's callback and returned from it.
  // With the program's acknowledgements, the answer waits for them; an answer due at once (a
  // resend of one acknowledged) goes in its turn.
  const auto Receipts = ByProgram ? FReceipts : nullptr;
  Thread->OnPublish = [Link, Owner = OnPublish, Whole = OnMessage, Writer, Receipts, Generation,
                       Session = FSession](TObject* Sender, TPublishFields& Fields) {
    const bool Taken = Link->Raise(
        [&](TMQTTClient& Client) {
          return Client.HandlePublish(Fields, Owner || Whole, Receipts.get(), Generation);
        },
        [&](TMQTTClient& Client) {
          if (!Whole)
            return Owner(&Client, std::move(Fields.Topic), std::move(Fields.Payload),
                         Fields.Retain);
          TMQTTMessage Message(std::move(Fields.Topic), std::move(Fields.Payload), Fields.Retain,
                               Fields.QoS, Fields.Dup, std::move(Fields.Properties),
                               Fields.Receipt);
          Whole(&Client, Message);
        });
    if (!Taken || Fields.QoS == 0) return;
    if (Receipts) {
      Receipts->Drain(Generation, AnswerInto(static_cast<TMQTTReadThread*>(Sender), *Session));
      return;
    }
    Writer(Sender)(MakeAckPacket(
        Fields.QoS == 1 ? TMQTTMessageType::PUBACK : TMQTTMessageType::PUBREC, Fields.MessageID));
  };
  if (Receipts) Thread->RoomToReceive = [Receipts] { return Receipts->Room(); };
  // POWER_LOSS: the store's record of a PUBREC or PUBREL is on the disk before the answer goes.
  const bool FlushFirst = Options.StoreDurability == TStoreDurability::POWER_LOSS;
  Thread->OnPublishAck = [Link, Session = FSession, Generation, Writer, FlushFirst,
                          Level = LevelOf(*FProtocol)](TObject* Sender, const TAckFields& Fields) {
    TBytes Reply;
    bool Completed = false;
    if (!Link->Raise([&](TMQTTClient& Client) {
          return Client.HandlePublishAck(Fields, Level, Reply, Completed);
        }))
      return;
    const auto Write = Writer(Sender);
    std::string Problem;
    if (!Reply.empty() && (!FlushFirst || Session->FlushStore(Problem))) Write(Reply);
    if (Completed) Session->Drain(Generation, DrainInto(static_cast<TMQTTReadThread*>(Sender)));
  };
  Thread->OnPingResp = [Link, Owner = OnPingResp](TObject*) {
    Link->Raise([&](TMQTTClient& Client) { return Client.HandlePingResp(bool(Owner)); },
                [&](TMQTTClient& Client) { Owner(&Client); });
  };
  Thread->OnSubAck = [Link, Owner = OnSubAck](TObject*, const TAckFields& Fields) {
    Link->Raise([&](TMQTTClient& Client) { return Client.HandleSubAck(Fields, bool(Owner)); },
                [&](TMQTTClient& Client) { Owner(&Client, Fields.MessageID, Fields.Reason); });
  };
  Thread->OnUnSubAck = [Link, Owner = OnUnSubAck](TObject*, const TAckFields& Fields) {
    Link->Raise([&](TMQTTClient& Client) { return Client.HandleUnsubAck(Fields, bool(Owner)); },
                [&](TMQTTClient& Client) { Owner(&Client, Fields.MessageID); });
  };
  Thread->OnReauthenticated = [Link](TObject*, const TMQTTProperties& Properties) {
    Link->Raise([&](TMQTTClient& Client) {
      return Client.QueueAck(AuthMessageType, 0, 0, 0, 0, false,
                             std::make_shared<const TMQTTProperties>(Properties));
    });
  };
  Thread->AwaitingAcknowledgement = [Session = FSession, Generation] {
    return Session->AwaitingAcknowledgement(Generation);
  };
  Thread->OnTerminate = [this](TObject* Sender) { ReaderTerminated(Sender); };
  Thread->Start();
  Link->SetThread(Thread->ThreadId());
  FReadThread = std::move(Thread);
  FAttachment = std::move(Link);
  FGeneration = Generation;
  FReaderRunning = true;
}

std::shared_ptr<TMQTTClient::TAttachment> TMQTTClient::LetGoOfThread() {
  const auto Thread = std::move(FReadThread);
  auto Link = std::move(FAttachment);
  if (!Thread) return Link;
  // Detaching first means no late CONNACK can set the connected flag again.
  Link->Detach();
  Thread->OnTerminate = nullptr;
  // Nothing of the thread's end reaches the program any more, not even a wake.
  Thread->EndSilently();
  Thread->Stop();
  FStopped = {Thread, Link};
  EndConnection(FCleanSession);
  return Link;
}

void TMQTTClient::AbortConnection() {
  if (!OnMainThread()) return;
  const auto Link = LetGoOfThread();
  if (Link) FEnd = EndBecause(TMQTTEndReason::STOPPED, 0, LeftInSession());
  FIsConnected = false;
  // Last: a call served while waiting may even destroy this client.
  if (Link) Link->AwaitCallbacks();
}

void TMQTTClient::ReaderTerminated(TObject*) {
  // This runs inside the thread's end call, and the thread's run still holds the object; its
  // run has ended, so its end reason is written for good.
  const auto Thread = std::move(FReadThread);
  FEnd = Thread->End();
  FAttachment.reset();
  FIsConnected = false;
  const bool WasAccepted = FAcceptedAt.has_value();
  if (!FReconnect || !WorthRetrying(FEnd)) {
    FReaderRunning = false;
    EndConnection(FCleanSession);
    if (!FReconnect) return;
    FGaveUp = true;
    QueueNotice(TMQTTLinkChange::GAVE_UP, FEnd, std::chrono::milliseconds(0));
    return;
  }
  // A connection that worked starts the pauses afresh; a broker that accepts and drops every
  // connection at once is paused for longer each time, as one that refuses is.
  const bool Worked =
      WasAccepted && (Thread->Answered() || std::chrono::steady_clock::now() - *FAcceptedAt >=
                                                Options.ReconnectSteadyAfter);
  if (Worked) FAttempts = 0;
  // The session stays whole for the next connection, clean or not.
  EndConnection(false);
  const auto Delay = NextDelay();
  QueueNotice(WasAccepted ? TMQTTLinkChange::LOST : TMQTTLinkChange::ATTEMPT_FAILED, FEnd, Delay);
  std::vector<TCompletion> None;
  FRestoring = true;
  StartThread(FSession->BeginConnection(false, None), Delay);
}

std::string TMQTTClient::LeftInSession() const {
  const size_t Left = FSession->Unacknowledged();
  if (Left == 0) return {};
  return std::to_string(Left) + (Left == 1 ? " publication" : " publications") +
         " left unacknowledged in the kept session";
}

std::chrono::milliseconds TMQTTClient::NextDelay() {
  const auto First = std::max(Options.ReconnectFirstDelay, std::chrono::milliseconds(1));
  const auto Max = std::max(Options.ReconnectMaxDelay, First);
  auto Delay = First;
  for (unsigned Step = 0; Step < FAttempts && Delay < Max; ++Step) Delay *= 2;
  Delay = std::min(Delay, Max);
  ++FAttempts;
  // Three quarters to five quarters: clients that lost the same broker together spread out, so
  // each process draws from its own seed. Main thread only, as the generator is.
  static std::minstd_rand Jitter{std::random_device{}()};
  const auto Quarter = Delay.count() / 4;
  std::uniform_int_distribution<int64_t> Draw(Delay.count() - Quarter, Delay.count() + Quarter);
  return std::chrono::milliseconds(Draw(Jitter));
}

void TMQTTClient::QueueNotice(TMQTTLinkChange Change, TMQTTEnd End,
                              std::chrono::milliseconds RetryIn) {
  if (Append(QueueLock, NoticeQueue,
             std::make_unique<TMQTTLinkNotice>(Change, std::move(End), RetryIn)))
    MainThread::Notify();
}

bool TMQTTClient::ReconnectNow() {
  if (!OnMainThread() || !FReconnect || !FReadThread || FIsConnected) return false;
  FAttempts = 0;
  FReadThread->EndPause();
  return true;
}

TMQTTLinkState TMQTTClient::LinkState() const {
  if (FIsConnected) return TMQTTLinkState::CONNECTED;
  if (FReaderRunning && FReadThread) return TMQTTLinkState::TRYING;
  return FGaveUp ? TMQTTLinkState::GAVE_UP : TMQTTLinkState::IDLE;
}

void TMQTTClient::EndConnection(bool Clean) {
  // The program is done with these; their identifiers are held as their PUBREC would have.
  for (const uint16_t MessageID : FReceipts->EndConnection())
    FSession->ReceivedQoS2(MessageID, false);
  std::vector<TCompletion> Lost;
  FSession->EndConnection(Clean, Lost);
  for (const auto& Done : Lost) QueueCompletion(Done);
}

void TMQTTClient::Drain() {
  if (!FReadThread) return;
  FSession->Drain(FGeneration, DrainInto(FReadThread.get()));
}

TSessionLimits TMQTTClient::Limits() const {
  return {std::clamp<size_t>(Options.InFlightWindow, 1, TSessionLimits::MaxWindow),
          Options.QueueLimit, Options.QueueBytesLimit};
}

// ---- Sending ----

bool TMQTTClient::SendPacket(const TBytes& Packet) {
  if (!OnMainThread()) return false;
  if (!Connected() || !FReadThread) return Refuse(TMQTTRefusal::NOT_CONNECTED);
  if (Packet.empty()) return Refuse(TMQTTRefusal::TOO_LARGE);
  FLastRefusal = TMQTTRefusal::NONE;
  return FReadThread->WriteToSocket(Packet) || Refuse(TMQTTRefusal::CONNECTION_ENDED);
}

bool TMQTTClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  return PublishAtMostOnce(topic, payload, retain, nullptr);
}

bool TMQTTClient::Publish(const std::string& topic, const std::string& payload) {
  return Publish(topic, payload, false);
}

uint64_t TMQTTClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                              uint8_t QoS) {
  return PublishWith(topic, payload, retain, QoS, nullptr);
}

uint64_t TMQTTClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                              uint8_t QoS, const TMQTTProperties& Properties) {
  return PublishWith(topic, payload, retain, QoS, &Properties);
}

uint64_t TMQTTClient::PublishMarked(const std::string& topic, const std::string& payload,
                                    bool retain, uint8_t QoS, std::string_view Mark,
                                    const TMQTTProperties* Properties) {
  return PublishWith(topic, payload, retain, QoS, Properties, Mark);
}

uint64_t TMQTTClient::PublishWith(const std::string& topic, const std::string& payload, bool retain,
                                  uint8_t QoS, const TMQTTProperties* Properties,
                                  std::string_view Mark) {
  if (!OnMainThread()) return 0;
  if (QoS > 2) return Refuse(TMQTTRefusal::BAD_QOS);
  if (!IsPublishTopic(topic)) return Refuse(TMQTTRefusal::BAD_TOPIC);
  // With Reconnect, QoS 1 and 2 wait in the session while the client is trying.
  if (!FReadThread || (!Connected() && (QoS == 0 || !FReconnect)))
    return Refuse(TMQTTRefusal::NOT_CONNECTED);
  if (QoS == 0)
    return PublishAtMostOnce(topic, payload, retain, Properties) ? FSession->NewToken() : 0;
  const TMQTTLevel Level = LevelOf(SessionProtocol());
  if (Properties && !PropertiesFit(*Properties, Level)) return Refuse(TMQTTRefusal::BAD_PROPERTIES);
  // Built once, with identifier 0 until it enters the window; a resend only sets DUP.
  TBytes Packet = MakePublishPacket(Level, topic, payload, retain, QoS, 0, Properties);
  if (Packet.empty()) return Refuse(TMQTTRefusal::TOO_LARGE);
  if (Level == TMQTTLevel::MQTT5)
    if (const auto Limit = BrokerLimit(Packet.size(), QoS, retain); Limit != TMQTTRefusal::NONE)
      return Refuse(Limit);
  std::string Problem;
  const uint64_t Token = FSession->Add(std::move(Packet), QoS, Limits(), Mark, &Problem);
  if (Token == 0 && Problem.empty()) return Refuse(TMQTTRefusal::FULL);
  if (Token != 0 && Options.StoreDurability == TStoreDurability::POWER_LOSS &&
      !FSession->FlushStore(Problem))
    FSession->Withdraw(Token);
  if (!Problem.empty()) {
    FRefusalDetail = std::move(Problem);
    return Refuse(TMQTTRefusal::STORE_FAILED);
  }
  FLastRefusal = TMQTTRefusal::NONE;
  Drain();
  return Token;
}

bool TMQTTClient::PublishAtMostOnce(const std::string& topic, const std::string& payload,
                                    bool retain, const TMQTTProperties* Properties) {
  if (!OnMainThread()) return false;
  // A broker ends the connection over such a topic, and the program would see only the end.
  if (!IsPublishTopic(topic)) return Refuse(TMQTTRefusal::BAD_TOPIC);
  if (!Connected() || !FReadThread) return Refuse(TMQTTRefusal::NOT_CONNECTED);
  const TMQTTLevel Level = LevelOf(SessionProtocol());
  if (Properties && !PropertiesFit(*Properties, Level)) return Refuse(TMQTTRefusal::BAD_PROPERTIES);
  const size_t Size = PublishPacketSize(Level, topic, payload.size(), 0, Properties);
  if (Size == 0) return Refuse(TMQTTRefusal::TOO_LARGE);
  if (Level == TMQTTLevel::MQTT5)
    if (const auto Limit = BrokerLimit(Size, 0, retain); Limit != TMQTTRefusal::NONE)
      return Refuse(Limit);
  FLastRefusal = TMQTTRefusal::NONE;
  // Encoded straight into the writer's buffer.
  return FReadThread->WriteToSocket(Size, [&](TBytes& Out) {
    AppendPublishPacket(Level, Out, topic, payload, retain, 0, 0, Properties);
  }) || Refuse(TMQTTRefusal::CONNECTION_ENDED);
}

// A program's publication carries no Subscription Identifier (the broker's to set) and no Topic
// Alias (the client sends none); below level 5 none at all.
bool TMQTTClient::PropertiesFit(const TMQTTProperties& Properties, TMQTTLevel Level) {
  if (Level != TMQTTLevel::MQTT5) return Properties.Empty();
  return Properties.SubscriptionIdentifiers.empty() && !Properties.TopicAlias &&
         !PropertiesProblem(Properties, TMQTTMessageType::PUBLISH);
}

TMQTTRefusal TMQTTClient::BrokerLimit(size_t PacketSize, uint8_t QoS, bool Retain) const {
  if (QoS > FBrokerMaximumQoS) return TMQTTRefusal::QOS_NOT_SUPPORTED;
  if (Retain && !FBrokerRetains) return TMQTTRefusal::RETAIN_NOT_SUPPORTED;
  const uint32_t Largest = FBrokerMaximumPacket;
  if (Largest != 0 && PacketSize > Largest) return TMQTTRefusal::TOO_LARGE_FOR_BROKER;
  return TMQTTRefusal::NONE;
}

size_t TMQTTClient::Unacknowledged() const {
  std::lock_guard Guard(QueueLock);
  return FSession->Unacknowledged();
}

int32_t TMQTTClient::Subscribe(const std::string& TopicFilter, uint8_t QoS) {
  return Subscribe({.Filter = TopicFilter, .MaximumQoS = QoS}, NoProperties());
}

int32_t TMQTTClient::Subscribe(const TMQTTSubscription& Subscription,
                               const TMQTTProperties& Properties) {
  if (!OnMainThread()) return 0;
  const TMQTTLevel Level = LevelOf(SessionProtocol());
  if (Subscription.MaximumQoS > 2) return Refuse(TMQTTRefusal::BAD_QOS);
  const bool QoSAlone = Subscription == TMQTTSubscription{.Filter = Subscription.Filter,
                                                          .MaximumQoS = Subscription.MaximumQoS} &&
                        Properties.Empty();
  if (Level != TMQTTLevel::MQTT5 && !QoSAlone) return Refuse(TMQTTRefusal::BAD_PROPERTIES);
  if (Level == TMQTTLevel::MQTT5 &&
      TMQTTCodec(Level).Problem(TMQTTSubscribe{1, {Subscription}, Properties}))
    return Refuse(TMQTTRefusal::BAD_PROPERTIES);
  return Request(Subscription.Filter, [&](uint16_t Id) {
    if (!SendPacket(SubscribePacket(Level, Id, Subscription, Properties))) return false;
    FSession->Subscribed(Subscription, Properties);
    return true;
  });
}

int32_t TMQTTClient::Unsubscribe(const std::string& TopicFilter) {
  if (!OnMainThread()) return 0;
  FSession->Unsubscribed(TopicFilter);
  return Request(TopicFilter, [&](uint16_t Id) {
    return SendPacket(UnsubscribePacket(LevelOf(SessionProtocol()), Id, TopicFilter));
  });
}

// A broker ends the connection over a filter it cannot take, and the program would see only the
// end.
int32_t TMQTTClient::Request(const std::string& TopicFilter,
                             const std::function<bool(uint16_t)>& Send) {
  if (!OnMainThread()) return 0;
  if (!IsTopicFilter(TopicFilter)) return Refuse(TMQTTRefusal::BAD_TOPIC);
  const uint16_t Id = FSession->TakeRequestId();
  if (Id == 0) return Refuse(TMQTTRefusal::FULL);
  // An identifier not written is never answered.
  if (!Send(Id)) FSession->Answered(Id);
  return Id;
}

TMQTTProperties TMQTTClient::ConnAckProperties() const {
  std::lock_guard Guard(QueueLock);
  return FConnAckProperties ? *FConnAckProperties : TMQTTProperties{};
}

std::string TMQTTClient::AssignedClientId() const {
  std::lock_guard Guard(QueueLock);
  return FAssignedClientId;
}

bool TMQTTClient::SendPing() {
  return SendPacket(MakePingReqPacket());
}

bool TMQTTClient::Disconnect() {
  return Disconnect(TMQTTReasonCode::SUCCESS);
}

bool TMQTTClient::Disconnect(TMQTTReasonCode Reason, const TMQTTProperties& Properties) {
  if (!OnMainThread()) return false;
  if (!Connected() || !FReadThread) return Refuse(TMQTTRefusal::NOT_CONNECTED);
  const TMQTTCodec Codec(LevelOf(SessionProtocol()));
  const TMQTTDisconnect Packet{Reason, Properties};
  const bool Plain = Reason == TMQTTReasonCode::SUCCESS && Properties.Empty();
  // The protocol forbids a DISCONNECT to give an expiry to a session CONNECT let end with it.
  const auto Expiry = Properties.SessionExpiryInterval;
  const bool Raised = Expiry && *Expiry != 0 && SessionExpiryOf(FReadThread->Options) == 0;
  // A Server Reference is the broker's to give.
  if ((Codec.Level() != TMQTTLevel::MQTT5 && !Plain) || Raised || Properties.ServerReference ||
      Codec.Problem(Packet))
    return Refuse(TMQTTRefusal::BAD_PROPERTIES);
  if (!SendPacket(Codec.Level() == TMQTTLevel::MQTT5 ? Codec.Encode(Packet)
                                                     : MakeDisconnectPacket()))
    return false;
  AbortConnection();
  return true;
}

bool TMQTTClient::Reauthenticate(const TBytes& Data) {
  if (!OnMainThread()) return false;
  if (!Connected() || !FReadThread) return Refuse(TMQTTRefusal::NOT_CONNECTED);
  TMQTTAuth Packet;
  Packet.ReasonCode = TMQTTReasonCode::RE_AUTHENTICATE;
  Packet.Properties.AuthenticationMethod =
      FReadThread->Options.ConnectProperties.AuthenticationMethod;
  Packet.Properties.AuthenticationData = Data;
  // The codec refuses it below level 5, without a method, and for Data too long.
  const TMQTTCodec Codec(LevelOf(SessionProtocol()));
  if (Codec.Problem(Packet)) return Refuse(TMQTTRefusal::BAD_PROPERTIES);
  FLastRefusal = TMQTTRefusal::NONE;
  return FReadThread->WriteReauthentication(Codec.Encode(Packet)) ||
         Refuse(TMQTTRefusal::CONNECTION_ENDED);
}

TBytes TMQTTClient::NextMessageIdBytes() {
  return FSession->NextMessageIdBytes();
}

int32_t TMQTTClient::MessageId() const {
  return FSession->MessageId();
}

TBytes TMQTTClient::PublishVariableHeader(const std::string& topic) const {
  return EncodeString(topic, true);
}
TBytes TMQTTClient::SubscribeVariableHeader() {
  return NextMessageIdBytes();
}
TBytes TMQTTClient::UnsubscribeVariableHeader() {
  return NextMessageIdBytes();
}

// ---- Receiving (on the receive thread) ----

namespace {

// A level-5 reason code as a ReturnCode: the code for a refusal (0x80 and up), 0 for a success.
int32_t Refusal(uint8_t Reason) {
  constexpr uint8_t FirstRefusal = 0x80;
  return Reason >= FirstRefusal ? Reason : 0;
}

}  // namespace

TMQTTClient::TDelivery TMQTTClient::HandleConnAck(
    const TConnAckFields& Fields, bool HasPresentFlag,
    const std::function<std::vector<TCompletion>()>& Accept, bool ToOwner) {
  if (Fields.ReturnCode != 0 || FAcceptedAt)
    return ToOwner ? TO_OWNER
                   : QueueAck(TMQTTMessageType::CONNACK, 0, Fields.ReturnCode, 0, 0, false,
                              Fields.Properties);
  // The broker's limits for what the program publishes on this connection, before Publish may
  // find it connected.
  const TMQTTProperties& Limits = Fields.Properties ? *Fields.Properties : NoProperties();
  FBrokerMaximumQoS = Limits.MaximumQoS.value_or(2);
  FBrokerRetains = Limits.RetainAvailable.value_or(true);
  FBrokerMaximumPacket = Limits.MaximumPacketSize.value_or(0);
  std::vector<TMQTTLinkChange> Changes;
  if (FRestoring) {
    FRestoring = false;
    Changes.push_back(TMQTTLinkChange::RESTORED);
  }
  if (FSessionKept && !FCleanSession && HasPresentFlag && !Fields.SessionPresent)
    Changes.push_back(TMQTTLinkChange::SESSION_LOST);
  FSessionKept = !FCleanSession;
  bool Wake = false;
  {
    // One step: the session lets go of what the acceptance settled, the client is connected, and
    // the notices, the CONNACK and those completions are queued, so that a program that takes the
    // CONNACK finds the client connected and the notices there, and Unacknowledged never counts
    // less than what is still to be reported.
    std::lock_guard Guard(QueueLock);
    const std::vector<TCompletion> Settled = Accept();
    FIsConnected = true;
    FAcceptedAt = std::chrono::steady_clock::now();
    FConnAckProperties = Fields.Properties;
    if (Fields.Properties && Fields.Properties->AssignedClientIdentifier) {
      FAssignedClientId = *Fields.Properties->AssignedClientIdentifier;
      FSession->Assigned(FAssignedClientId);
    }
    Wake = NoticeQueue.empty() && !Changes.empty();
    for (const TMQTTLinkChange Change : Changes)
      NoticeQueue.push_back(std::make_unique<TMQTTLinkNotice>(
          Change, TMQTTEnd{}, std::chrono::milliseconds(0), Fields.SessionPresent));
    const bool WasEmpty = AckQueue.empty();
    if (!ToOwner)
      AckQueue.push_back(std::make_unique<TMQTTMessageAck>(
          TMQTTMessageType::CONNACK, 0, 0, 0, 0, Fields.SessionPresent, Fields.Properties));
    for (const TCompletion& Done : Settled) AckQueue.push_back(CompletionAck(Done));
    Wake = Wake || (WasEmpty && !AckQueue.empty());
  }
  if (ToOwner) return Wake ? TO_OWNER_AND_WAKE : TO_OWNER;
  return Wake ? QUEUED_INTO_EMPTY : QUEUED;
}

// A QoS 2 publication is handed over once, when its PUBLISH first arrives; a resend (DUP) while
// its identifier awaits PUBREL is only acknowledged again. With the program's acknowledgements
// the identifier is held from its PUBREC on, and a resend while the program has it is dropped.
TMQTTClient::TDelivery TMQTTClient::HandlePublish(TPublishFields& Fields, bool ToOwner,
                                                  TMQTTReceipts* Receipts, uint64_t Generation) {
  if (Receipts && Fields.QoS != 0) {
    const bool Answered =
        Fields.QoS == 2 && Fields.Dup && FSession->AwaitsRelease(Fields.MessageID);
    Fields.Receipt = Receipts->Received(Generation, Fields.MessageID, Fields.QoS, Answered);
    if (Fields.Receipt == 0) return HANDLED;
  } else if (Fields.QoS == 2 && !FSession->ReceivedQoS2(Fields.MessageID, Fields.Dup)) {
    return HANDLED;
  }
  if (ToOwner) return TO_OWNER;
  const uint8_t Flags =
      MakeFixedHeader(TMQTTMessageType::PUBLISH, Fields.Dup, Fields.QoS, Fields.Retain) & 0x0F;
  std::lock_guard Guard(QueueLock);
  const bool WasEmpty = MessageQueue->Empty();
  MessageQueue->Push(Flags, std::move(Fields.Topic), std::move(Fields.Payload),
                     std::move(Fields.Properties), Fields.Receipt);
  return WasEmpty ? QUEUED_INTO_EMPTY : QUEUED;
}

// PUBREL is answered with PUBCOMP whether or not its identifier is known: a broker that resends
// it after a lost PUBCOMP must get one.
TMQTTClient::TDelivery TMQTTClient::HandlePublishAck(const TAckFields& Fields, TMQTTLevel Level,
                                                     TBytes& Reply, bool& Completed) {
  if (Fields.Type == TMQTTMessageType::PUBREL) {
    const bool Held = FSession->Released(Fields.MessageID);
    Reply = PublicationAckPacket(
        Level, TMQTTMessageType::PUBCOMP, Fields.MessageID,
        Held ? TMQTTReasonCode::SUCCESS : TMQTTReasonCode::PACKET_IDENTIFIER_NOT_FOUND);
    return HANDLED;
  }
  // The completion is queued in the same step as the session lets the publication go, so that
  // Unacknowledged never reads 0 while a completion is still on its way into the queue.
  std::lock_guard Guard(QueueLock);
  auto Outcome =
      FSession->Acknowledged(Fields.Type, Fields.MessageID, Fields.Reason, Fields.Properties);
  Reply = std::move(Outcome.Reply);
  Completed = Outcome.Done.has_value();
  if (!Completed) return HANDLED;
  const bool WasEmpty = AckQueue.empty();
  AckQueue.push_back(CompletionAck(*Outcome.Done));
  return WasEmpty ? QUEUED_INTO_EMPTY : QUEUED;
}

TMQTTClient::TDelivery TMQTTClient::HandlePingResp(bool ToOwner) {
  return ToOwner ? TO_OWNER : QueueAck(TMQTTMessageType::PINGRESP, 0, 0, 0);
}

TMQTTClient::TDelivery TMQTTClient::HandleSubAck(const TAckFields& Fields, bool ToOwner) {
  FSession->Answered(Fields.MessageID);
  if (ToOwner) return TO_OWNER;
  // Below level 5 the code is the granted QoS alone.
  const bool Level5 = SessionProtocol() == TMQTTProtocol::MQTT5;
  return QueueAck(TMQTTMessageType::SUBACK, Fields.MessageID, 0, Fields.Reason, 0, false,
                  Fields.Properties, Level5 ? Fields.Reason : 0);
}

TMQTTClient::TDelivery TMQTTClient::HandleUnsubAck(const TAckFields& Fields, bool ToOwner) {
  FSession->Answered(Fields.MessageID);
  if (ToOwner) return TO_OWNER;
  return QueueAck(TMQTTMessageType::UNSUBACK, Fields.MessageID, Refusal(Fields.Reason), 0, 0, false,
                  Fields.Properties, Fields.Reason);
}

TMQTTClient::TDelivery TMQTTClient::QueueAck(TMQTTMessageType MessageType, int32_t MessageID,
                                             int32_t ReturnCode, int32_t GrantedQoS, uint64_t Token,
                                             bool SessionPresent,
                                             std::shared_ptr<const TMQTTProperties> Properties,
                                             uint8_t ReasonCode) {
  const bool WasEmpty = Append(
      QueueLock, AckQueue,
      std::make_unique<TMQTTMessageAck>(MessageType, MessageID, ReturnCode, GrantedQoS, Token,
                                        SessionPresent, std::move(Properties), ReasonCode));
  return WasEmpty ? QUEUED_INTO_EMPTY : QUEUED;
}

std::unique_ptr<TMQTTMessageAck> TMQTTClient::CompletionAck(const TCompletion& Done) {
  const int32_t ReturnCode = Done.Delivered              ? 0
                             : Done.Unconfirmed          ? DeliveryUnconfirmed
                             : Refusal(Done.Reason) != 0 ? Refusal(Done.Reason)
                                                         : NotDelivered;
  return std::make_unique<TMQTTMessageAck>(
      Done.QoS == 1 ? TMQTTMessageType::PUBACK : TMQTTMessageType::PUBCOMP, Done.MessageID,
      ReturnCode, Done.QoS, Done.Token, false, Done.Properties, Done.Reason);
}

// On the main thread itself: nothing to wake.
void TMQTTClient::QueueCompletion(const TCompletion& Done) {
  Append(QueueLock, AckQueue, CompletionAck(Done));
}

// ---- Taking (on the owner's thread) ----

namespace {
template <class T>
std::unique_ptr<T> TakeOldest(std::mutex& Lock, std::deque<std::unique_ptr<T>>& Queue) {
  std::lock_guard Guard(Lock);
  if (Queue.empty()) return nullptr;
  auto Oldest = std::move(Queue.front());
  Queue.pop_front();
  return Oldest;
}
}  // namespace

std::unique_ptr<TMQTTMessage> TMQTTClient::NextMessage() {
  std::optional<TQueuedPublication> Oldest;
  {
    std::lock_guard Guard(QueueLock);
    Oldest = MessageQueue->Take();
  }
  if (!Oldest) return nullptr;
  return std::make_unique<TMQTTMessage>(std::move(Oldest->Topic), std::move(Oldest->Payload),
                                        Oldest->Retain(), Oldest->QoS(), Oldest->Dup(),
                                        std::move(Oldest->Properties), Oldest->Receipt);
}

bool TMQTTClient::Acknowledge(const TMQTTMessage& Message) {
  if (!OnMainThread() || !FReceipts->Acknowledge(Message.Receipt)) return false;
  if (!FReadThread) return true;
  FReceipts->Drain(FGeneration, AnswerInto(FReadThread.get(), *FSession));
  FReadThread->RoomMade();
  return true;
}
std::unique_ptr<TMQTTMessageAck> TMQTTClient::NextAck() {
  return TakeOldest(QueueLock, AckQueue);
}
std::unique_ptr<TMQTTLinkNotice> TMQTTClient::NextLinkNotice() {
  return TakeOldest(QueueLock, NoticeQueue);
}

}  // namespace Tarvisk
