// The client's contract explored at random rather than along one path: one or two clients, each
// against a scripted broker that answers, stalls, closes, resets and stops inside a packet at
// random, driven through every call and every ending the headers allow. Calls come from the main
// thread, from callbacks that hand them over, from another thread; the main thread serves in
// CheckSynchronize batches and in ServeUntil waits, and its wake hook takes a lock that the main
// thread holds at times.
//
// Each round has its own seed. A failing round prints it; TARVISK_CONTRACT_SEED=<seed> replays that
// round alone. TARVISK_CONTRACT_SECONDS bounds the whole run (default 50).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MQTT.h"
#include "MQTTReadThread.h"
#include "MainLoop.h"
#include "MainThread.h"
#include "OpenSockets.h"
#include "ScriptedBroker.h"
#include "Thread.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

std::optional<uint64_t> EnvironmentNumber(const char* Name) {
  const char* Text = std::getenv(Name);
  if (Text == nullptr || *Text == '\0') return std::nullopt;
  return std::strtoull(Text, nullptr, 10);
}

// Ends the program when a round hangs, naming the seed that replays it.
class TRoundWatchdog {
 public:
  TRoundWatchdog(std::chrono::seconds Limit, uint64_t Seed)
      : FThread([this, Limit, Seed] {
          std::unique_lock Lock(FLock);
          if (!FCancelled.wait_for(Lock, Limit, [this] { return FDone; })) {
            std::fprintf(stderr, "round hung for %lld s; replay: TARVISK_CONTRACT_SEED=%llu\n",
                         static_cast<long long>(Limit.count()),
                         static_cast<unsigned long long>(Seed));
            std::_Exit(1);
          }
        }) {}
  ~TRoundWatchdog() {
    {
      std::lock_guard Lock(FLock);
      FDone = true;
    }
    FCancelled.notify_all();
    FThread.join();
  }
  TRoundWatchdog(const TRoundWatchdog&) = delete;
  TRoundWatchdog& operator=(const TRoundWatchdog&) = delete;

 private:
  std::mutex FLock;
  std::condition_variable FCancelled;
  bool FDone = false;
  std::thread FThread;
};

// What a round found wrong, from any thread.
class TFaults {
 public:
  void Add(const std::string& What) {
    std::lock_guard Guard(FLock);
    FList.push_back(What);
  }
  std::vector<std::string> List() const {
    std::lock_guard Guard(FLock);
    return FList;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FList;
};

// A broker for one client, played on its own thread from a seed. It publishes numbered
// payloads at QoS 0, 1 and 2 (a QoS 2 one now and then resent with DUP before its PUBREL),
// answers pings, subscriptions and the client's publications (or leaves them unanswered), and at
// random stalls, closes, resets or stops in the middle of a packet. It checks what only the wire
// shows: no packet after DISCONNECT, no ping storm, that a client pinging by itself ends a
// connection whose broker went silent, that a new publication never carries an identifier still
// in flight, and that the client acknowledges only what the broker sent.
class TRandomBroker {
 public:
  TRandomBroker(uint64_t Seed, uint16_t KeepAlive, bool PingWhenIdle, TFaults& Faults,
                const std::atomic<int>& OwnPings)
      : FRandom(Seed),
        FKeepAlive(KeepAlive),
        FPings(PingWhenIdle && KeepAlive > 0),
        FFaults(Faults),
        FOwnPings(OwnPings),
        FThread([this] { Run(); }) {}
  ~TRandomBroker() {
    FStop = true;
    FThread.join();
  }
  TRandomBroker(const TRandomBroker&) = delete;
  TRandomBroker& operator=(const TRandomBroker&) = delete;

  int Port() const { return FBroker.Port(); }
  bool Accepted() const { return FAcceptedConnection; }
  // True once the client has closed the connection the broker accepted.
  bool ClientClosed() const { return FClosed; }
  // True while the broker is silent towards a client that pings by itself: that client must end
  // the connection by itself, so the round sends it nothing that would put its ping off.
  bool AwaitsTheClientsEnd() const { return FAwaitsEnd; }

