#include "MQTTPublicationQueue.h"

#include <algorithm>
#include <cassert>

namespace Tarvisk {

namespace {
// A record: the flags byte, the topic's and the payload's lengths, big-endian, then their bytes.
constexpr size_t RecordHeader = 5;
// The flags byte of a record whose publication is the next one held apart. The PUBLISH flags use
// the low four bits only.
constexpr uint8_t HeldApart = 0x10;
// A flag of a packed record's flags byte: the receipt follows the lengths.
constexpr uint8_t WithReceipt = 0x20;
constexpr size_t ReceiptSize = 8;

void PutLength(uint8_t* At, size_t Length) {
  assert(Length <= 0xFFFF);
  At[0] = static_cast<uint8_t>(Length >> 8);
  At[1] = static_cast<uint8_t>(Length & 0xFF);
}

size_t GetLength(const uint8_t* At) {
  return static_cast<size_t>(At[0]) << 8 | At[1];
}
}  // namespace

void TMQTTPublicationQueue::Push(uint8_t Flags, std::string&& Topic, std::string&& Payload,
                                 std::shared_ptr<const TMQTTProperties> Properties,
                                 uint64_t Receipt) {
  assert((Flags & 0xF0) == 0);
  ++FCount;
  const size_t Header = RecordHeader + (Receipt != 0 ? ReceiptSize : 0);
  const size_t Length = Header + Topic.size() + Payload.size();
  if (Length > MaxPackedRecord || Properties) {
    FApart.push_back({Flags, std::move(Topic), std::move(Payload), std::move(Properties), Receipt});
    *Append(1) = HeldApart;
    return;
  }
  uint8_t* At = Append(Length);
  At[0] = Flags | (Receipt != 0 ? WithReceipt : 0);
  PutLength(At + 1, Topic.size());
  PutLength(At + 3, Payload.size());
  for (size_t Byte = 0; Byte < Header - RecordHeader; ++Byte)
    At[RecordHeader + Byte] = static_cast<uint8_t>(Receipt >> (8 * Byte));
  std::copy(Payload.begin(), Payload.end(), std::copy(Topic.begin(), Topic.end(), At + Header));
}

std::optional<TQueuedPublication> TMQTTPublicationQueue::Take() {
  if (FCount == 0) return std::nullopt;
  // A block the writer left for a new one, for want of room, holds no more records.
  if (FRead == FBlocks.front().Used) Retire();
  const uint8_t* At = FBlocks.front().Bytes.get() + FRead;
  std::optional<TQueuedPublication> Oldest;
  if (At[0] == HeldApart) {
    Oldest = std::move(FApart.front());
    FApart.pop_front();
    FRead += 1;
  } else {
    const size_t TopicLength = GetLength(At + 1);
    const size_t PayloadLength = GetLength(At + 3);
    const size_t Header = RecordHeader + ((At[0] & WithReceipt) != 0 ? ReceiptSize : 0);
    uint64_t Receipt = 0;
    for (size_t Byte = 0; Byte < Header - RecordHeader; ++Byte)
      Receipt |= uint64_t{At[RecordHeader + Byte]} << (8 * Byte);
    const auto* Text = reinterpret_cast<const char*>(At + Header);
    Oldest = TQueuedPublication{static_cast<uint8_t>(At[0] & 0x0F), std::string(Text, TopicLength),
                                std::string(Text + TopicLength, PayloadLength), nullptr, Receipt};
    FRead += Header + TopicLength + PayloadLength;
  }
  if (--FCount == 0) Retire();
  return Oldest;
}

uint8_t* TMQTTPublicationQueue::Append(size_t Length) {
  assert(Length <= BlockSize);
  if (FBlocks.empty() || BlockSize - FBlocks.back().Used < Length) {
    auto Bytes = FSpare ? std::move(FSpare) : std::make_unique_for_overwrite<uint8_t[]>(BlockSize);
    FBlocks.push_back({std::move(Bytes), 0});
  }
  TBlock& Last = FBlocks.back();
  uint8_t* At = Last.Bytes.get() + Last.Used;
  Last.Used += Length;
  return At;
}

void TMQTTPublicationQueue::Retire() {
  if (!FSpare) FSpare = std::move(FBlocks.front().Bytes);
  FBlocks.pop_front();
  FRead = 0;
}

}  // namespace Tarvisk
