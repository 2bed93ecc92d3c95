// The client's contract explored at random rather than along one path: one or two clients, each
// against a scripted broker that answers, stalls, closes, resets and stops inside a packet at
// random, driven through every call and every ending the headers allow. Calls come from the main
// thread, from callbacks that hand them over, from another thread; the main thread serves in
// CheckSynchronize batches and in ServeUntil waits, and its wake hook takes a lock that the main
// thread holds at times. One client in three speaks MQTT 5, to a broker that does too: the round
// then also holds the client to what level 5 adds (reason codes, properties, the broker's limits).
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
#include <deque>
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
#include "MQTTCodec.h"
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

// ---- Level 5: what a broker may say, and the properties it and the client send ----

// The reason codes the protocol lets each acknowledgement carry, success first.
constexpr uint8_t PublicationCodes[] = {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99};
constexpr uint8_t PubCompCodes[] = {0x00, 0x92};
// SUBACK for a request at QoS 0: granted, or refused.
constexpr uint8_t SubAckCodes[] = {0x00, 0x80, 0x83, 0x87, 0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2};
constexpr uint8_t UnsubAckCodes[] = {0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91};
constexpr uint8_t ConnAckRefusals[] = {0x80, 0x83, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x97};
constexpr uint8_t FirstRefusal = 0x80;

// A code of the list: its success half the time, else any.
template <size_t Count>
uint8_t PickCode(std::mt19937_64& Random, const uint8_t (&Codes)[Count]) {
  return Random() % 2 == 0 ? Codes[0] : Codes[Random() % Count];
}

void AddUserProperties(std::mt19937_64& Random, TMQTTProperties& Properties) {
  // Repeats and an empty value included: their order and repeats are the program's to see.
  for (auto Count = 1 + Random() % 3; Count > 0; --Count)
    Properties.UserProperties.push_back(
        {"k" + std::to_string(Random() % 3), Random() % 4 == 0 ? "" : std::to_string(Random())});
}

// A publication's properties, none half the time. A broker's may carry Subscription Identifiers,
// a client's none.
TMQTTProperties PublicationProperties(std::mt19937_64& Random, bool FromBroker) {
  TMQTTProperties Properties;
  if (Random() % 2 == 0) return Properties;
  if (Random() % 3 == 0) Properties.PayloadFormatIndicator = static_cast<uint8_t>(Random() % 2);
  if (Random() % 3 == 0) Properties.MessageExpiryInterval = static_cast<uint32_t>(Random());
  if (Random() % 3 == 0) Properties.ContentType = "text/plain";
  if (Random() % 3 == 0) Properties.ResponseTopic = "r/" + std::to_string(Random() % 100);
  if (Random() % 3 == 0) Properties.CorrelationData = TBytes{0x00, static_cast<uint8_t>(Random())};
  if (FromBroker && Random() % 3 == 0)
    for (auto Count = 1 + Random() % 2; Count > 0; --Count)
      Properties.SubscriptionIdentifiers.push_back(
          static_cast<uint32_t>(1 + Random() % 268'435'455));
  if (Random() % 3 == 0) AddUserProperties(Random, Properties);
  return Properties;
}

// The properties of the client's publication numbered Number: both the round and the broker
// work them out from the number.
TMQTTProperties ClientPublicationProperties(int Number) {
  std::mt19937_64 Random(static_cast<uint64_t>(Number));
  return PublicationProperties(Random, false);
}

// An acknowledgement's properties: none half the time, else a Reason String, user properties or
// both.
TMQTTProperties AckProperties(std::mt19937_64& Random) {
  TMQTTProperties Properties;
  const auto Choice = Random() % 6;
  if (Choice < 3) return Properties;
  if (Choice != 4) Properties.ReasonString = "why " + std::to_string(Random() % 1000);
  if (Choice != 3) AddUserProperties(Random, Properties);
  return Properties;
}

// A packet of that fixed header whose data Body writes.
TBytes MakePacket(uint8_t Header, const std::function<void(TWireWriter&)>& Body) {
  TBytes Data;
  TWireWriter Into(Data);
  Body(Into);
  TBytes Packet{Header};
  TWireWriter Whole(Packet);
  Whole.VarInt(Data.size());
  Whole.Raw(Data);
  return Packet;
}