 private:
  void Run() {
    while (!FStop && !FBroker.Accept(50ms)) {
    }
    if (FStop) return;
    FAcceptedConnection = true;
    const auto Began = TClock::now();
    TScriptedBroker::Bytes Pending;
    while (!FStop && !FGone) {
      const auto Got = FBroker.ReadSome(5ms);
      if (!Got) break;
      Pending.insert(Pending.end(), Got->begin(), Got->end());
      while (const auto Packet = TakePacket(Pending)) {
        FLastFromClient = TClock::now();
        OnPacket(*Packet);
      }
      Act();
    }
    FClosed = true;
    FAwaitsEnd = false;
    CheckPingRate(TClock::now() - Began);
  }

  // One whole packet off the front of Pending, if it holds one.
  static std::optional<TScriptedBroker::Bytes> TakePacket(TScriptedBroker::Bytes& Pending) {
    size_t Remaining = 0;
    size_t Pos = 1;
    for (int Shift = 0;; Shift += 7) {
      if (Pos >= Pending.size()) return std::nullopt;
      const uint8_t Byte = Pending[Pos++];
      Remaining |= static_cast<size_t>(Byte & 0x7F) << Shift;
      if ((Byte & 0x80) == 0) break;
    }
    if (Pending.size() < Pos + Remaining) return std::nullopt;
    TScriptedBroker::Bytes Packet(Pending.begin(),
                                  Pending.begin() + static_cast<std::ptrdiff_t>(Pos + Remaining));
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Pos + Remaining));
    return Packet;
  }

  void OnPacket(const TScriptedBroker::Bytes& Packet) {
    if (FDisconnected) FFaults.Add("a packet after DISCONNECT: " + DescribePacket(Packet));
    switch (Packet[0] >> 4) {
      case 1: {  // CONNECT
        const auto Choice = FRandom() % 20;
        if (Choice == 0) {
          FBroker.Send(Hex("20 02 00 05"));
        } else if (Choice == 1) {
          Silence();
        } else {
          FAccepted = FBroker.Send(Hex("20 02 00 00"));
        }
        break;
      }
      case 3:  // PUBLISH from the client
        OnClientPublish(Packet);
        break;
      case 4:  // PUBACK
      case 5:  // PUBREC
      case 7:  // PUBCOMP
        OnClientAck(Packet);
        break;
      case 6:  // PUBREL: the client's QoS 2 publication is released
        if (FClientQoS2.erase(Id(Packet)) == 0)
          FFaults.Add("a PUBREL for no PUBREC: " + DescribePacket(Packet));
        if (!FSilent && FRandom() % 8 != 0) FBroker.Send({0x70, 0x02, Packet[2], Packet[3]});
        break;
      case 8:  // SUBSCRIBE: the identifier follows the fixed header
        if (!FSilent) FBroker.Send({0x90, 0x03, Packet[2], Packet[3], 0x00});
        break;
      case 12:  // PINGREQ
        ++FPingsSeen;
        if (!FSilent) FBroker.Send(Hex("D0 00"));
        break;
      case 14:  // DISCONNECT
        FDisconnected = true;
        break;
      default:
        break;
    }
  }

  // Between reads: publications, and now and then a fault.
  void Act() {
    if (FSilent) {
      // A client that pings by itself ends a silent connection a keep-alive after its unanswered
      // PINGREQ, which goes out half a keep-alive after its last packet: a generous bound here.
      const auto Allowed = std::chrono::seconds(2 * FKeepAlive + 3);
      if (FPings && TClock::now() - std::max(FSilentSince, FLastFromClient) > Allowed) {
        FFaults.Add("a client pinging every " + std::to_string(FKeepAlive) +
                    " s kept a silent broker's connection for " + std::to_string(Allowed.count()) +
                    " s");
        FGone = true;
      }
      return;
    }
    if (!FAccepted) return;
    if (FRandom() % 3 == 0) {
      for (auto Count = FRandom() % 5; Count > 0; --Count) Publish();
    }
    switch (FRandom() % 400) {
      case 0:
        FBroker.CloseClient();
        FGone = true;
        break;
      case 1:
        FBroker.ResetClient();
        FGone = true;
        break;
      case 2:
        Silence();
        break;
      case 3: {
        // A packet cut off in its fixed header, its length or its data.
        static const char* const Cuts[] = {"30", "30 85", "30 05 00 01"};
        FBroker.Send(Hex(Cuts[FRandom() % 3]));
        Silence();
        break;
      }
      default:
        break;
    }
  }

  static uint16_t Id(const TScriptedBroker::Bytes& Packet) {
    return static_cast<uint16_t>(Packet[2] << 8 | Packet[3]);
  }

  // A publication of the client: a new one takes an identifier that is free. Most are
  // acknowledged at once; some never are.
  void OnClientPublish(const TScriptedBroker::Bytes& Packet) {
    const int QoS = (Packet[0] >> 1) & 0x03;
    if (QoS == 0) return;
    const size_t At = 4 + static_cast<size_t>(Packet[2] << 8 | Packet[3]);
    if (Packet.size() < At + 2) {
      FFaults.Add("a PUBLISH without its identifier: " + DescribePacket(Packet));
      return;
    }
    const auto MessageID = static_cast<uint16_t>(Packet[At] << 8 | Packet[At + 1]);
    const bool Dup = (Packet[0] & 0x08) != 0;
    if (!FClientInFlight.insert(MessageID).second && !Dup)
      FFaults.Add("identifier " + std::to_string(MessageID) + " reused while in flight");
    if (FSilent || FRandom() % 10 == 0) return;
    FClientInFlight.erase(MessageID);
    if (QoS == 2) FClientQoS2.insert(MessageID);
    FBroker.Send({static_cast<uint8_t>(QoS == 1 ? 0x40 : 0x50), 0x02,
                  static_cast<uint8_t>(MessageID >> 8), static_cast<uint8_t>(MessageID)});
  }

  // The client's answer to a publication of ours at QoS 1 or 2.
  void OnClientAck(const TScriptedBroker::Bytes& Packet) {
    const uint16_t MessageID = Id(Packet);
    const auto Awaited = FAwaited.find(MessageID);
    const uint8_t Type = Packet[0] >> 4;
    if (Awaited == FAwaited.end() || Awaited->second != Type) {
      FFaults.Add("an acknowledgement of nothing awaited: " + DescribePacket(Packet));
      return;
    }
    if (Type == 4 || Type == 7) {
      FAwaited.erase(Awaited);
      return;
    }
    // PUBREC: now and then the publication comes again with DUP first, which the client answers
    // with PUBREC again and does not hand over a second time.
    if (!FSilent && FRandom() % 4 == 0) {
      FSent[MessageID][0] |= 0x08;
      FBroker.Send(FSent[MessageID]);
      FAwaited[MessageID] = 5;
      return;
    }
    Awaited->second = 7;
    if (!FSilent) FBroker.Send({0x62, 0x02, Packet[2], Packet[3]});
  }

  void Publish() {
    const std::string Number = std::to_string(++FPublished);
    const auto QoS = static_cast<uint8_t>(FRandom() % 3);
    const uint16_t MessageID = ++FNextId == 0 ? ++FNextId : FNextId;
    if (QoS > 0 && FAwaited.count(MessageID) != 0) {
      --FPublished;
      return;
    }
    TScriptedBroker::Bytes Packet = {static_cast<uint8_t>(0x30 | QoS << 1),
                                     static_cast<uint8_t>(3 + (QoS > 0 ? 2 : 0) + Number.size()),
                                     0x00, 0x01, 't'};
    if (QoS > 0) {
      Packet.push_back(static_cast<uint8_t>(MessageID >> 8));
      Packet.push_back(static_cast<uint8_t>(MessageID));
      FAwaited[MessageID] = QoS == 1 ? 4 : 5;
      FSent[MessageID] = Packet;
      FSent[MessageID].insert(FSent[MessageID].end(), Number.begin(), Number.end());
    }
    Packet.insert(Packet.end(), Number.begin(), Number.end());
    FBroker.Send(Packet);
  }

  void Silence() {
    FSilent = true;
    FSilentSince = TClock::now();
    FAwaitsEnd = FPings;
  }

  // A client pings by itself at most once per half keep-alive.
  void CheckPingRate(TClock::duration Lasted) {
    const auto Half = std::chrono::milliseconds(FKeepAlive * 1000 / 2);
    const int64_t Allowed =
        FOwnPings + (FPings ? 2 * (Lasted / std::max(Half, std::chrono::milliseconds(1))) + 3 : 0);
    if (FPingsSeen > Allowed) {
      FFaults.Add(
          std::to_string(FPingsSeen) + " PINGREQs in " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Lasted).count()) +
          " ms with a keep-alive of " + std::to_string(FKeepAlive) + " s");
    }
  }

  TScriptedBroker FBroker;
  std::mt19937_64 FRandom;
  const uint16_t FKeepAlive;
  const bool FPings;
  TFaults& FFaults;
  const std::atomic<int>& FOwnPings;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FAcceptedConnection{false};
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FAwaitsEnd{false};
  bool FGone = false;
  bool FAccepted = false;
  bool FSilent = false;
  bool FDisconnected = false;
  TClock::time_point FSilentSince;
  TClock::time_point FLastFromClient;
  int FPublished = 0;
  int64_t FPingsSeen = 0;
  // Our publications at QoS 1 and 2: the packet type awaited from the client for each identifier
  // (PUBACK 4, PUBREC 5, PUBCOMP 7), and the packets as sent, for a resend.
  std::map<uint16_t, uint8_t> FAwaited;
  std::map<uint16_t, TScriptedBroker::Bytes> FSent;
  uint16_t FNextId = 0;
  // The client's publications: identifiers not yet acknowledged, and QoS 2 ones awaiting PUBREL.
  std::set<uint16_t> FClientInFlight;
  std::set<uint16_t> FClientQoS2;
  std::thread FThread;
};

