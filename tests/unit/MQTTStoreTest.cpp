// The store's journal on its own: what it keeps through a close and an open, what a crash at
// any byte of the last record leaves, what it refuses, its lock, its files' modes and its size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MQTTPacket.h"
#include "MQTTSession.h"
#include "MQTTStore.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t Level = 4;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Template = (fs::temp_directory_path() / "tarvisk-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    Root = Template;
    Folder = Root + "/store";
  }
  void TearDown() override { fs::remove_all(Root); }

  std::unique_ptr<TMQTTStore> Open(const std::string& In, std::string& Problem,
                                   const std::string& Id = "keeper") {
    return TMQTTStore::Open(In, Id, Level, Problem);
  }
  std::unique_ptr<TMQTTStore> Open() {
    std::string Problem;
    auto Store = Open(Folder, Problem);
    EXPECT_TRUE(Store) << Problem;
    return Store;
  }
  std::string Journal() const { return Folder + "/journal"; }
  uint64_t JournalSize() const { return fs::file_size(Journal()); }

  std::string Root;
  std::string Folder;
};

TBytes Packet(const std::string& Payload, uint8_t QoS) {
  return MakePublishPacket("lines", Payload, false, QoS, 0);
}

// A publication as the journal gives it back, in words.
std::string Described(const TMQTTStore::TPublication& Out) {
  return std::to_string(Out.Token) + " q" + std::to_string(Out.QoS) + " id" +
         std::to_string(Out.MessageID) + (Out.Released ? " released r" : " r") +
         std::to_string(Out.ReceivedReason) + " mark:" + Out.Mark + " " +
         std::to_string(Out.Packet.size()) + "B";
}
std::vector<std::string> Described(const TMQTTStore::TContents& Held) {
  std::vector<std::string> Lines;
  for (const auto& Out : Held.Publications) Lines.push_back(Described(Out));
  for (const uint16_t Id : Held.Incoming) Lines.push_back("incoming " + std::to_string(Id));
  Lines.push_back("next " + std::to_string(Held.NextToken) + " last mark:" + Held.LastMark +
                  " assigned:" + Held.AssignedClientId);
  return Lines;
}

// Every kind of record, some of them undone by later ones.
void WriteEveryKind(TMQTTStore& Store) {
  ASSERT_TRUE(Store.Accepted(1, 1, 1, "line 1", Packet("one", 1)));
  ASSERT_TRUE(Store.Accepted(2, 2, 2, "line 2", Packet("two", 2)));
  ASSERT_TRUE(Store.Accepted(3, 2, 0, "line 3", Packet("three", 2)));
  ASSERT_TRUE(Store.Accepted(4, 1, 0, "", Packet("four", 1)));
  ASSERT_TRUE(Store.Released(2, 0x10));
  ASSERT_TRUE(Store.Identified(3, 7));
  ASSERT_TRUE(Store.Completed(1));
  ASSERT_TRUE(Store.Incoming(9));
  ASSERT_TRUE(Store.Incoming(10));
  ASSERT_TRUE(Store.IncomingReleased(9));
  ASSERT_TRUE(Store.Assigned("auto-1"));
}

const std::vector<std::string> EveryKindHeld = {
    "2 q2 id2 released r16 mark:line 2 14B", "3 q2 id7 r0 mark:line 3 16B", "4 q1 id0 r0 mark: 15B",
    "incoming 10", "next 5 last mark:line 3 assigned:auto-1"};

TEST_F(StoreTest, WhatItWasGivenComesBackAfterAClose) {
  {
    auto Store = Open();
    ASSERT_TRUE(Store);
    EXPECT_EQ(Described(Store->TakeContents()),
              std::vector<std::string>{"next 1 last mark: assigned:"});
    WriteEveryKind(*Store);
  }
  auto Again = Open();
  ASSERT_TRUE(Again);
  EXPECT_EQ(Again->AssignedClientId(), "auto-1");
  EXPECT_EQ(Described(Again->TakeContents()), EveryKindHeld);
}