// What follows a packet's remaining length.
TByteView DataOf(const TBytes& Packet) {
  size_t At = 1;
  while (At < Packet.size() && (Packet[At++] & 0x80) != 0) {
  }
  return TByteView(Packet).subspan(At);
}

// A broker for one client, played on its own thread from a seed. It publishes numbered
// payloads at QoS 0, 1 and 2 (a QoS 2 one now and then resent with DUP before its PUBREL),
// answers pings, subscriptions and the client's publications (or leaves them unanswered), and at
// random stalls, closes, resets or stops in the middle of a packet. It checks what only the wire
// shows: no packet after DISCONNECT, no ping storm, that a client pinging by itself ends a
// connection whose broker went silent, that a new publication never carries an identifier still
// in flight, and that the client acknowledges only what the broker sent.
//
// At level 5 it speaks level 5: a CONNACK with random limits, a Reason String and user
// properties; publications with random properties; acknowledgements with random reason codes
// from those each packet may carry, success and refusal, in the short form or with properties.
// It ends the connection as a real broker does over a publication beyond its limits, and it
// checks that the client's publications carry the properties their number gives them, that no
// more are in flight than the client's window allows, and that a refused QoS 2 one gets no
// PUBREL. What it answered is kept for the round to hold the client's reports against.
class TRandomBroker {
 public:
  // The last word of the broker on one of the client's publications at QoS 1 or 2: PUBACK,
  // PUBREC that refused it, or PUBCOMP; the code the client reports (PUBREC's for a PUBCOMP of
  // 0) and the acknowledgement's properties.
  struct TCompletionSent {
    uint8_t QoS = 0;
    uint8_t Code = 0;
    bool Refused = false;
    TMQTTProperties Properties;
  };
  // A SUBACK's or UNSUBACK's code and properties.
  struct TAnswerSent {
    uint8_t Code = 0;
    TMQTTProperties Properties;
  };

  TRandomBroker(uint64_t Seed, uint16_t KeepAlive, bool PingWhenIdle, bool Level5, size_t Window,
                TFaults& Faults, const std::atomic<int>& OwnPings)
      : FRandom(Seed),
        FKeepAlive(KeepAlive),
        FPings(PingWhenIdle && KeepAlive > 0),
        FLevel5(Level5),
        FWindow(Window),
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

