// The packed queue of received publications: order, blocks filled and drained, large payloads,
// receipts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MQTTPublicationQueue.h"

using namespace Tarvisk;

namespace {

using TQueue = TMQTTPublicationQueue;

// Every byte value, so that a record's bytes cannot pass for a length or a marker by chance.
std::string AllBytes(size_t Length) {
  std::string Text(Length, '\0');
  for (size_t I = 0; I < Length; ++I) Text[I] = static_cast<char>(I * 7 % 256);
  return Text;
}

// The flood's publication: 11 bytes of topic, 64 of payload, so 80 bytes a record.
std::string FloodPayload(size_t Sequence) {
  std::string Text = std::to_string(Sequence);
  Text.resize(64, '.');
  return Text;
}

void Push(TQueue& Queue, const TQueuedPublication& Publication) {
  Queue.Push(Publication.Flags, std::string(Publication.Topic), std::string(Publication.Payload),
             nullptr, Publication.Receipt);
}

void ExpectTaken(TQueue& Queue, const TQueuedPublication& Expected, const std::string& Row) {
  const auto Taken = Queue.Take();
  ASSERT_TRUE(Taken) << Row;
  EXPECT_EQ(Taken->Flags, Expected.Flags) << Row;
  EXPECT_EQ(Taken->Topic, Expected.Topic) << Row;
  EXPECT_EQ(Taken->Payload, Expected.Payload) << Row;
  EXPECT_EQ(Taken->Receipt, Expected.Receipt) << Row;
}

TEST(PublicationQueue, HandsBackEachPublicationByteForByteInOrder) {
  constexpr size_t Packed = TQueue::MaxPackedRecord - 5;  // topic plus payload of the largest
  const std::vector<TQueuedPublication> Rows = {
      {0x00, "a/b", "xyz"},
      {0x01, "retained", ""},
      {0x02, "qos/1", AllBytes(300)},
      {0x0C, "qos/2/dup", std::string("\0\x10\xFF", 3)},
      {0x0B, "", AllBytes(64)},
      {0x00, "largest/packed", AllBytes(Packed - 14)},
      {0x01, "smallest/apart", AllBytes(Packed - 13)},
      {0x0D, std::string(65535, 't'), "topic of the largest length"},
      {0x03, "huge", AllBytes(3'000'000)},
      {0x00, "after/huge", "z"},
      // A receipt in every byte, packed and apart.
      {0x02, "receipt", "r", nullptr, 0xFF00'FE01'FD02'FC03},
      {0x04, "receipt/apart", AllBytes(Packed), nullptr, 7},
  };
  TQueue Queue;
  for (const auto& Row : Rows) Push(Queue, Row);
  EXPECT_EQ(Queue.Size(), Rows.size());
  for (size_t I = 0; I < Rows.size(); ++I) ExpectTaken(Queue, Rows[I], "row " + std::to_string(I));
  EXPECT_TRUE(Queue.Empty());
  EXPECT_FALSE(Queue.Take());
}

TEST(PublicationQueue, KeepsOrderAcrossBlocksWhileTheOwnerTakesSome) {
  // Five blocks' worth, taken in runs that lag behind the pushes, so that writing and reading
  // both cross block ends, and large publications fall between the records.
  constexpr size_t Count = 5 * TQueue::BlockSize / 80;
  TQueue Queue;
  size_t Taken = 0;
  const auto Expected = [](size_t Sequence) {
    return Sequence % 997 == 0 ? TQueuedPublication{0x01, "bench/large", AllBytes(5000 + Sequence)}
                               : TQueuedPublication{0x00, "bench/flood", FloodPayload(Sequence)};
  };
  for (size_t Pushed = 0; Pushed < Count; ++Pushed) {
    Push(Queue, Expected(Pushed));
    if (Pushed % 3 == 0) {
      ExpectTaken(Queue, Expected(Taken), "sequence " + std::to_string(Taken));
      ++Taken;
    }
  }
  EXPECT_EQ(Queue.Size(), Count - Taken);
  for (; Taken < Count; ++Taken)
    ExpectTaken(Queue, Expected(Taken), "sequence " + std::to_string(Taken));
  EXPECT_TRUE(Queue.Empty());
}

TEST(PublicationQueue, PacksASmallPublicationIntoItsBytesAndFiveMore) {
  constexpr size_t PerBlock = TQueue::BlockSize / 80;
  TQueue Queue;
  for (size_t I = 0; I < PerBlock; ++I) Queue.Push(0, "bench/flood", FloodPayload(I));
  EXPECT_EQ(Queue.BlocksHeld(), 1u);
  Queue.Push(0, "bench/flood", FloodPayload(PerBlock));
  EXPECT_EQ(Queue.BlocksHeld(), 2u);
}

TEST(PublicationQueue, DrainingFreesEveryBlockButOneKeptForReuse) {
  constexpr size_t Count = 10 * TQueue::BlockSize / 80;
  TQueue Queue;
  for (size_t I = 0; I < Count; ++I) Queue.Push(0, "bench/flood", FloodPayload(I));
  EXPECT_GE(Queue.BlocksHeld(), 10u);
  for (size_t I = 0; I < Count / 2; ++I) ASSERT_TRUE(Queue.Take());
  // The drained half is gone already, but for the one kept.
  EXPECT_LE(Queue.BlocksHeld(), 7u);
  while (Queue.Take()) {
  }
  EXPECT_EQ(Queue.BlocksHeld(), 1u);
  // A queue the owner keeps near empty writes into that block again and again.
  for (size_t I = 0; I < 3 * TQueue::BlockSize / 80; ++I) {
    Queue.Push(0, "bench/flood", FloodPayload(I));
    ExpectTaken(Queue, {0, "bench/flood", FloodPayload(I)}, "sequence " + std::to_string(I));
    ASSERT_EQ(Queue.BlocksHeld(), 1u);
  }
}

TEST(PublicationQueue, ALargePayloadIsMovedThroughUncopied) {
  TQueue Queue;
  std::string Payload = AllBytes(TQueue::MaxPackedRecord);
  const char* const Buffer = Payload.data();
  Queue.Push(0x02, "large", std::move(Payload));
  const auto Taken = Queue.Take();
  ASSERT_TRUE(Taken);
  EXPECT_EQ(Taken->Payload, AllBytes(TQueue::MaxPackedRecord));
  EXPECT_EQ(static_cast<const void*>(Taken->Payload.data()), static_cast<const void*>(Buffer));
  EXPECT_EQ(Taken->QoS(), 1);
  EXPECT_EQ(Queue.BlocksHeld(), 1u);
}

TEST(PublicationQueue, TheFlagsByteTellsRetainQoSAndDup) {
  struct TRow {
    uint8_t Flags;
    bool Retain;
    uint8_t QoS;
    bool Dup;
  };
  for (const TRow Row :
       {TRow{0x00, false, 0, false}, TRow{0x01, true, 0, false}, TRow{0x02, false, 1, false},
        TRow{0x04, false, 2, false}, TRow{0x0D, true, 2, true}, TRow{0x0A, false, 1, true}}) {
    const TQueuedPublication Publication{Row.Flags, "t", "p"};
    EXPECT_EQ(Publication.Retain(), Row.Retain) << int(Row.Flags);
    EXPECT_EQ(Publication.QoS(), Row.QoS) << int(Row.Flags);
    EXPECT_EQ(Publication.Dup(), Row.Dup) << int(Row.Flags);
  }
}

}  // namespace
