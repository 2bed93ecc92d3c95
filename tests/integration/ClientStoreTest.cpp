// A client's store against mosquitto with persistence: publications a destroyed client left
// unacknowledged are taken up by the next client on the same folder and arrive (at QoS 2 once);
// a store that cannot be used is refused at Connect with the reason; a full disk refuses the
// publication with the system's reason and loses nothing the store already took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BrokerProcess.h"
#include "ClientWaits.h"
#include "MQTT.h"
#include "MainLoop.h"
#include "Mosquitto.h"
#include "PacketRelay.h"

using namespace Tarvisk;
using namespace std::chrono_literals;
namespace BP = BrokerProcess;

namespace {

const std::string Topic = "kept/lines";

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture()
      : Dir(BP::MakeTempDir("tarvisk-store")),
        Broker("127.0.0.1", 0, "persistence true\npersistence_location " + Dir + "/\n") {}
  ~StoreFixture() override { std::filesystem::remove_all(Dir); }

  // A publisher with a store in Folder, a kept session and reconnect (slow: a test decides when
  // it is back), towards Port.
  std::unique_ptr<TMQTTClient> Publisher(int Port, const std::string& Folder) const {
    auto Client = std::make_unique<TMQTTClient>("127.0.0.1", Port);
    Client->Options.ClientId = PublisherId;
    Client->Options.Protocol = Level;
    Client->Options.StoreDurability = Durability;
    Client->Options.CleanSession = false;
    Client->Options.Reconnect = true;
    Client->Options.ReconnectFirstDelay = 60s;
    Client->Options.ReconnectMaxDelay = 60s;
    Client->Options.StoreFolder = Folder;
    return Client;
  }

  // A subscriber at QoS 2 on Topic, connected.
  std::unique_ptr<TMQTTClient> Subscriber() const {
    auto Client = std::make_unique<TMQTTClient>("127.0.0.1", Broker.Port());
    Client->Options.ClientId = "kept-subscriber";
    Client->Options.Protocol = Level;
    Client->Connect();
    const auto ConnAck = AwaitAck(*Client);
    EXPECT_TRUE(ConnAck && ConnAck->ReturnCode == 0);
    const int32_t Id = Client->Subscribe(Topic, 2);
    const auto SubAck = AwaitAck(*Client);
    EXPECT_TRUE(SubAck && SubAck->MessageID == Id);
    return Client;
  }

  // Every payload the subscriber gets until Last, and how often.
  static std::map<std::string, int> ReceivedUntil(TMQTTClient& Client, const std::string& Last) {
    std::map<std::string, int> Copies;
    for (;;) {
      std::unique_ptr<TMQTTMessage> Message;
      if (!ServeUntil([&] { return (Message = Client.NextMessage()) != nullptr; }, 20s))
        return Copies;
      ++Copies[Message->Payload];
      if (Message->Payload == Last) return Copies;
    }
  }

  // The completions of publications until Count have come, by token.
  static std::map<uint64_t, int32_t> Completions(TMQTTClient& Client, size_t Count) {
    std::map<uint64_t, int32_t> Done;
    ServeUntil(
        [&] {
          for (auto Ack = Client.NextAck(); Ack; Ack = Client.NextAck())
            if (Ack->Token != 0) Done[Ack->Token] = Ack->ReturnCode;
          return Done.size() >= Count;
        },
        20s);
    return Done;
  }

  TMQTTProtocol Level = TMQTTProtocol::MQTT311;
  TStoreDurability Durability = TStoreDurability::CRASH_SAFE;
  std::string PublisherId = "kept-publisher";
  const std::string Dir;
  TMosquitto Broker;
};

