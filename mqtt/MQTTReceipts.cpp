/*
 * Keeps the owed answers in a queue whose position stands for the receipt: receipt minus
 * FFirstReceipt is the index. Received appends, Acknowledge marks an entry in place, and Drain
 * removes from the front, stopping at the first unmarked entry. BeginConnection must come first,
 * since entries are taken only for its generation.
 */
#include "MQTTReceipts.h"

#include <algorithm>

namespace Tarvisk {

void TMQTTReceipts::BeginConnection(uint64_t Generation, size_t Window) {
  std::lock_guard Guard(FLock);
  FGeneration = Generation;
  FWindow = std::max<size_t>(Window, 1);
  FEntries.clear();
  FAwaitingIds.reset();
  // Numbering goes on across connections, so a receipt from an earlier one falls below
  // FFirstReceipt and Acknowledge rejects it.
  FFirstReceipt = FNextReceipt;
}

std::vector<uint16_t> TMQTTReceipts::EndConnection() {
  std::lock_guard Guard(FLock);
  std::vector<uint16_t> Done;
  for (const TEntry& Entry : FEntries)
    if (Entry.Acknowledged && Entry.Answer.QoS == 2) Done.push_back(Entry.Answer.MessageID);
  FGeneration = 0;
  FEntries.clear();
  FAwaitingIds.reset();
  FFirstReceipt = FNextReceipt;
  return Done;
}

bool TMQTTReceipts::Room() const {
  std::lock_guard Guard(FLock);
  return FEntries.size() < FWindow;
}

uint64_t TMQTTReceipts::Received(uint64_t Generation, uint16_t MessageID, uint8_t QoS,
                                 bool Answered) {
  std::lock_guard Guard(FLock);
  if (Generation != FGeneration || FAwaitingIds.test(MessageID)) return 0;
  FEntries.push_back({{MessageID, QoS}, Answered, !Answered});
  // An answered entry uses up a number too, or later receipts would point at the wrong index: with
  // FFirstReceipt 5, receipt 7 is entry 2.
  const uint64_t Receipt = FNextReceipt++;
  if (Answered) return 0;
  FAwaitingIds.set(MessageID);
  return Receipt;
}

bool TMQTTReceipts::Acknowledge(uint64_t Receipt) {
  std::lock_guard Guard(FLock);
  // The lower bound is tested before the subtraction, which is unsigned and would wrap.
  if (FEntries.empty() || Receipt < FFirstReceipt || Receipt - FFirstReceipt >= FEntries.size())
    return false;
  TEntry& Entry = FEntries[Receipt - FFirstReceipt];
  if (Entry.Acknowledged) return false;
  Entry.Acknowledged = true;
  return true;
}

size_t TMQTTReceipts::Awaiting() const {
  std::lock_guard Guard(FLock);
  return FEntries.size();
}

bool TMQTTReceipts::FrontDue(uint64_t Generation) const {
  return Generation == FGeneration && !FEntries.empty() && FEntries.front().Acknowledged;
}

// The answer leaves only once written, so that it counts against the window until then, and a
// connection that ends meanwhile finds it still there.
void TMQTTReceipts::Drain(uint64_t Generation, const TWrite& Write) {
  std::lock_guard Turn(FDrainLock);
  for (;;) {
    TAnswer Answer;
    {
      std::lock_guard Guard(FLock);
      if (!FrontDue(Generation)) return;
      Answer = FEntries.front().Answer;
    }
    if (!Write(Answer)) return;
    std::lock_guard Guard(FLock);
    // FLock was free during the write, so the connection may have ended and the queue been
    // emptied.
    if (!FrontDue(Generation)) return;
    // An entry that was not handed over never set the bit; it may belong to a later entry with the
    // same identifier.
    if (FEntries.front().HandedOver) FAwaitingIds.reset(Answer.MessageID);
    FEntries.pop_front();
    ++FFirstReceipt;
  }
}

}  // namespace Tarvisk
