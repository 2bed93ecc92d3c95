#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "MQTTProperties.h"

namespace Tarvisk {

// One publication as it leaves the queue.
struct TQueuedPublication {
  // The low four bits of its PUBLISH fixed header: DUP (8), QoS (6) and RETAIN (1).
  uint8_t Flags = 0;
  std::string Topic;
  std::string Payload;
  // Level 5: none when the publication carried none.
  std::shared_ptr<const TMQTTProperties> Properties{};
  // The receipt the program acknowledges it by; 0: none.
  uint64_t Receipt = 0;

  bool Retain() const { return (Flags & 0x01) != 0; }
  uint8_t QoS() const { return static_cast<uint8_t>((Flags >> 1) & 0x03); }
  bool Dup() const { return (Flags & 0x08) != 0; }
};

// The received publications that wait for the owner, in arrival order, packed so that a flood
// the owner does not take costs little more than its bytes.
//
// A small publication is one record in fixed-size blocks: its flags byte, the lengths of its
// topic and payload (two bytes each), its receipt (eight bytes) when it has one, then their
// bytes; Take builds its strings anew. A large
// one, and one with properties, keeps its own strings, moved in and out uncopied, and only its
// flags byte takes a record, so that its place in the order is kept. A block is freed once drained,
// except one kept for reuse, so that a queue the owner keeps near empty does not allocate a block
// every time.
//
// Not thread-safe: the client guards it with its queue lock.
class TMQTTPublicationQueue {
 public:
  static constexpr size_t BlockSize = 65'536;
  // The largest record packed into the blocks (header, topic and payload). Above it a copy in
  // and a copy out would cost more than the allocation they save.
  static constexpr size_t MaxPackedRecord = 4096;

  TMQTTPublicationQueue() = default;
  TMQTTPublicationQueue(const TMQTTPublicationQueue&) = delete;
  TMQTTPublicationQueue& operator=(const TMQTTPublicationQueue&) = delete;

  // Flags as in TQueuedPublication. A large publication's strings are moved from.
  void Push(uint8_t Flags, std::string&& Topic, std::string&& Payload,
            std::shared_ptr<const TMQTTProperties> Properties = nullptr, uint64_t Receipt = 0);
  // The oldest publication, or none when the queue is empty.
  std::optional<TQueuedPublication> Take();

  bool Empty() const { return FCount == 0; }
  size_t Size() const { return FCount; }
  // Blocks held, the spare included.
  size_t BlocksHeld() const { return FBlocks.size() + (FSpare ? 1 : 0); }

 private:
  struct TBlock {
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Used = 0;
  };

  // Room for Length bytes at the end of the last block, in a new one when it has too little.
  uint8_t* Append(size_t Length);
  // The oldest block is drained: keep it as the spare, or free it.
  void Retire();

  std::deque<TBlock> FBlocks;
  std::unique_ptr<uint8_t[]> FSpare;
  // Where the oldest record starts in the first block.
  size_t FRead = 0;
  // The strings of the large publications, oldest first.
  std::deque<TQueuedPublication> FApart;
  size_t FCount = 0;
};

}  // namespace Tarvisk