  // Level 5, any thread: what the broker answered. Each is kept before it is sent.
  std::optional<TCompletionSent> CompletionOf(int Number) const {
    std::lock_guard Guard(FRecordLock);
    const auto Found = FCompletions.find(Number);
    if (Found == FCompletions.end()) return std::nullopt;
    return Found->second;
  }
  std::optional<TMQTTProperties> PropertiesOf(int Number) const {
    std::lock_guard Guard(FRecordLock);
    const auto Found = FPublicationProperties.find(Number);
    if (Found == FPublicationProperties.end()) return std::nullopt;
    return Found->second;
  }
  // The number of the publication that broke the CONNACK's limits and ended the connection.
  std::optional<int> Breached() const {
    std::lock_guard Guard(FRecordLock);
    return FBreached;
  }
  // The oldest answer to the request of that identifier not taken yet.
  std::optional<TAnswerSent> TakeAnswer(uint16_t PacketId) {
    std::lock_guard Guard(FRecordLock);
    auto& Answers = FAnswers[PacketId];
    if (Answers.empty()) return std::nullopt;
    auto Answer = std::move(Answers.front());
    Answers.pop_front();
    return Answer;
  }
  // The limit of this broker's CONNACK that a publication breaks, with the code of the DISCONNECT
  // that a broker ends the connection with over it; none before the CONNACK.
  std::optional<std::pair<TMQTTRefusal, uint8_t>> Breach(size_t PacketSize, uint8_t QoS,
                                                         bool Retain) const {
    std::lock_guard Guard(FRecordLock);
    if (QoS > FLimits.MaximumQoS.value_or(2)) return {{TMQTTRefusal::QOS_NOT_SUPPORTED, 0x9B}};
    if (Retain && !FLimits.RetainAvailable.value_or(true))
      return {{TMQTTRefusal::RETAIN_NOT_SUPPORTED, 0x9A}};
    if (PacketSize > FLimits.MaximumPacketSize.value_or(UINT32_MAX))
      return {{TMQTTRefusal::TOO_LARGE_FOR_BROKER, 0x95}};
    return std::nullopt;
  }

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
        if (FLevel5 && !TMQTTCodec(TMQTTLevel::MQTT5).DecodeConnect(Packet[0], DataOf(Packet)))
          FFaults.Add("a CONNECT that is not level 5's: " + DescribePacket(Packet));
        const auto Choice = FRandom() % 20;
        if (Choice == 0) {
          FBroker.Send(FLevel5 ? ConnAck(PickCode(FRandom, ConnAckRefusals), AckProperties(FRandom))
                               : Hex("20 02 00 05"));
        } else if (Choice == 1) {
          Silence();
        } else {
          FAccepted =
              FBroker.Send(FLevel5 ? ConnAck(0, AcceptingProperties()) : Hex("20 02 00 00"));
        }
        break;
      }
      case 3:  // PUBLISH from the client
        if (FLevel5)
          OnClientPublish5(Packet);
        else
          OnClientPublish(Packet);
        break;
      case 4:  // PUBACK
      case 5:  // PUBREC
      case 7:  // PUBCOMP
        OnClientAck(Packet);
        break;
      case 6:  // PUBREL: the client's QoS 2 publication is released
        OnClientRelease(Packet);
        break;
      case 8:  // SUBSCRIBE: the identifier follows the fixed header
        if (FSilent) break;
        if (FLevel5)
          Answer(0x90, Id(Packet), SubAckCodes);
        else
          FBroker.Send({0x90, 0x03, Packet[2], Packet[3], 0x00});
        break;
      case 10:  // UNSUBSCRIBE, at level 5 only
        if (!FSilent) Answer(0xB0, Id(Packet), UnsubAckCodes);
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
    if (QoS == 2) FClientQoS2[MessageID] = {};
    FBroker.Send({static_cast<uint8_t>(QoS == 1 ? 0x40 : 0x50), 0x02,
                  static_cast<uint8_t>(MessageID >> 8), static_cast<uint8_t>(MessageID)});
  }

  // Level 5: a publication of the client, numbered by its payload, with the properties of its
  // number. One beyond the CONNACK's limits ends the connection; most are acknowledged at once,
  // with a random code, some never are.
  void OnClientPublish5(const TBytes& Packet) {
    const TByteView Data = DataOf(Packet);
    const auto Publish = TMQTTCodec(TMQTTLevel::MQTT5)
                             .DecodePublish(Packet[0], std::string(Data.begin(), Data.end()));
    if (!Publish) {
      FFaults.Add("a PUBLISH of no level 5 (" + Publish.Error().What +
                  "): " + DescribePacket(Packet));
      return;
    }
    const int Number = std::atoi(Publish->Payload.c_str());
    if (Publish->Properties != ClientPublicationProperties(Number))
      FFaults.Add("publication " + Publish->Payload + " went out with other properties");
    if (const auto Broken = Breach(Packet.size(), Publish->QoS, Publish->Retain)) {
      {
        std::lock_guard Guard(FRecordLock);
        FBreached = Number;
      }
      Disconnect(Broken->second);
      return;
    }
    if (Publish->QoS == 0) return;
    const uint16_t MessageID = Publish->PacketId;
    if (!FClientInFlight.insert(MessageID).second && !Publish->Dup)
      FFaults.Add("identifier " + std::to_string(MessageID) + " reused while in flight");
    FRefusedQoS2.erase(MessageID);
    FUnfinished.insert(MessageID);
    if (FUnfinished.size() > InFlightLimit())
      FFaults.Add(std::to_string(FUnfinished.size()) + " publications in flight, " +
                  std::to_string(InFlightLimit()) + " allowed");
    if (FSilent || FRandom() % 10 == 0) return;
    FClientInFlight.erase(MessageID);
    const uint8_t Code = PickCode(FRandom, PublicationCodes);
    const auto Properties = AckProperties(FRandom);
    if (Publish->QoS == 2 && Code < FirstRefusal) {
      FClientQoS2[MessageID] = {Number, Code};
    } else {
      if (Publish->QoS == 2) FRefusedQoS2.insert(MessageID);
      Finish(MessageID, Number, {Publish->QoS, Code, Code >= FirstRefusal, Properties});
    }
    FBroker.Send(AckPacket(Publish->QoS == 1 ? 0x40 : 0x50, MessageID, Code, Properties));
  }

  // PUBREL: the client's QoS 2 publication is released, and now and then left uncompleted.
  void OnClientRelease(const TBytes& Packet) {
    const uint16_t MessageID = Id(Packet);
    const auto Held = FClientQoS2.find(MessageID);
    TReleasable Released;
    if (Held == FClientQoS2.end()) {
      FFaults.Add(std::string(FRefusedQoS2.count(MessageID) != 0
                                  ? "a PUBREL for a QoS 2 publication the broker refused: "
                                  : "a PUBREL for no PUBREC: ") +
                  DescribePacket(Packet));
    } else {
      Released = Held->second;
      FClientQoS2.erase(Held);
    }
    if (FSilent || FRandom() % 8 == 0) return;
    if (!FLevel5) {
      FBroker.Send({0x70, 0x02, Packet[2], Packet[3]});
      return;
    }
    // 0x92 Packet Identifier not found still completes it: PUBREC decided its delivery.
    const uint8_t Code = Held == FClientQoS2.end() ? 0x92 : PickCode(FRandom, PubCompCodes);
    const auto Properties = AckProperties(FRandom);
    if (Released.Number != 0)
      Finish(MessageID, Released.Number, {2, Code != 0 ? Code : Released.Code, false, Properties});
    FBroker.Send(AckPacket(0x70, MessageID, Code, Properties));
  }

  // Kept before the acknowledgement goes out, so that the round finds it once the client has it.
  void Finish(uint16_t MessageID, int Number, TCompletionSent Sent) {
    FUnfinished.erase(MessageID);
    std::lock_guard Guard(FRecordLock);
    FCompletions[Number] = std::move(Sent);
  }

  // The client's window, and a Receive Maximum when it is smaller.
  size_t InFlightLimit() const {
    std::lock_guard Guard(FRecordLock);
    return std::min<size_t>(FWindow, FLimits.ReceiveMaximum.value_or(UINT16_MAX));
  }

  // Ends the connection with DISCONNECT and that reason code.
  void Disconnect(uint8_t Code) {
    FBroker.Send({0xE0, 0x01, Code});
    FBroker.CloseClient();
    FGone = true;
  }

  TBytes ConnAck(uint8_t Code, const TMQTTProperties& Properties) {
    return MakePacket(0x20, [&](TWireWriter& Writer) {
      Writer.Byte(0x00);
      Writer.Byte(Code);
      WriteProperties(Writer, Properties);
    });
  }

  // An accepting CONNACK's properties: random limits, kept before it goes out. A Receive Maximum
  // below the client's window (1 to 4) as often as above it.
  TMQTTProperties AcceptingProperties() {
    TMQTTProperties Properties = AckProperties(FRandom);
    if (FRandom() % 2 == 0) Properties.ReceiveMaximum = static_cast<uint16_t>(1 + FRandom() % 6);
    if (FRandom() % 3 == 0) Properties.MaximumQoS = static_cast<uint8_t>(FRandom() % 2);
    if (FRandom() % 4 == 0) Properties.RetainAvailable = false;
    if (FRandom() % 4 == 0)
      Properties.MaximumPacketSize = static_cast<uint32_t>(20 + FRandom() % 60);
    if (FRandom() % 4 == 0) Properties.TopicAliasMaximum = static_cast<uint16_t>(1 + FRandom() % 9);
    std::lock_guard Guard(FRecordLock);
    FLimits = Properties;
    return Properties;
  }

  // PUBACK, PUBREC, PUBREL or PUBCOMP as a broker may write it: without properties in the short
  // form (two bytes for success) or with an empty property list.
  TBytes AckPacket(uint8_t Header, uint16_t MessageID, uint8_t Code,
                   const TMQTTProperties& Properties) {
    const bool None = Properties == TMQTTProperties{};
    const auto Form = FRandom() % 2;
    return MakePacket(Header, [&](TWireWriter& Writer) {
      Writer.Word(MessageID);
      if (None && Code == 0 && Form == 0) return;
      Writer.Byte(Code);
      if (None && Form == 1) return;
      WriteProperties(Writer, Properties);
    });
  }

  // SUBACK or UNSUBACK for one filter, with a random code of those given, kept before it goes out.
  template <size_t Count>
  void Answer(uint8_t Header, uint16_t PacketId, const uint8_t (&Codes)[Count]) {
    TAnswerSent Sent{PickCode(FRandom, Codes), AckProperties(FRandom)};
    TBytes Packet = MakePacket(Header, [&](TWireWriter& Writer) {
      Writer.Word(PacketId);
      WriteProperties(Writer, Sent.Properties);
      Writer.Byte(Sent.Code);
    });
    {
      std::lock_guard Guard(FRecordLock);
      FAnswers[PacketId].push_back(std::move(Sent));
    }
    FBroker.Send(Packet);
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
    const TBytes Packet =
        FLevel5 ? Publication5(Number, QoS, MessageID) : Publication(Number, QoS, MessageID);
    if (QoS > 0) {
      FAwaited[MessageID] = QoS == 1 ? 4 : 5;
      FSent[MessageID] = Packet;
    }
    FBroker.Send(Packet);
  }

  static TBytes Publication(const std::string& Number, uint8_t QoS, uint16_t MessageID) {
    TBytes Packet = {static_cast<uint8_t>(0x30 | QoS << 1),
                     static_cast<uint8_t>(3 + (QoS > 0 ? 2 : 0) + Number.size()), 0x00, 0x01, 't'};
    if (QoS > 0) {
      Packet.push_back(static_cast<uint8_t>(MessageID >> 8));
      Packet.push_back(static_cast<uint8_t>(MessageID));
    }
    Packet.insert(Packet.end(), Number.begin(), Number.end());
    return Packet;
  }

  // With random properties, kept before it goes out. Written by hand: the codec writes a
  // client's PUBLISH, which carries no Subscription Identifier.
  TBytes Publication5(const std::string& Number, uint8_t QoS, uint16_t MessageID) {
    const TMQTTProperties Properties = PublicationProperties(FRandom, true);
    {
      std::lock_guard Guard(FRecordLock);
      FPublicationProperties[std::stoi(Number)] = Properties;
    }
    return MakePacket(static_cast<uint8_t>(0x30 | QoS << 1), [&](TWireWriter& Writer) {
      Writer.Prefixed(std::string_view("t"));
      if (QoS > 0) Writer.Word(MessageID);
      WriteProperties(Writer, Properties);
      Writer.Raw(BytesOf(Number));
    });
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
  const bool FLevel5;
  const size_t FWindow;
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
  // The client's publications: identifiers not yet acknowledged, and QoS 2 ones awaiting PUBREL
  // (at level 5 with their number and PUBREC's code).
  struct TReleasable {
    int Number = 0;
    uint8_t Code = 0;
  };
  std::set<uint16_t> FClientInFlight;
  std::map<uint16_t, TReleasable> FClientQoS2;
  // Level 5: the identifiers of QoS 2 publications refused in PUBREC, and of those not finished
  // by PUBACK, a refusing PUBREC or PUBCOMP.
  std::set<uint16_t> FRefusedQoS2;
  std::set<uint16_t> FUnfinished;
  // Level 5, under FRecordLock: the accepting CONNACK's properties, the last word on each of the
  // client's publications by number, the properties of ours by number, the answers to requests
  // by identifier, and the publication that broke the limits.
  mutable std::mutex FRecordLock;
  TMQTTProperties FLimits;
  std::map<int, TCompletionSent> FCompletions;
  std::map<int, TMQTTProperties> FPublicationProperties;
  std::map<uint16_t, std::deque<TAnswerSent>> FAnswers;
  std::optional<int> FBreached;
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
  // Level 5: a generator of the client's own for what only level 5 draws, so that the round's
  // draws stay those of a round below level 5; the numbers of its publications (by token at QoS
  // 1 and 2), those it published knowing the broker's limits, and the properties of what it
  // received, beside Received.
  bool Level5 = false;
  std::mt19937_64 Own;
  int Published = 0;
  std::map<uint64_t, int> Numbers;
  // Level 5: each publication's packet size, QoS and retain flag, by its number.
  struct TShape {
    size_t Size;
    uint8_t QoS;
    bool Retain;
  };
  std::map<int, TShape> Shapes;
  std::set<int> KnowingLimits;
  std::vector<std::shared_ptr<const TMQTTProperties>> ReceivedProperties;
};