enum TDelivery { DELIVER_QUEUED, DELIVER_TO_CALLBACK, DELIVER_TO_HANDING_CALLBACK };
enum TEnding { END_ABORT, END_DISCONNECT, END_DESTROY };

// One client of a round, with what it received and the broker it talks to.
struct TSlot {
  std::unique_ptr<TMQTTClient> Client;
  std::unique_ptr<TRandomBroker> Broker;
  TDelivery Delivery = DELIVER_QUEUED;
  std::atomic<int> OwnPings{0};
  std::shared_ptr<const TThreadEnd> End;
  std::thread::id Thread;
  // Set once the client is destroyed: nothing of it may reach the program afterwards.
  std::atomic<bool> Destroyed{false};
  std::mutex Lock;
  std::vector<int> Received;
  // Publications at QoS 1 and 2 the client took, and how often each token completed.
  bool CleanSession = true;
  std::vector<uint64_t> Tokens;
  std::map<uint64_t, int> Completions;
  int CompletionsTaken = 0;
  // The client reconnects by itself: its broker takes one connection, so every later attempt
  // waits for a CONNACK or pauses until the round stops it.
  bool Reconnects = false;
};

class TRound {
 public:
  explicit TRound(uint64_t Seed) : FRandom(Seed) {}

  std::vector<std::string> Play() {
    const size_t SocketsBefore = OpenSockets();
    MainThread::SetWakeHook([this] {
      CountWake(&TWakes::Begun);
      {
        std::lock_guard Guard(FHookLock);
        ++FHooks;
      }
      CountWake(&TWakes::Ended);
    });
    FCount = 1 + FRandom() % 2;
    // Handing callbacks and a thread that hands endings over wait for the main thread; a main
    // thread that holds the hook's lock cannot serve them (the hook runs as they hand over).
    FHoldsHookLock = FRandom() % 3 == 0;
    for (size_t I = 0; I < FCount; ++I) StartClient(static_cast<int>(I));
    std::thread Ender;
    if (!FHoldsHookLock && FRandom() % 2 == 0) Ender = HandEndingOver();
    const bool NothingHandedOver =
        !Ender.joinable() && std::all_of(FSlots.begin(), FSlots.end(), [](const auto& Slot) {
          return Slot->Delivery == DELIVER_TO_CALLBACK;
        });
    const auto Until = TClock::now() + std::chrono::milliseconds(100 + FRandom() % 1400);
    while (TClock::now() < Until) Step();
    // A broker gone silent waits for its client to notice; the keep-alive is 3 s at most.
    while (std::any_of(FSlots.begin(), FSlots.end(), [](const auto& Slot) {
      return Slot->Client && Slot->Broker->AwaitsTheClientsEnd();
    }))
      Step();
    for (size_t I = 0; I < FSlots.size(); ++I) EndClient(I, RandomEnding());
    if (Ender.joinable()) {
      ServeUntil([this] { return FEnderDone.load(); }, 20s);
      Ender.join();
    }
    Check(SocketsBefore);
    MainThread::SetWakeHook(nullptr);
    if (NothingHandedOver) CheckWakes();
    return FFaults.List();
  }

