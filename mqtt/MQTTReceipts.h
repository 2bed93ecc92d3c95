#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace Tarvisk {

// The answers a client owes for the publications at QoS 1 and 2 it received, when the program
// acknowledges each itself (TMQTTOptions::AcknowledgeByProgram): PUBACK or PUBREC, in the order
// the publications came, each once the program has acknowledged it and every one before it.
//
// Each publication handed over gets a receipt (from 1 up, never reused), which the program gives
// back. A connection is a generation, as in the session: its receipts end with it, and an older
// generation's Drain writes nothing. Safe to call from the receive thread and the main thread:
// every call takes the lock for a moment, except Drain, which writes; drains take turns, so the
// wire keeps the order. Pure bookkeeping apart from Drain's writer.
class TMQTTReceipts {
 public:
  // An answer due: PUBACK for QoS 1, PUBREC for QoS 2.
  struct TAnswer {
    uint16_t MessageID = 0;
    uint8_t QoS = 0;
  };
  using TWrite = std::function<bool(const TAnswer& Answer)>;

  // Main thread, at each connection: its receipts from here on, at most Window awaiting their
  // answer at once (1 at least). What an earlier connection held is void.
  void BeginConnection(uint64_t Generation, size_t Window);
  // Main thread, when a connection ended: its receipts are void. Returns the identifiers of the
  // QoS 2 publications that the program acknowledged and whose PUBREC had not gone: the program
  // is done with them, so their resend is not to be handed over again.
  std::vector<uint16_t> EndConnection();

  // Fewer than Window publications await their answer: another may be handed over.
  bool Room() const;
  // Receive thread: a publication at QoS 1 or 2 received on Generation. Its receipt when it is to
  // be handed over, 0 when not: its identifier already awaits its answer on this connection (the
  // broker's resend of one handed over, which the broker cannot have reused unanswered: its answer
  // goes with the first one's), or Answered, the program acknowledged it before (a resend of a
  // QoS 2 publication whose PUBREC went), whose answer is then due in its turn.
  uint64_t Received(uint64_t Generation, uint16_t MessageID, uint8_t QoS, bool Answered);
  // Main thread: the program is done with the publication of Receipt. False when no publication
  // of the current connection awaits that: acknowledged already, its connection ended, or 0.
  bool Acknowledge(uint64_t Receipt);
  // Publications whose answer has not gone: acknowledged or not.
  size_t Awaiting() const;

  // Any thread: writes with Write, in order, every answer of Generation that is due (from the
  // oldest up to the first the program has not acknowledged), until none is or a write fails
  // (that answer then stays due).
  void Drain(uint64_t Generation, const TWrite& Write);

 private:
  struct TEntry {
    TAnswer Answer;
    bool Acknowledged = false;
    // Handed over to the program: its identifier is in FAwaitingIds.
    bool HandedOver = false;
  };
  // Under FLock: the oldest answer, when it is due on Generation.
  bool FrontDue(uint64_t Generation) const;

  mutable std::mutex FLock;
  std::mutex FDrainLock;
  uint64_t FGeneration = 0;
  size_t FWindow = 1;
  // Oldest first; their receipts run without a gap from FFirstReceipt to FNextReceipt.
  std::deque<TEntry> FEntries;
  uint64_t FFirstReceipt = 1;
  uint64_t FNextReceipt = 1;
  std::bitset<65536> FAwaitingIds;
};

}  // namespace Tarvisk