// What an acknowledgement carries, an absent list read as an empty one.
const TMQTTProperties& PropertiesOf(const TMQTTMessageAck& Ack) {
  return Ack.Properties ? *Ack.Properties : NoProperties();
}

bool IsBrokerLimit(TMQTTRefusal Refusal) {
  return Refusal == TMQTTRefusal::QOS_NOT_SUPPORTED ||
         Refusal == TMQTTRefusal::RETAIN_NOT_SUPPORTED ||
         Refusal == TMQTTRefusal::TOO_LARGE_FOR_BROKER;
}

class TRound {
 public:
  // Which clients speak level 5 comes from a generator of its own, so that a round's clients below
  // level 5 draw what they drew before level 5 was explored.
  explicit TRound(uint64_t Seed) : FRandom(Seed), FLevels(Seed ^ 0x9E3779B97F4A7C15ULL) {}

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
    Slot.Level5 = FLevels() % 3 == 0;
    Slot.Own.seed(FLevels());
    const auto KeepAlive = static_cast<uint16_t>(FRandom() % 4);
    const bool Pings = FRandom() % 4 != 0;
    Slot.Delivery = FHoldsHookLock ? static_cast<TDelivery>(FRandom() % 2)
                                   : static_cast<TDelivery>(FRandom() % 3);
    const uint64_t BrokerSeed = FRandom();
    Slot.CleanSession = FRandom() % 3 != 0;
    const auto Window = static_cast<uint16_t>(1 + FRandom() % 4);
    Slot.Broker = std::make_unique<TRandomBroker>(BrokerSeed, KeepAlive, Pings, Slot.Level5, Window,
                                                  FFaults, Slot.OwnPings);
    Slot.Client = std::make_unique<TMQTTClient>("127.0.0.1", Slot.Broker->Port());
    if (Slot.Level5) Slot.Client->Options.Protocol = TMQTTProtocol::MQTT5;
    Slot.Client->ClientId = "contract" + std::to_string(Index);
    Slot.Client->KeepAlive = KeepAlive;
    Slot.Client->PingWhenIdle = Pings;
    Slot.Client->Options.CleanSession = Slot.CleanSession;
    Slot.Client->Options.InFlightWindow = Window;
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
    const auto Received = [this, &Slot, Index, Hands, Random, Late](
                              const std::string& Payload,
                              std::shared_ptr<const TMQTTProperties> Properties) {
      Late("a publication callback");
      Receive(Slot, Payload, std::move(Properties));
      if (Hands && (*Random)() % 3 == 0) HandOver(Index, *Random);
    };
    // At level 5 the callback that takes a publication whole, with its properties.
    if (Slot.Level5)
      Slot.Client->OnMessage = [Received](TObject*, TMQTTMessage& Message) {
        Received(Message.Payload, Message.Properties);
      };
    else
      Slot.Client->OnPublish = [Received](TObject*, const std::string&, const std::string& Payload,
                                          bool) { Received(Payload, nullptr); };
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
        if (!Client) break;
        // A level 5 client publishes more, at every QoS, so that its rounds meet the broker's
        // codes often.
        if (Slot.Level5) {
          for (auto Count = 1 + Slot.Own() % 3; Count > 0; --Count)
            Publish(Slot, *Client, static_cast<uint8_t>(Slot.Own() % 3));
        } else {
          Publish(Slot, *Client, 0);
        }
        break;
      case 7:
        if (Client) {
          const auto QoS = static_cast<uint8_t>(1 + FRandom() % 2);
          for (auto Count = Slot.Level5 ? 1 + Slot.Own() % 3 : 1; Count > 0; --Count)
            Publish(Slot, *Client, QoS);
        }
        break;
      case 8:
        if (!Client) break;
        if (Slot.Level5 && Slot.Own() % 3 == 0)
          Client->Unsubscribe("t");
        else
          Client->Subscribe("t");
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