 private:
  void StartClient(int Index) {
    auto& Slot = *FSlots.emplace_back(std::make_unique<TSlot>());
    const auto KeepAlive = static_cast<uint16_t>(FRandom() % 4);
    const bool Pings = FRandom() % 4 != 0;
    Slot.Delivery = FHoldsHookLock ? static_cast<TDelivery>(FRandom() % 2)
                                   : static_cast<TDelivery>(FRandom() % 3);
    Slot.Broker =
        std::make_unique<TRandomBroker>(FRandom(), KeepAlive, Pings, FFaults, Slot.OwnPings);
    Slot.Client = std::make_unique<TMQTTClient>("127.0.0.1", Slot.Broker->Port());
    Slot.Client->ClientId = "contract" + std::to_string(Index);
    Slot.Client->KeepAlive = KeepAlive;
    Slot.Client->PingWhenIdle = Pings;
    Slot.CleanSession = FRandom() % 3 != 0;
    Slot.Client->Options.CleanSession = Slot.CleanSession;
    Slot.Client->Options.InFlightWindow = static_cast<uint16_t>(1 + FRandom() % 4);
    Slot.Client->Options.QueueLimit = FRandom() % 4;
    Slot.Reconnects = FRandom() % 3 == 0;
    if (Slot.Reconnects) {
      Slot.Client->Options.Reconnect = true;
      Slot.Client->Options.ReconnectFirstDelay = std::chrono::milliseconds(1 + FRandom() % 30);
      Slot.Client->Options.ReconnectMaxDelay = 4 * Slot.Client->Options.ReconnectFirstDelay;
    }
    if (Slot.Delivery != DELIVER_QUEUED) SetCallbacks(Slot, Index);
    Slot.Client->Connect();
    Slot.End = Slot.Client->ReadThread()->EndSignal();
    Slot.Thread = Slot.Client->ReadThread()->ThreadId();
  }