// A crash in the middle of the last write leaves a prefix of its record: each one opens, holds
// everything before that record, and is cut back to it; a last record whose checksum is wrong
// is dropped as well.
TEST_F(StoreTest, ATornLastRecordIsDroppedAtEveryByte) {
  {
    auto Store = Open();
    WriteEveryKind(*Store);
  }
  const uint64_t Whole = JournalSize();
  {
    auto Store = Open();
    ASSERT_TRUE(Store->Accepted(5, 1, 0, "line 5", Packet("five", 1)));
  }
  const uint64_t WithLast = JournalSize();
  const std::string Saved = Root + "/saved";
  fs::copy_file(Journal(), Saved);
  for (uint64_t Cut = Whole; Cut < WithLast; ++Cut) {
    fs::copy_file(Saved, Journal(), fs::copy_options::overwrite_existing);
    fs::resize_file(Journal(), Cut);
    auto Store = Open();
    ASSERT_TRUE(Store) << "cut at " << Cut;
    EXPECT_EQ(Described(Store->TakeContents()), EveryKindHeld) << "cut at " << Cut;
    EXPECT_EQ(JournalSize(), Whole) << "cut at " << Cut;
  }
  fs::copy_file(Saved, Journal(), fs::copy_options::overwrite_existing);
  {
    std::fstream File(Journal(), std::ios::in | std::ios::out | std::ios::binary);
    File.seekp(static_cast<std::streamoff>(WithLast - 6));
    File.put('\x5a');
  }
  auto Store = Open();
  ASSERT_TRUE(Store);
  EXPECT_EQ(Described(Store->TakeContents()), EveryKindHeld);
}

// The test hook cuts a write as a crash would; the store takes nothing after it.
TEST_F(StoreTest, AWriteCutShortTakesNothingAfterItAndReopensWhole) {
  {
    auto Store = Open();
    WriteEveryKind(*Store);
    Store->CutNextRecordAt(13);
    EXPECT_FALSE(Store->Accepted(5, 1, 0, "line 5", Packet("five", 1)));
    EXPECT_FALSE(Store->Completed(2));
    EXPECT_NE(Store->LastProblem(), "");
  }
  auto Store = Open();
  ASSERT_TRUE(Store);
  EXPECT_EQ(Described(Store->TakeContents()), EveryKindHeld);
}

// A bad byte anywhere but in the last record is damage, never a torn end: refused, and the
// journal left as it was.
TEST_F(StoreTest, DamageBeforeTheLastRecordIsRefusedWithItsPlace) {
  {
    auto Store = Open();
    WriteEveryKind(*Store);
  }
  const uint64_t Size = JournalSize();
  // Byte 29: the high byte of the second record's length (the header record is 26 bytes), which
  // then runs past the end as a torn one would.
  for (const uint64_t At : {uint64_t{29}, uint64_t{40}, Size / 2, Size - 30}) {
    const std::string Saved = Root + "/saved";
    fs::copy_file(Journal(), Saved, fs::copy_options::overwrite_existing);
    {
      std::fstream File(Journal(), std::ios::in | std::ios::out | std::ios::binary);
      File.seekg(static_cast<std::streamoff>(At));
      const char Was = static_cast<char>(File.get());
      File.seekp(static_cast<std::streamoff>(At));
      File.put(static_cast<char>(Was ^ 0x01));
    }
    std::string Problem;
    EXPECT_FALSE(Open(Folder, Problem)) << "byte " << At;
    EXPECT_NE(Problem.find("is damaged at byte"), std::string::npos) << Problem;
    EXPECT_EQ(JournalSize(), Size);
    fs::copy_file(Saved, Journal(), fs::copy_options::overwrite_existing);
  }
}