struct TRestoreCase {
  const char* Name;
  uint8_t QoS;
  // The broker packet whose loss cuts the link: the first PUBACK, PUBREC or PUBCOMP.
  uint8_t Lost;
  TMQTTProtocol Level;
  TStoreDurability Durability = TStoreDurability::CRASH_SAFE;
  // Level 5: no ClientId, the broker assigns one at the store's first connection.
  bool Assigned = false;
};
void PrintTo(const TRestoreCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class StoreRestores : public StoreFixture, public ::testing::WithParamInterface<TRestoreCase> {};

// The first client's link is cut as the broker's first acknowledgement crosses it, and more
// publications are taken while it is away; then the client is destroyed. The next one on the
// folder lists them all with their marks, sends them again as a reconnect would, and completes
// each one: the subscriber gets each, at QoS 2 exactly once, and new tokens go on above theirs.
TEST_P(StoreRestores, WhatADestroyedClientLeftArrivesThroughTheNext) {
  const auto& [Name, QoS, LostType, At, Kept, Assigned] = GetParam();
  Level = At;
  Durability = Kept;
  if (Assigned) PublisherId.clear();
  std::string AssignedId;
  const auto Receiver = Subscriber();
  const std::string Folder = Dir + "/store";
  constexpr size_t Written = 5;
  constexpr size_t Taken = 8;
  std::vector<uint64_t> Tokens;
  {
    TPacketRelay Relay("127.0.0.1", 0, "127.0.0.1", Broker.Port(),
                       [Type = LostType](const auto& Packet) { return (Packet[0] >> 4) == Type; });
    auto First = Publisher(Relay.Port(), Folder);
    First->Connect();
    const auto ConnAck = AwaitAck(*First);
    ASSERT_TRUE(ConnAck && ConnAck->ReturnCode == 0) << EndText(First->End(), Level);
    EXPECT_TRUE(First->Restored().empty());
    AssignedId = First->AssignedClientId();
    EXPECT_EQ(AssignedId.empty(), !Assigned);
    for (size_t I = 0; I < Taken; ++I) {
      if (I == Written) {
        ASSERT_TRUE(ServeUntil([&] { return Relay.Lost() && !First->Connected(); }));
      }
      Tokens.push_back(First->PublishMarked(Topic, "line " + std::to_string(I), false, QoS,
                                            "mark " + std::to_string(I)));
      ASSERT_NE(Tokens.back(), 0u) << RefusalText(First->LastRefusal());
    }
    EXPECT_EQ(First->Unacknowledged(), Taken);
  }

  // The store is free once the client that held it is gone, whether or not its thread is still
  // ending.
  auto Second = Publisher(Broker.Port(), Folder);
  Second->Connect();
  ASSERT_TRUE(Second->ReaderRunning()) << EndText(Second->End(), Level);
  EXPECT_EQ(Second->AssignedClientId(), AssignedId) << "kept in the store";
  const auto& Restored = Second->Restored();
  ASSERT_EQ(Restored.size(), Taken);
  for (size_t I = 0; I < Taken; ++I) {
    EXPECT_EQ(Restored[I].Token, Tokens[I]);
    EXPECT_EQ(Restored[I].Topic, Topic);
    EXPECT_EQ(Restored[I].Payload, "line " + std::to_string(I));
    EXPECT_EQ(Restored[I].QoS, QoS);
    EXPECT_EQ(Restored[I].Mark, "mark " + std::to_string(I));
  }
  EXPECT_EQ(Second->LastMark(), "mark " + std::to_string(Taken - 1));
  const auto Done = Completions(*Second, Taken);
  ASSERT_EQ(Done.size(), Taken);
  for (const uint64_t Token : Tokens) EXPECT_EQ(Done.at(Token), 0) << "token " << Token;

  const uint64_t Marker = Second->Publish(Topic, "marker", false, QoS);
  EXPECT_GT(Marker, Tokens.back());
  EXPECT_EQ(Completions(*Second, 1).count(Marker), 1u);
  const auto Copies = ReceivedUntil(*Receiver, "marker");
  for (size_t I = 0; I < Taken; ++I) {
    const int Count =
        Copies.contains("line " + std::to_string(I)) ? Copies.at("line " + std::to_string(I)) : 0;
    EXPECT_GE(Count, 1) << "line " << I;
    if (QoS == 2) {
      EXPECT_EQ(Count, 1) << "line " << I;
    }
  }
  Second.reset();
  // Every one complete: the next client finds nothing to restore, the last mark still there.
  auto Third = Publisher(Broker.Port(), Folder);
  Third->Connect();
  ASSERT_TRUE(Third->ReaderRunning()) << EndText(Third->End(), Level);
  EXPECT_TRUE(Third->Restored().empty());
  EXPECT_EQ(Third->LastMark(), "mark " + std::to_string(Taken - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Mosquitto, StoreRestores,
    ::testing::Values(TRestoreCase{"QoS1PubAckLost", 1, 4, TMQTTProtocol::MQTT311},
                      TRestoreCase{"QoS2PubRecLost", 2, 5, TMQTTProtocol::MQTT311},
                      TRestoreCase{"QoS2PubCompLost", 2, 7, TMQTTProtocol::MQTT311},
                      TRestoreCase{"Level5QoS2PubCompLost", 2, 7, TMQTTProtocol::MQTT5},
                      TRestoreCase{"Level5AssignedIdentifierQoS2PubRecLost", 2, 5,
                                   TMQTTProtocol::MQTT5, TStoreDurability::CRASH_SAFE, true},
                      TRestoreCase{"PowerLossQoS2PubCompLost", 2, 7, TMQTTProtocol::MQTT311,
                                   TStoreDurability::POWER_LOSS}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Connect refuses, before connecting, what cannot keep a store.
struct TRefusedCase {
  const char* Name;
  void (*Set)(TMQTTOptions&);
  const char* Says;
};
void PrintTo(const TRefusedCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class StoreRefusedAtConnect : public StoreFixture,
                              public ::testing::WithParamInterface<TRefusedCase> {};

TEST_P(StoreRefusedAtConnect, WithBadOptionsAndTheReason) {
  const std::string Folder = Dir + "/store";
  // Holds the store: a second client on it is refused.
  auto Holder = Publisher(Broker.Port(), Folder);
  Holder->Options.ClientId = "holder";
  if (std::string(GetParam().Name) == "TheStoreInUse") Holder->Connect();
  TMQTTClient Client("127.0.0.1", Broker.Port());
  Client.Options.CleanSession = false;
  Client.Options.StoreFolder = Folder;
  GetParam().Set(Client.Options);
  Client.Connect();
  EXPECT_FALSE(Client.ReaderRunning());
  EXPECT_EQ(Client.End().Reason, TMQTTEndReason::BAD_OPTIONS);
  EXPECT_NE(Client.End().Detail.find(GetParam().Says), std::string::npos) << Client.End().Detail;
  EXPECT_EQ(Client.Publish(Topic, "x", false, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreRefusedAtConnect,
    ::testing::Values(TRefusedCase{"ACleanSession",
                                   [](TMQTTOptions& Options) {
                                     Options.ClientId = "c";
                                     Options.CleanSession = true;
                                   },
                                   "needs a kept session"},
                      TRefusedCase{"ASessionExpiringWithTheConnection",
                                   [](TMQTTOptions& Options) {
                                     Options.ClientId = "c";
                                     Options.Protocol = TMQTTProtocol::MQTT5;
                                     Options.ConnectProperties.SessionExpiryInterval = 0;
                                   },
                                   "Session Expiry Interval of 0"},
                      TRefusedCase{"TheDefaultIdentifier", [](TMQTTOptions&) {},
                                   "needs a client identifier that outlives the process"},
                      TRefusedCase{"NoIdentifierBelowLevel5",
                                   [](TMQTTOptions& Options) {
                                     Options.ClientId.clear();
                                     Options.Protocol = TMQTTProtocol::MQTT311;
                                   },
                                   "needs a client identifier that outlives the process"},
                      TRefusedCase{"TheStoreInUse",
                                   [](TMQTTOptions& Options) { Options.ClientId = "holder"; },
                                   "in use by another client"},
                      TRefusedCase{"AFolderThatIsNoStore",
                                   [](TMQTTOptions& Options) {
                                     Options.ClientId = "other";
                                     Options.StoreFolder = "/etc";
                                   },
                                   "is not a store"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A tmpfs of Size bytes at Path, in a mount namespace of the calling thread (root, CAP_SYS_ADMIN);
// Why() says why not where it cannot be made.
class TSmallDisk {
 public:
  TSmallDisk(const std::string& Path, size_t Size) : FPath(Path) {
    FOwnNamespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const std::string Options = "size=" + std::to_string(Size) + ",mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", Path.c_str(), "tmpfs", 0, Options.c_str()) != 0) {
      FWhy = std::string("no small disk (it needs root): ") + std::strerror(errno);
      return;
    }
    FMounted = true;
  }
  ~TSmallDisk() {
    if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
    if (FOwnNamespace >= 0) {
      ::setns(FOwnNamespace, CLONE_NEWNS);
      ::close(FOwnNamespace);
    }
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  const std::string& Why() const { return FWhy; }

 private:
  std::string FPath;
  std::string FWhy;
  int FOwnNamespace = -1;
  bool FMounted = false;
};

// Publications taken while the broker is away fill a small disk: the one that does not fit is
// refused with the system's words, and every one taken before it reaches the subscriber
// through the next client on the store.
TEST_F(StoreFixture, AFullDiskRefusesWithTheSystemsReasonAndLosesNothingTaken) {
  const std::string Mount = Dir + "/disk";
  std::filesystem::create_directory(Mount);
  const TSmallDisk Disk(Mount, size_t{256} * 1024);
  if (!Disk.Why().empty()) GTEST_SKIP() << Disk.Why();
  const auto Receiver = Subscriber();
  const std::string Folder = Mount + "/store";
  const std::string Payload(10'000, 'p');
  size_t Taken = 0;
  {
    // Nothing listens there: the client keeps trying, and takes publications at QoS 1.
    auto First = Publisher(BP::PickFreePort("127.0.0.1"), Folder);
    First->Options.QueueLimit = 1000;
    First->Connect();
    ASSERT_TRUE(First->ReaderRunning()) << EndText(First->End(), Level);
    for (; Taken < 100; ++Taken)
      if (First->Publish(Topic, std::to_string(Taken) + Payload, false, 1) == 0) break;
    ASSERT_LT(Taken, 100u) << "the disk never filled";
    EXPECT_GT(Taken, 5u);
    EXPECT_EQ(First->LastRefusal(), TMQTTRefusal::STORE_FAILED);
    EXPECT_NE(First->LastRefusalDetail().find("No space left on device"), std::string::npos)
        << First->LastRefusalDetail();
    EXPECT_EQ(First->Unacknowledged(), Taken);
  }
  auto Second = Publisher(Broker.Port(), Folder);
  Second->Connect();
  ASSERT_EQ(Second->Restored().size(), Taken);
  EXPECT_EQ(Completions(*Second, Taken).size(), Taken);
  const auto Copies = ReceivedUntil(*Receiver, std::to_string(Taken - 1) + Payload);
  for (size_t I = 0; I < Taken; ++I)
    EXPECT_TRUE(Copies.contains(std::to_string(I) + Payload)) << "publication " << I;
}

}  // namespace