  void SetCallbacks(TSlot& Slot, int Index) {
    const bool Hands = Slot.Delivery == DELIVER_TO_HANDING_CALLBACK;
    // Each callback draws from its own generator: it runs on the receive thread.
    auto Random = std::make_shared<std::mt19937_64>(FRandom());
    const auto Late = [this, &Slot](const char* What) {
      if (Slot.Destroyed) FFaults.Add(std::string(What) + " after the client's destruction");
    };
    Slot.Client->OnPublish = [this, &Slot, Index, Hands, Random, Late](
                                 TObject*, const std::string&, const std::string& Payload, bool) {
      Late("a publication callback");
      {
        std::lock_guard Guard(Slot.Lock);
        Slot.Received.push_back(std::stoi(Payload));
      }
      if (Hands && (*Random)() % 3 == 0) HandOver(Index, *Random);
    };
    Slot.Client->OnConnAck = [this, Index, Hands, Random, Late](TObject*, int32_t) {
      Late("a CONNACK callback");
      if (Hands) HandOver(Index, *Random);
    };
    Slot.Client->OnPingResp = [Late](TObject*) { Late("a PINGRESP callback"); };
    Slot.Client->OnSubAck = [Late](TObject*, int32_t, int32_t) { Late("a SUBACK callback"); };
    Slot.Client->OnUnSubAck = [Late](TObject*, int32_t) { Late("an UNSUBACK callback"); };
  }