  // Below level 5 the payload "p"; at level 5 numbered, with its number's properties, now and
  // then retained. A call made once the broker's CONNACK is in is refused over the limits it
  // names, and only over those. The tokens at QoS 1 and 2 are kept.
  void Publish(TSlot& Slot, TMQTTClient& Client, uint8_t QoS) {
    if (!Slot.Level5) {
      if (QoS == 0) {
        Client.Publish("t", "p");
      } else if (const uint64_t Token = Client.Publish("t", "p", false, QoS)) {
        Slot.Tokens.push_back(Token);
      }
      return;
    }
    const int Number = ++Slot.Published;
    const std::string Payload = std::to_string(Number);
    const auto Properties = ClientPublicationProperties(Number);
    const bool Retain = Slot.Own() % 8 == 0;
    const bool Knows = Client.Connected();
    const TSlot::TShape Shape{
        PublishPacketSize(TMQTTLevel::MQTT5, "t", Payload.size(), QoS, &Properties), QoS, Retain};
    const auto Breach = Slot.Broker->Breach(Shape.Size, Shape.QoS, Shape.Retain);
    const uint64_t Token = Client.Publish("t", Payload, Retain, QoS, Properties);
    const TMQTTRefusal Refusal = Client.LastRefusal();
    const std::string Name = "publication " + Payload;
    if (Knows && Token != 0 && Breach)
      FFaults.Add(Name + " taken though " + RefusalText(Breach->first));
    if (Knows && Token == 0 && IsBrokerLimit(Refusal) && (!Breach || Breach->first != Refusal))
      FFaults.Add(Name + " refused as " + RefusalText(Refusal) + " within the broker's limits");
    if (Token == 0) return;
    if (Knows) Slot.KnowingLimits.insert(Number);
    if (QoS == 0) return;
    Slot.Numbers[Token] = Number;
    Slot.Shapes[Number] = Shape;
    Slot.Tokens.push_back(Token);
  }

