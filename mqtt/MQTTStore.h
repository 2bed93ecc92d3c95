#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MQTTTypes.h"

namespace Tarvisk {

// A kept session on disk, so that it outlives the process: an append-only journal of what the
// session promised and was promised, replayed into a new client's session at Connect.
//
// The folder holds "journal" and, for a moment during compaction, "journal.new"; anything else
// makes it no store. Created by the store, the folder is 0700 and the files 0600. The journal is a
// sequence of records, each
//   u32 length (of type and body), u8 type, body, u32 CRC-32C (of length, type and body)
// little-endian. The first is the header: the magic "TVSKSTOR", the format version (u16), the
// protocol level its packets are encoded at (u8) and the client identifier (the rest). Then:
//   ACCEPTED  token (u64), QoS (u8), identifier (u16, 0 while waiting), mark length (u32), the
//             mark, the PUBLISH packet (the rest)
//   IDENTIFIED token, identifier: a waiting publication entered the window
//   RELEASED  token, PUBREC's reason code (u8): PUBREL is what goes out again
//   COMPLETED token: the publication left the session
//   INCOMING  identifier: a QoS 2 message handed over, awaiting PUBREL
//   INCOMING_RELEASED identifier; INCOMING_CLEARED: every incoming identifier forgotten
//   ASSIGNED  the identifier a level-5 broker assigned at the store's first connection
//   STATE     the next token (u64) and the last mark (the rest): written by compaction, so that
//             both outlive the publications that carried them
// No password is ever written: only publications, identifiers and marks.
//
// Opening replays the journal. A torn end (a record that does not read whole, short, its checksum
// wrong or its bytes zero, with nothing whole after it) is what a crash in the middle of a write
// leaves: it is dropped and truncated away. A bad record followed by a whole one, a wrong magic or
// version, or a folder that is no store is refused with a reason, and nothing of it is used. An
// exclusive flock on the journal refuses a second client.
//
// Durability: each record is handed to the kernel with write(2) before the call that makes it
// returns, so it survives the process dying at any moment (crash-safe); except a completion
// (COMPLETED, INCOMING_RELEASED), which goes with the next record or once 4 KiB of them wait, since
// losing it only sends again what was no longer needed: a completed publication (at QoS 1 a
// duplicate, at QoS 2 its PUBREL alone) or a PUBCOMP. It survives a power loss
// or a kernel crash only once flushed: Flush (fdatasync) covers everything written before it, and
// calls that overlap share one (POWER_LOSS makes the client flush before Publish returns).
//
// Compaction keeps the journal within what is live times two plus Slack: when the dead records
// pass that, the live ones are copied into journal.new, which is flushed, renamed over the
// journal, and the folder flushed.
//
// Not thread-safe apart from Flush: the session calls it under its own lock.
class TMQTTStore {
 public:
  static constexpr size_t Slack = size_t{1} << 20;
  static constexpr uint16_t Version = 1;

  // One publication the journal holds, as replayed.
  struct TPublication {
    uint64_t Token = 0;
    uint8_t QoS = 0;
    uint16_t MessageID = 0;
    bool Released = false;
    uint8_t ReceivedReason = 0;
    std::string Mark;
    TBytes Packet;
  };
  // What a journal held at opening.
  struct TContents {
    std::vector<TPublication> Publications;  // by token
    std::vector<uint16_t> Incoming;
    std::string AssignedClientId;
    uint64_t NextToken = 1;
    std::string LastMark;
  };

  // Opens the store in Folder (created when missing) for ClientId at Level, or says why not in
  // Problem.
  static std::unique_ptr<TMQTTStore> Open(const std::string& Folder, const std::string& ClientId,
                                          uint8_t Level, std::string& Problem);
  ~TMQTTStore();
  TMQTTStore(const TMQTTStore&) = delete;
  TMQTTStore& operator=(const TMQTTStore&) = delete;

  // What the journal held at opening; taken once.
  TContents TakeContents() { return std::move(FContents); }
  const std::string& Folder() const { return FFolder; }
  // The identifier a level-5 broker assigned, kept from the store's first connection.
  const std::string& AssignedClientId() const { return FAssigned; }

  // Each writes one record (Completed and IncomingReleased with the next); false when the system
  // refused it (LastProblem: its words). A failed write leaves the journal as it was before it.
  bool Accepted(uint64_t Token, uint8_t QoS, uint16_t MessageID, std::string_view Mark,
                const TBytes& Packet);
  bool Identified(uint64_t Token, uint16_t MessageID);
  bool Released(uint64_t Token, uint8_t Reason);
  bool Completed(uint64_t Token);
  bool Incoming(uint16_t MessageID);
  bool IncomingReleased(uint16_t MessageID);
  bool IncomingCleared();
  bool Assigned(const std::string& ClientId);
  // Any thread: flushes to the disk what was written so far; false, with the system's words in
  // Problem, when that failed.
  bool Flush(std::string& Problem);
  const std::string& LastProblem() const { return FProblem; }

  // The last mark a publication came with (an empty one changes nothing), kept through
  // compaction.
  const std::string& LastMark() const { return FLastMark; }
  // The journal's bytes, and those of its live records (for the bench and the tests).
  uint64_t JournalBytes() const { return FEnd; }
  uint64_t LiveBytes() const;

  // A test's crash in the middle of a write: the next record is cut after Bytes bytes, and every
  // write after it fails, as if the process had died there.
  void CutNextRecordAt(size_t Bytes) { FCutAt = Bytes; }

 private:
  TMQTTStore(std::string Folder, int Fd);

  // A live publication: where its ACCEPTED record lies, and what changed since.
  struct TLive {
    uint64_t Offset = 0;
    uint32_t Size = 0;
    uint16_t MessageID = 0;
    bool Released = false;
    uint8_t ReceivedReason = 0;
  };
  std::optional<std::string> Replay(const std::string& ClientId, uint8_t Level);
  bool Append(uint8_t Type, const TBytes& Body);
  bool WriteRecords(TBytes& Records, size_t DeferredSize);
  bool Defer(uint8_t Type, const TBytes& Body);
  bool Fail(const std::string& What, int Error);
  // When the dead records pass the slack: the live ones into a new journal.
  void CompactIfDue();
  bool Compact();

  std::string FFolder;
  int FFd = -1;
  uint64_t FEnd = 0;
  TBytes FHeader;
  std::map<uint64_t, TLive> FLive;
  uint64_t FLiveBytes = 0;
  std::vector<bool> FIncoming = std::vector<bool>(65536);
  size_t FIncomingCount = 0;
  std::string FAssigned;
  uint64_t FNextToken = 1;
  std::string FLastMark;
  TContents FContents;
  std::string FProblem;
  std::optional<size_t> FCutAt;
  static constexpr size_t DeferredLimit = 4096;
  TBytes FDeferred;
  bool FDead = false;

  // Flushes share one: a caller whose record an earlier flush did not cover waits for the one
  // under way and then flushes itself, covering every caller that wrote meanwhile.
  std::mutex FFlushLock;
  std::condition_variable FFlushed;
  bool FFlushing = false;
  // Bytes appended since opening, compaction's included, and how many of them are flushed.
  uint64_t FFlushedTo = 0;
  std::atomic<uint64_t> FWrittenTo{0};
  // Compaction swaps the descriptor: a flush in progress holds this.
  std::mutex FFdLock;
};

// CRC-32C (Castagnoli) of Data, continuing from Crc.
uint32_t Crc32C(const uint8_t* Data, size_t Size, uint32_t Crc = 0);

}  // namespace Tarvisk