  // Receive thread: hands the main thread nothing much, or the end of this client or another.
  void HandOver(int Index, std::mt19937_64& Random) {
    const auto Choice = Random() % 6;
    const auto Target = Choice < 3 ? static_cast<size_t>(Index) : Random() % FCount;
    const auto Way = static_cast<TEnding>(Random() % 3);
    MainThread::Synchronize([this, Choice, Target, Way] {
      if (Choice % 3 == 0) EndClient(Target, Way);
    });
  }

  // Another thread hands calls to the main thread, as a program's worker would, and last the
  // end of a client.
  std::thread HandEndingOver() {
    const auto Target = static_cast<size_t>(FRandom() % FSlots.size());
    const auto Way = RandomEnding();
    const auto Calls = FRandom() % 20;
    const auto Pause = std::chrono::milliseconds(1 + FRandom() % 40);
    return std::thread([this, Target, Way, Calls, Pause] {
      for (auto Call = Calls; Call > 0; --Call) {
        std::this_thread::sleep_for(Pause);
        MainThread::Synchronize([] {});
      }
      MainThread::Synchronize([this, Target, Way] { EndClient(Target, Way); });
      FEnderDone = true;
      MainThread::Notify();
    });
  }

  TEnding RandomEnding() { return static_cast<TEnding>(FRandom() % 3); }

  // One step of the main thread: serve, call, take, or end a client.
  void Step() {
    const auto Choice = FRandom() % 16;
    TSlot& Slot = *FSlots[FRandom() % FSlots.size()];
    TMQTTClient* const Client = Slot.Broker->AwaitsTheClientsEnd() ? nullptr : Slot.Client.get();
    switch (Choice) {
      case 0:
      case 1:
      case 2:
        MainThread::ServeUntil([] { return false; }, std::chrono::milliseconds(FRandom() % 20));
        break;
      case 3:
      case 4:
      case 5:
        // An event loop busy elsewhere: calls gather into one batch.
        std::this_thread::sleep_for(std::chrono::milliseconds(FRandom() % 30));
        MainThread::CheckSynchronize();
        break;
      case 6:
        if (Client) Client->Publish("t", "p");
        break;
      case 7:
        if (Client) {
          const auto QoS = static_cast<uint8_t>(1 + FRandom() % 2);
          if (const uint64_t Token = Client->Publish("t", "p", false, QoS))
            Slot.Tokens.push_back(Token);
        }
        break;
      case 8:
        if (Client) Client->Subscribe("t");
        break;
      case 9:
        if (Client) {
          ++Slot.OwnPings;
          Client->SendPing();
        }
        break;
      case 10:
      case 11:
      case 12:
        if (Client) Take(Slot);
        break;
      case 13:
        if (Client && FRandom() % 8 == 0) EndClient(IndexOf(Slot), RandomEnding());
        break;
      default:
        std::this_thread::sleep_for(std::chrono::milliseconds(FRandom() % 3));
        break;
    }
  }

  size_t IndexOf(const TSlot& Slot) const {
    for (size_t I = 0; I < FSlots.size(); ++I)
      if (FSlots[I].get() == &Slot) return I;
    return 0;
  }