  // Receive thread or main thread: a publication the client handed over.
  static void Receive(TSlot& Slot, const std::string& Payload,
                      std::shared_ptr<const TMQTTProperties> Properties) {
    std::lock_guard Guard(Slot.Lock);
    Slot.Received.push_back(std::stoi(Payload));
    if (Slot.Level5) Slot.ReceivedProperties.push_back(std::move(Properties));
  }

  // Level 5: a completion says what the broker's last word on the publication said. A refusal
  // (0x80 and up in PUBACK or PUBREC) is not delivered, with exactly that code; a success is
  // delivered with its code (PUBCOMP's, or PUBREC's when PUBCOMP's is 0); NotDelivered, a
  // connection that ended first, carries no code. The acknowledgement's properties come with it.
  void CheckCompletion(TSlot& Slot, const TMQTTMessageAck& Ack) {
    const auto Number = Slot.Numbers.find(Ack.Token);
    if (Number == Slot.Numbers.end()) {
      FFaults.Add("a completion of token " + std::to_string(Ack.Token) + ", never handed out");
      return;
    }
    const std::string Name = "publication " + std::to_string(Number->second);
    const std::string Reported = " completed with return code " +
                                 HexCode(static_cast<uint32_t>(Ack.ReturnCode)) +
                                 " and reason code " + HexCode(Ack.ReasonCode);
    if (Ack.ReturnCode == NotDelivered) {
      if (Ack.ReasonCode != 0) FFaults.Add(Name + Reported + ", not delivered");
      return;
    }
    const auto Sent = Slot.Broker->CompletionOf(Number->second);
    if (!Sent) {
      // Taken before the CONNACK, and ruled out by its limits: the client settles it with the
      // broker's code for it, instead of a DISCONNECT over it.
      const TSlot::TShape& Shape = Slot.Shapes[Number->second];
      const auto Breach = Slot.Broker->Breach(Shape.Size, Shape.QoS, Shape.Retain);
      if (!Breach || Ack.ReturnCode != Breach->second || Ack.ReasonCode != Breach->second)
        FFaults.Add(Name + Reported + " before the broker's last word on it");
      return;
    }
    if (Ack.ReturnCode != (Sent->Refused ? Sent->Code : 0) || Ack.ReasonCode != Sent->Code)
      FFaults.Add(Name + Reported + "; the broker " + (Sent->Refused ? "refused" : "took") +
                  " it with " + HexCode(Sent->Code));
    if (Ack.GrantedQoS != Sent->QoS)
      FFaults.Add(Name + " completed at QoS " + std::to_string(Ack.GrantedQoS) +
                  ", acknowledged at QoS " + std::to_string(Sent->QoS));
    if (PropertiesOf(Ack) != Sent->Properties)
      FFaults.Add(Name + "'s completion carries other properties than its acknowledgement");
  }