struct TNotAStore {
  const char* Name;
  std::string (*Make)(const std::string& Root);
  const char* Says;
};
void PrintTo(const TNotAStore& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class StoreRefuses : public StoreTest, public ::testing::WithParamInterface<TNotAStore> {};

TEST_P(StoreRefuses, AFolderThatIsNoStoreOfThisClient) {
  const std::string Given = GetParam().Make(Root);
  std::string Problem;
  EXPECT_FALSE(Open(Given, Problem));
  EXPECT_NE(Problem.find(GetParam().Says), std::string::npos) << Problem;
}

std::string MadeBy(const std::string& Root, const std::string& Id, uint8_t At) {
  std::string Problem;
  TMQTTStore::Open(Root + "/store", Id, At, Problem);
  return Root + "/store";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreRefuses,
    ::testing::Values(TNotAStore{"AFile",
                                 [](const std::string& Root) {
                                   std::ofstream(Root + "/file") << "text";
                                   return Root + "/file";
                                 },
                                 "is not a folder"},
                      TNotAStore{"AFolderWithOtherFiles",
                                 [](const std::string& Root) {
                                   fs::create_directory(Root + "/photos");
                                   std::ofstream(Root + "/photos/cat.jpg") << "jpeg";
                                   return Root + "/photos";
                                 },
                                 "is not a store: it holds cat.jpg"},
                      TNotAStore{"AJournalOfAnotherKind",
                                 [](const std::string& Root) {
                                   fs::create_directory(Root + "/other");
                                   std::ofstream(Root + "/other/journal")
                                       << "2027-01-05 a diary, not a store";
                                   return Root + "/other";
                                 },
                                 "magic is wrong"},
                      TNotAStore{"AnotherClientsStore",
                                 [](const std::string& Root) {
                                   return MadeBy(Root, "someone-else", Level);
                                 },
                                 "is client someone-else's, not keeper's"},
                      TNotAStore{"AnotherLevelsStore",
                                 [](const std::string& Root) { return MadeBy(Root, "keeper", 5); },
                                 "another protocol level"},
                      TNotAStore{"NoParentFolder",
                                 [](const std::string& Root) { return Root + "/missing/store"; },
                                 "No such file or directory"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(StoreTest, ASecondClientIsRefusedWhileTheFirstHoldsIt) {
  auto First = Open();
  ASSERT_TRUE(First);
  std::string Problem;
  EXPECT_FALSE(Open(Folder, Problem));
  EXPECT_NE(Problem.find("in use by another client"), std::string::npos) << Problem;
  First.reset();
  EXPECT_TRUE(Open());
}

TEST_F(StoreTest, AFolderItMakesIsTheOwnersAlone) {
  const mode_t Was = ::umask(0);
  auto Store = Open();
  ::umask(Was);
  ASSERT_TRUE(Store);
  EXPECT_EQ(fs::status(Folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(Journal()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Many publications through, a few left live: the journal stays within twice the live bytes
// plus the slack (and one record), the live ones come back with their state, the tokens and the
// last mark go on, and the lock holds on the compacted journal.
TEST_F(StoreTest, CompactionKeepsTheLiveAndBoundsTheSize) {
  const std::string Payload(1000, 'x');
  constexpr uint64_t Count = 5000;
  uint64_t Largest = 0;
  {
    auto Store = Open();
    ASSERT_TRUE(Store->Accepted(1, 2, 1, "first", Packet("kept", 2)));
    ASSERT_TRUE(Store->Released(1, 0));
    ASSERT_TRUE(Store->Incoming(77));
    for (uint64_t Token = 2; Token <= Count; ++Token) {
      ASSERT_TRUE(Store->Accepted(Token, 1, static_cast<uint16_t>(Token % 60000 + 1),
                                  "line " + std::to_string(Token), Packet(Payload, 1)));
      if (Token > 3) {
        ASSERT_TRUE(Store->Completed(Token - 1));
      }
      Largest = std::max(Largest, Store->JournalBytes());
      EXPECT_LE(Store->JournalBytes(), 2 * Store->LiveBytes() + TMQTTStore::Slack + 2048);
    }
    EXPECT_EQ(Store->JournalBytes(), JournalSize());
    std::string Problem;
    EXPECT_FALSE(Open(Folder, Problem)) << "the lock moved with the compacted journal";
  }
  EXPECT_GT(Largest, TMQTTStore::Slack) << "no compaction happened";
  EXPECT_LT(JournalSize(), TMQTTStore::Slack + 8192);
  auto Store = Open();
  ASSERT_TRUE(Store);
  EXPECT_EQ(Described(Store->TakeContents()),
            (std::vector<std::string>{"1 q2 id1 released r0 mark:first 15B",
                                      "2 q1 id3 r0 mark:line 2 1012B",
                                      "5000 q1 id5001 r0 mark:line 5000 1012B", "incoming 77",
                                      "next 5001 last mark:line 5000 assigned:"}));
}

// A session taken up from a store resends as a reconnect to a broker that kept the session
// would: the written publication with DUP, the released one's PUBREL, the waiting one once there is
// room, under a new identifier; the incoming QoS 2 identifier still held, and the tokens going on.
TEST_F(StoreTest, ASessionTakenUpResendsAsAReconnectWould) {
  const TSessionLimits Limits{2, 10, 1000};
  const auto Drained = [](TMQTTSession& Session, uint64_t Generation) {
    std::vector<std::string> Written;
    Session.Drain(Generation, [&](const TBytes& Packet, bool) {
      Written.push_back(DescribePacket(Packet));
      return true;
    });
    return Written;
  };
  const auto Connected = [](TMQTTSession& Session) {
    std::vector<TCompletion> None;
    const uint64_t Generation = Session.BeginConnection(false, None);
    Session.Accepted(Generation, {.Clean = false, .SessionPresent = true}, None);
    return Generation;
  };
  {
    TMQTTSession Session;
    EXPECT_TRUE(Session.AttachStore(Open()).empty());
    const uint64_t Generation = Connected(Session);
    ASSERT_EQ(Session.Add(MakePublishPacket("t", "a", false, 1, 0), 1, Limits), 1u);
    ASSERT_EQ(Session.Add(MakePublishPacket("t", "b", false, 2, 0), 2, Limits), 2u);
    ASSERT_EQ(Session.Add(MakePublishPacket("t", "c", false, 2, 0), 2, Limits, "third"), 3u);
    ASSERT_EQ(Drained(Session, Generation).size(), 2u);
    ASSERT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBREC, 2).Reply.empty());
    ASSERT_TRUE(Session.ReceivedQoS2(40, false));
  }
  TMQTTSession Session;
  const auto Restored = Session.AttachStore(Open());
  ASSERT_EQ(Restored.size(), 3u);
  EXPECT_EQ(Session.LastMark(), "third");
  EXPECT_EQ(Session.Unacknowledged(), 3u);
  const uint64_t Generation = Connected(Session);
  auto Resent = Drained(Session, Generation);
  ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBACK, 1).Done);
  for (auto& Packet : Drained(Session, Generation)) Resent.push_back(Packet);
  const std::vector<std::string> Expected = {DescribePacket(Hex("3A 06 00 01 74 00 01 61")),
                                             DescribePacket(Hex("62 02 00 02")),
                                             DescribePacket(Hex("34 06 00 01 74 00 03 63"))};
  EXPECT_EQ(Resent, Expected);
  EXPECT_FALSE(Session.ReceivedQoS2(40, true)) << "the incoming identifier is still held";
  EXPECT_EQ(Session.Add(MakePublishPacket("t", "d", false, 1, 0), 1, Limits), 4u);
}

TEST(Crc32C, KnownValues) {
  const std::string Digits = "123456789";
  EXPECT_EQ(Crc32C(reinterpret_cast<const uint8_t*>(Digits.data()), Digits.size()), 0xE3069283u);
  EXPECT_EQ(Crc32C(nullptr, 0), 0u);
}

}  // namespace