  // Main thread: what the queues hold.
  void Take(TSlot& Slot) {
    while (auto Message = Slot.Client->NextMessage()) {
      std::lock_guard Guard(Slot.Lock);
      Slot.Received.push_back(std::stoi(Message->Payload));
    }
    while (const auto Ack = Slot.Client->NextAck()) {
      if (Ack->MessageType != TMQTTMessageType::PUBACK &&
          Ack->MessageType != TMQTTMessageType::PUBCOMP)
        continue;
      ++Slot.CompletionsTaken;
      if (++Slot.Completions[Ack->Token] > 1)
        FFaults.Add("publication " + std::to_string(Ack->Token) + " completed twice");
    }
    while (const auto Notice = Slot.Client->NextLinkNotice()) {
      if (!Slot.Reconnects) FFaults.Add("a link notice without reconnect");
      const bool HasReason = Notice->End.Reason != TMQTTEndReason::NONE;
      if (HasReason != (Notice->Change != TMQTTLinkChange::RESTORED))
        FFaults.Add("a link notice without its reason, or a restoration with one");
    }
    Follow(Slot);
  }

  // Main thread: the receive thread a reconnecting client runs now, once the last one's end has
  // been served (that one has closed its connection and calls nothing more).
  static void Follow(TSlot& Slot) {
    if (!Slot.Client || !Slot.Client->ReadThread()) return;
    Slot.End = Slot.Client->ReadThread()->EndSignal();
    Slot.Thread = Slot.Client->ReadThread()->ThreadId();
  }

  // Main thread, at any depth of serving: ends one client, at times holding the hook's lock.
  void EndClient(size_t Index, TEnding Way) {
    if (Index >= FSlots.size() || !FSlots[Index]->Client) return;
    TSlot& Slot = *FSlots[Index];
    Follow(Slot);
    std::unique_lock<std::mutex> HookLock(FHookLock, std::defer_lock);
    if (FHoldsHookLock) {
      HookLock.lock();
      // The receive threads go on meanwhile, and their wakes wait for this lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + FRandom() % 10));
    }
    switch (Way) {
      case END_ABORT:
        Slot.Client->AbortConnection();
        break;
      case END_DISCONNECT:
        if (!Slot.Client->Disconnect()) Slot.Client->AbortConnection();
        break;
      case END_DESTROY:
        Destroy(Slot, HookLock.owns_lock());
        break;
    }
  }

  // Wake hook calls per thread, begun and ended.
  struct TWakes {
    int Begun = 0;
    int Ended = 0;
  };
  void CountWake(int TWakes::*Which) {
    std::lock_guard Guard(FWakesLock);
    ++(FWakes[std::this_thread::get_id()].*Which);
  }
  TWakes WakesOf(std::thread::id Thread) {
    std::lock_guard Guard(FWakesLock);
    return FWakes[Thread];
  }

  // The destructor closes the connection before it returns, and nothing of the client reaches
  // the program afterwards. The exceptions: inside a call that its own callback waits for, and
  // while its thread is on its way into the wake hook or inside it, where it may wait for a lock
  // this thread holds. A thread on its way in may enter the hook only after the destructor has
  // returned, so whether it was waking is known once it has ended (Check).
  void Destroy(TSlot& Slot, bool HoldsHookLock) {
    // A thread whose end the client has taken has closed its connection and calls nothing more.
    const bool Waits = !MainThread::Serves(Slot.Thread) && Slot.Client->ReaderRunning();
    const TWakes Before = WakesOf(Slot.Thread);
    auto Client = std::move(Slot.Client);
    Client.reset();
    Slot.Destroyed = true;
    if (Waits && !HoldsHookLock && !Slot.End->Ended) FLeftRunning.push_back({&Slot, Before});
  }

  // Once every thread has ended: a thread the destructor left running was waking then, or the
  // destructor broke its promise.
  void CheckLeftRunning() {
    for (const auto& [Slot, Before] : FLeftRunning) {
      const bool Waking =
          Before.Begun != Before.Ended || WakesOf(Slot->Thread).Begun != Before.Begun;
      if (!Waking) FFaults.Add("the destructor returned before its thread had ended");
    }
  }