  // Level 5: a SUBACK shows the broker's code as GrantedQoS, an UNSUBACK a refusal as its
  // ReturnCode; both carry the code and the properties.
  void CheckAnswer(TSlot& Slot, const TMQTTMessageAck& Ack) {
    const bool Subscribed = Ack.MessageType == TMQTTMessageType::SUBACK;
    if (!Subscribed && Ack.MessageType != TMQTTMessageType::UNSUBACK) return;
    const std::string Name =
        std::string(Subscribed ? "SUBACK " : "UNSUBACK ") + std::to_string(Ack.MessageID);
    const auto Sent = Slot.Broker->TakeAnswer(static_cast<uint16_t>(Ack.MessageID));
    if (!Sent) {
      FFaults.Add(Name + ", never sent");
      return;
    }
    const int32_t Shown = Subscribed ? Ack.GrantedQoS : Ack.ReturnCode;
    const int32_t Expected = Subscribed || Sent->Code >= FirstRefusal ? Sent->Code : 0;
    if (Shown != Expected || Ack.ReasonCode != Sent->Code)
      FFaults.Add(Name + " sent with " + HexCode(Sent->Code) + " reads " +
                  HexCode(static_cast<uint32_t>(Shown)) + " and reason code " +
                  HexCode(Ack.ReasonCode));
    if (PropertiesOf(Ack) != Sent->Properties)
      FFaults.Add(Name + " carries other properties than sent");
  }