  // Callbacks that take every notification wake the main thread for nothing but their threads'
  // ends, however many publications they take.
  void CheckWakes() {
    // Each attempt of a reconnecting client ends with a wake of its own.
    if (std::any_of(FSlots.begin(), FSlots.end(),
                    [](const auto& Slot) { return Slot->Reconnects; }))
      return;
    size_t Delivered = 0;
    // Completions of publications always go to the queue, and each may wake once.
    int Completions = 0;
    for (const auto& Slot : FSlots) {
      Delivered += Slot->Received.size();
      Completions += Slot->CompletionsTaken;
    }
    std::lock_guard Guard(FHookLock);
    if (FHooks > 2 * static_cast<int>(FCount) + 2 + Completions)
      FFaults.Add(std::to_string(FHooks) + " wakes for " + std::to_string(Delivered) +
                  " publications to callbacks");
  }

  void Check(size_t SocketsBefore) {
    for (auto& Owned : FSlots) {
      TSlot& Slot = *Owned;
      if (!WaitForThreadEnd(Slot.End, 20000ms)) FFaults.Add("a receive thread never ended");
      if (!Slot.Client) continue;
      Take(Slot);
      // A clean session's publications all end, acknowledged or reported as not delivered; a
      // kept one holds back what is not complete for the next connection.
      if (!Slot.CleanSession) continue;
      for (const uint64_t Token : Slot.Tokens) {
        if (Slot.Completions[Token] == 1) continue;
        FFaults.Add("publication " + std::to_string(Token) + " never completed");
        break;
      }
    }
    CheckLeftRunning();
    for (auto& Owned : FSlots) {
      TSlot& Slot = *Owned;
      Slot.Client.reset();
      Slot.Destroyed = true;
      if (!ServeUntil([&Slot] { return Slot.Broker->ClientClosed(); }, 3000ms) &&
          Slot.Broker->Accepted())
        FFaults.Add("the broker never saw its connection close");
      Slot.Broker.reset();
      std::lock_guard Guard(Slot.Lock);
      for (size_t I = 0; I < Slot.Received.size(); ++I) {
        if (Slot.Received[I] != static_cast<int>(I) + 1) {
          FFaults.Add("publication " + std::to_string(Slot.Received[I]) + " delivered as number " +
                      std::to_string(I + 1));
          break;
        }
      }
    }
    if (OpenSockets() != SocketsBefore) FFaults.Add("a socket was left open");
  }

  std::mt19937_64 FRandom;
  TFaults FFaults;
  // How many clients the round has; fixed before the first starts, read by their callbacks.
  size_t FCount = 0;
  std::vector<std::unique_ptr<TSlot>> FSlots;
  std::mutex FHookLock;
  std::mutex FWakesLock;
  std::map<std::thread::id, TWakes> FWakes;
  // The clients whose destructor returned before their thread had ended, and the wakes their
  // thread had begun and ended by then.
  std::vector<std::pair<TSlot*, TWakes>> FLeftRunning;
  int FHooks = 0;
  bool FHoldsHookLock = false;
  std::atomic<bool> FEnderDone{false};
};

TEST(ClientContract, HoldsUnderRandomUseAndRandomBrokers) {
  const auto Replay = EnvironmentNumber("TARVISK_CONTRACT_SEED");
  const auto Budget =
      std::chrono::seconds(EnvironmentNumber("TARVISK_CONTRACT_SECONDS").value_or(50));
  const uint64_t First = Replay.value_or(std::random_device()());
  const auto Deadline = TClock::now() + Budget;
  int Rounds = 0;
  for (uint64_t Seed = First; Rounds == 0 || (!Replay && TClock::now() < Deadline); ++Seed) {
    ++Rounds;
    TRoundWatchdog Watch(60s, Seed);
    for (const auto& Fault : TRound(Seed).Play())
      ADD_FAILURE() << Fault << "; replay: TARVISK_CONTRACT_SEED=" << Seed;
  }
  std::printf("%d rounds from seed %llu\n", Rounds, static_cast<unsigned long long>(First));
}

}  // namespace