  // Level 5, once the client is gone: every publication came with the properties the broker
  // gave it, and none that the client sent knowing the broker's limits broke them.
  void CheckLevel5Wire(TSlot& Slot) {
    if (const auto Number = Slot.Broker->Breached(); Number && Slot.KnowingLimits.count(*Number))
      FFaults.Add("publication " + std::to_string(*Number) +
                  " went out beyond the limits of the CONNACK the client had");
    for (size_t I = 0; I < Slot.Received.size(); ++I) {
      const auto Sent = Slot.Broker->PropertiesOf(Slot.Received[I]);
      const auto& Got = Slot.ReceivedProperties[I];
      const bool Same =
          Sent && (*Sent == TMQTTProperties{} ? Got == nullptr : Got && *Got == *Sent);
      if (Same) continue;
      FFaults.Add("publication " + std::to_string(Slot.Received[I]) +
                  " reached the program with other properties than sent");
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
    while (auto Message = Slot.Client->NextMessage())
      Receive(Slot, Message->Payload, std::move(Message->Properties));
    while (const auto Ack = Slot.Client->NextAck()) {
      if (Slot.Level5) CheckAnswer(Slot, *Ack);
      if (Ack->MessageType != TMQTTMessageType::PUBACK &&
          Ack->MessageType != TMQTTMessageType::PUBCOMP)
        continue;
      ++Slot.CompletionsTaken;
      if (++Slot.Completions[Ack->Token] > 1)
        FFaults.Add("publication " + std::to_string(Ack->Token) + " completed twice");
      if (Slot.Level5) CheckCompletion(Slot, *Ack);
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
      std::lock_guard Guard(Slot.Lock);
      if (Slot.Level5) CheckLevel5Wire(Slot);
      Slot.Broker.reset();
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
  std::mt19937_64 FLevels;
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
