#include "MQTTStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace Tarvisk {

namespace {

constexpr std::array<uint32_t, 256> CrcTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t N = 0; N < 256; ++N) {
    uint32_t Crc = N;
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc & 1u) != 0 ? (Crc >> 1) ^ 0x82F63B78u : Crc >> 1;
    Table[N] = Crc;
  }
  return Table;
}
constexpr auto Crc32CTable = CrcTable();

constexpr char Magic[] = "TVSKSTOR";
constexpr size_t MagicSize = sizeof Magic - 1;
const std::string JournalName = "journal";
const std::string NewJournalName = "journal.new";
// Length and checksum around each record's type and body.
constexpr size_t Framing = 8;

enum TRecord : uint8_t {
  HEADER = 1,
  ACCEPTED,
  IDENTIFIED,
  RELEASED,
  COMPLETED,
  INCOMING,
  INCOMING_RELEASED,
  INCOMING_CLEARED,
  ASSIGNED,
  STATE,
};

template <class T>
void Put(TBytes& Out, T Value) {
  for (size_t Byte = 0; Byte < sizeof(T); ++Byte)
    Out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(Value) >> (8 * Byte)));
}
void PutBytes(TBytes& Out, std::string_view Bytes) {
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}

// Reads a record's body; every read checked against its end.
class TReader {
 public:
  TReader(const uint8_t* Data, size_t Size) : FData(Data), FLeft(Size) {}
  template <class T>
  bool Get(T& Value) {
    if (FLeft < sizeof(T)) return false;
    uint64_t Read = 0;
    for (size_t Byte = 0; Byte < sizeof(T); ++Byte)
      Read |= static_cast<uint64_t>(FData[Byte]) << (8 * Byte);
    Value = static_cast<T>(Read);
    Skip(sizeof(T));
    return true;
  }
  bool GetBytes(size_t Size, std::string& Out) {
    if (FLeft < Size) return false;
    Out.assign(reinterpret_cast<const char*>(FData), Size);
    Skip(Size);
    return true;
  }
  std::string Rest() {
    std::string Out;
    GetBytes(FLeft, Out);
    return Out;
  }
  bool Done() const { return FLeft == 0; }

 private:
  void Skip(size_t Size) {
    FData += Size;
    FLeft -= Size;
  }
  const uint8_t* FData;
  size_t FLeft;
};

uint32_t ReadU32(const uint8_t* At) {
  return static_cast<uint32_t>(At[0]) | static_cast<uint32_t>(At[1]) << 8 |
         static_cast<uint32_t>(At[2]) << 16 | static_cast<uint32_t>(At[3]) << 24;
}

std::string SystemWords(int Error) {
  return std::strerror(Error);
}

// Writes all of Data at Offset; false with errno set when the system refused.
bool WriteAll(int Fd, const uint8_t* Data, size_t Size, uint64_t Offset) {
  while (Size > 0) {
    const ssize_t Put = ::pwrite(Fd, Data, Size, static_cast<off_t>(Offset));
    if (Put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += Put;
    Size -= static_cast<size_t>(Put);
    Offset += static_cast<uint64_t>(Put);
  }
  return true;
}

bool ReadAll(int Fd, TBytes& Out) {
  struct stat Info {};
  if (::fstat(Fd, &Info) != 0) return false;
  Out.resize(static_cast<size_t>(Info.st_size));
  size_t Got = 0;
  while (Got < Out.size()) {
    const ssize_t Read = ::pread(Fd, Out.data() + Got, Out.size() - Got, static_cast<off_t>(Got));
    if (Read < 0 && errno == EINTR) continue;
    if (Read <= 0) return Read == 0 ? (Out.resize(Got), true) : false;
    Got += static_cast<size_t>(Read);
  }
  return true;
}

TBytes Framed(uint8_t Type, const TBytes& Body) {
  TBytes Record;
  Record.reserve(Body.size() + Framing + 1);
  Put(Record, static_cast<uint32_t>(Body.size() + 1));
  Record.push_back(Type);
  Record.insert(Record.end(), Body.begin(), Body.end());
  Put(Record, Crc32C(Record.data(), Record.size()));
  return Record;
}

// Whether a whole record, its checksum right, starts anywhere after At. A torn write leaves the
// start of one record at the very end, after which nothing is whole; damage leaves the records
// after it whole. Cheap: a length read at a random place seldom fits in what is left.
bool RecordFollows(const TBytes& Journal, uint64_t At) {
  for (uint64_t Start = At + 1; Start + Framing + 1 <= Journal.size(); ++Start) {
    const uint32_t Length = ReadU32(&Journal[Start]);
    if (Length == 0 || Length > Journal.size() - Start - Framing) continue;
    if (ReadU32(&Journal[Start + 4 + Length]) == Crc32C(&Journal[Start], 4 + size_t{Length}))
      return true;
  }
  return false;
}

// fsync of a folder: the names it holds, on the disk.
bool SyncFolder(const std::string& Folder) {
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Synced = ::fsync(Fd) == 0;
  const int Error = errno;
  ::close(Fd);
  errno = Error;
  return Synced;
}

// The start of a header whose first write was cut short: its type and as much of the magic as
// was written. Anything else is some other file.
bool TornHeader(const TBytes& Journal) {
  if (Journal.size() > 4 && Journal[4] != HEADER) return false;
  if (Journal.size() <= 5) return true;
  const size_t MagicPart = std::min(Journal.size() - 5, MagicSize);
  return std::memcmp(Journal.data() + 5, Magic, MagicPart) == 0;
}

// The folder exists as a folder (made 0700 when missing) and holds nothing but a journal.
std::optional<std::string> FolderProblem(const std::string& Folder) {
  struct stat Info {};
  if (::stat(Folder.c_str(), &Info) != 0) {
    if (errno != ENOENT || ::mkdir(Folder.c_str(), 0700) != 0)
      return "cannot make the store's folder " + Folder + ": " + SystemWords(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(Info.st_mode)) return Folder + " is not a folder";
  DIR* Listing = ::opendir(Folder.c_str());
  if (Listing == nullptr)
    return "cannot read the store's folder " + Folder + ": " + SystemWords(errno);
  std::optional<std::string> Problem;
  while (const dirent* Entry = ::readdir(Listing)) {
    const std::string Name = Entry->d_name;
    if (Name == "." || Name == ".." || Name == JournalName || Name == NewJournalName) continue;
    Problem = Folder + " is not a store: it holds ";
    Problem->append(Name);
    break;
  }
  ::closedir(Listing);
  return Problem;
}

}  // namespace

uint32_t Crc32C(const uint8_t* Data, size_t Size, uint32_t Crc) {
  Crc = ~Crc;
  for (size_t I = 0; I < Size; ++I) Crc = Crc32CTable[(Crc ^ Data[I]) & 0xFFu] ^ (Crc >> 8);
  return ~Crc;
}

TMQTTStore::TMQTTStore(std::string Folder, int Fd) : FFolder(std::move(Folder)), FFd(Fd) {}

TMQTTStore::~TMQTTStore() {
  if (!FDeferred.empty() && !FDead) WriteAll(FFd, FDeferred.data(), FDeferred.size(), FEnd);
  if (FFd >= 0) ::close(FFd);
}

std::unique_ptr<TMQTTStore> TMQTTStore::Open(const std::string& Folder, const std::string& ClientId,
                                             uint8_t Level, std::string& Problem) {
  if (auto Bad = FolderProblem(Folder)) {
    Problem = std::move(*Bad);
    return nullptr;
  }
  const std::string Path = Folder + "/" + JournalName;
  const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (Fd < 0) {
    Problem = "cannot open " + Path + ": " + SystemWords(errno);
    return nullptr;
  }
  std::unique_ptr<TMQTTStore> Store(new TMQTTStore(Folder, Fd));
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    Problem = errno == EWOULDBLOCK ? "the store " + Folder + " is in use by another client"
                                   : "cannot lock " + Path + ": " + SystemWords(errno);
    return nullptr;
  }
  // A compaction cut short before its rename: the journal is whole.
  ::unlink((Folder + "/" + NewJournalName).c_str());
  Store->FHeader.assign(Magic, Magic + MagicSize);
  Put(Store->FHeader, Version);
  Store->FHeader.push_back(Level);
  PutBytes(Store->FHeader, ClientId);
  if (auto Bad = Store->Replay(ClientId, Level)) {
    Problem = std::move(*Bad);
    return nullptr;
  }
  return Store;
}

// One pass over the journal; the first fault that is not a torn end refuses it whole.
std::optional<std::string> TMQTTStore::Replay(const std::string& ClientId, uint8_t Level) {
  const std::string Path = FFolder + "/" + JournalName;
  TBytes Journal;
  if (!ReadAll(FFd, Journal)) return "cannot read " + Path + ": " + SystemWords(errno);
  std::map<uint64_t, TPublication> Publications;
  const auto Damaged = [&](uint64_t At, const std::string& What) {
    return "the store " + FFolder + " is damaged at byte " + std::to_string(At) + ": " + What;
  };
  uint64_t At = 0;
  for (; At < Journal.size();) {
    const size_t Left = Journal.size() - At;
    if (Left < Framing + 1) break;
    // A record that does not read whole is a torn end only when nothing whole follows it: a
    // damaged length or checksum in the middle is never taken for one.
    const uint32_t Length = ReadU32(&Journal[At]);
    const bool Whole = Length != 0 && Length <= Left - Framing;
    const uint64_t End = At + Length + Framing;
    if (!Whole || ReadU32(&Journal[At + 4 + Length]) != Crc32C(&Journal[At], 4 + size_t{Length})) {
      if (!RecordFollows(Journal, At)) break;
      return Damaged(At, Whole ? "a record's checksum is wrong" : "a record's length is wrong");
    }
    const uint8_t Type = Journal[At + 4];
    TReader Body(&Journal[At + 5], Length - 1);
    const auto Held = [&](uint64_t Token) { return Publications.find(Token); };
    bool Fits = true;
    if (At == 0 && Type != HEADER) return FFolder + " is not a store: its journal has no header";
    switch (Type) {
      case HEADER: {
        std::string Mark;
        uint16_t Format = 0;
        uint8_t StoredLevel = 0;
        Fits = At == 0 && Body.GetBytes(MagicSize, Mark) && Mark == Magic;
        if (!Fits) return FFolder + " is not a store: its journal's magic is wrong";
        if (!Body.Get(Format) || Format != Version)
          return "the store " + FFolder + " is of format " + std::to_string(Format) +
                 ", this client reads " + std::to_string(Version);
        Body.Get(StoredLevel);
        const std::string StoredId = Body.Rest();
        if (StoredId != ClientId)
          return "the store " + FFolder + " is client " + StoredId + "'s, not " +
                 std::string(ClientId).append("'s");
        if (StoredLevel != Level)
          return "the store " + FFolder + " holds packets of another protocol level";
        break;
      }
      case ACCEPTED: {
        TPublication Out;
        uint32_t MarkSize = 0;
        Fits = Body.Get(Out.Token) && Body.Get(Out.QoS) && Body.Get(Out.MessageID) &&
               Body.Get(MarkSize) && Body.GetBytes(MarkSize, Out.Mark);
        if (!Fits) break;
        const std::string Packet = Body.Rest();
        Out.Packet.assign(Packet.begin(), Packet.end());
        FLive[Out.Token] = {At, static_cast<uint32_t>(Length + Framing), Out.MessageID};
        FLiveBytes += Length + Framing;
        FNextToken = std::max(FNextToken, Out.Token + 1);
        if (!Out.Mark.empty()) FLastMark = Out.Mark;
        Publications[Out.Token] = std::move(Out);
        break;
      }
      case IDENTIFIED:
      case RELEASED:
      case COMPLETED: {
        uint64_t Token = 0;
        uint16_t Id = 0;
        uint8_t Reason = 0;
        Fits = Body.Get(Token) && (Type != IDENTIFIED || Body.Get(Id)) &&
               (Type != RELEASED || Body.Get(Reason));
        const auto Found = Held(Token);
        if (Fits && Found == Publications.end())
          return Damaged(At, "a record of a publication it does not hold");
        if (!Fits) break;
        auto& Live = FLive[Token];
        if (Type == IDENTIFIED) Found->second.MessageID = Live.MessageID = Id;
        if (Type == RELEASED) {
          Found->second.Released = Live.Released = true;
          Found->second.ReceivedReason = Live.ReceivedReason = Reason;
        }
        if (Type == COMPLETED) {
          FLiveBytes -= Live.Size;
          FLive.erase(Token);
          Publications.erase(Found);
        }
        break;
      }
      case INCOMING:
      case INCOMING_RELEASED: {
        uint16_t Id = 0;
        Fits = Body.Get(Id);
        if (Fits && FIncoming[Id] != (Type == INCOMING)) {
          FIncoming[Id] = Type == INCOMING;
          FIncomingCount = Type == INCOMING ? FIncomingCount + 1 : FIncomingCount - 1;
        }
        break;
      }
      case INCOMING_CLEARED:
        FIncoming.assign(FIncoming.size(), false);
        FIncomingCount = 0;
        break;
      case ASSIGNED:
        FAssigned = Body.Rest();
        break;
      case STATE:
        Fits = Body.Get(FNextToken);
        FLastMark = Body.Rest();
        break;
      default:
        return Damaged(At, "a record of unknown type " + std::to_string(Type));
    }
    if (!Fits || !Body.Done()) return Damaged(At, "a record's body does not fit its type");
    At = End;
  }
  // A torn end (or nothing at all): cut back to the last whole record; a journal without its
  // header starts afresh.
  if (At == 0) {
    if (!Journal.empty() && !TornHeader(Journal))
      return FFolder + " is not a store: its journal's magic is wrong";
    if (::ftruncate(FFd, 0) != 0) return "cannot cut " + Path + ": " + SystemWords(errno);
    FEnd = 0;
    if (!Append(HEADER, FHeader)) return "cannot write " + Path + ": " + FProblem;
    // A new journal's name is on the disk before anything is promised from it.
    if (::fdatasync(FFd) != 0 || !SyncFolder(FFolder))
      return "cannot flush " + Path + ": " + SystemWords(errno);
  } else if (At < Journal.size()) {
    if (::ftruncate(FFd, static_cast<off_t>(At)) != 0)
      return "cannot cut the torn end of " + Path + ": " + SystemWords(errno);
  }
  if (At != 0) FEnd = At;
  for (auto& [Token, Out] : Publications) FContents.Publications.push_back(std::move(Out));
  for (uint32_t Id = 1; Id < FIncoming.size(); ++Id)
    if (FIncoming[Id]) FContents.Incoming.push_back(static_cast<uint16_t>(Id));
  FContents.AssignedClientId = FAssigned;
  FContents.NextToken = FNextToken;
  FContents.LastMark = FLastMark;
  return std::nullopt;
}

bool TMQTTStore::Fail(const std::string& What, int Error) {
  FProblem = What + ": " + SystemWords(Error);
  return false;
}

bool TMQTTStore::Append(uint8_t Type, const TBytes& Body) {
  if (FDead) {
    FProblem = "the store stopped after a write cut short";
    return false;
  }
  TBytes Record = std::move(FDeferred);
  FDeferred.clear();
  const size_t DeferredSize = Record.size();
  const TBytes Own = Framed(Type, Body);
  Record.insert(Record.end(), Own.begin(), Own.end());
  return WriteRecords(Record, DeferredSize);
}

// Deferred records and then one of its own, in one write; a failure keeps the deferred ones for
// the next.
bool TMQTTStore::WriteRecords(TBytes& Records, size_t DeferredSize) {
  if (FCutAt) {
    FDead = true;
    WriteAll(FFd, Records.data(), std::min(*FCutAt, Records.size()), FEnd);
    FProblem = "the store stopped after a write cut short";
    return false;
  }
  if (!WriteAll(FFd, Records.data(), Records.size(), FEnd)) {
    const int Error = errno;
    // Whatever part of it was written goes again: the journal ends with its last whole record.
    if (::ftruncate(FFd, static_cast<off_t>(FEnd)) != 0) FDead = true;
    Records.resize(DeferredSize);
    FDeferred = std::move(Records);
    return Fail("writing the store's journal", Error);
  }
  FEnd += Records.size();
  FWrittenTo += Records.size();
  return true;
}

// A record whose loss in a crash only sends something again that needed it no more (a completed
// publication: at QoS 1 a duplicate, at QoS 2 its PUBREL alone; a released incoming identifier)
// waits to go out with the next record, or a few KiB of them: the receive thread then writes
// nothing per acknowledgement.
bool TMQTTStore::Defer(uint8_t Type, const TBytes& Body) {
  if (FDead) return false;
  const TBytes Record = Framed(Type, Body);
  FDeferred.insert(FDeferred.end(), Record.begin(), Record.end());
  if (FDeferred.size() < DeferredLimit) return true;
  TBytes Records = std::move(FDeferred);
  FDeferred.clear();
  const size_t Size = Records.size();
  // A failed write keeps them for the next: the completion stands in memory meanwhile.
  WriteRecords(Records, Size);
  return true;
}

bool TMQTTStore::Accepted(uint64_t Token, uint8_t QoS, uint16_t MessageID, std::string_view Mark,
                          const TBytes& Packet) {
  TBytes Body;
  Body.reserve(15 + Mark.size() + Packet.size());
  Put(Body, Token);
  Body.push_back(QoS);
  Put(Body, MessageID);
  Put(Body, static_cast<uint32_t>(Mark.size()));
  PutBytes(Body, Mark);
  Body.insert(Body.end(), Packet.begin(), Packet.end());
  const uint64_t Offset = FEnd + FDeferred.size();
  if (!Append(ACCEPTED, Body)) return false;
  const auto Size = static_cast<uint32_t>(FEnd - Offset);
  FLive[Token] = {Offset, Size, MessageID};
  FLiveBytes += Size;
  FNextToken = std::max(FNextToken, Token + 1);
  if (!Mark.empty()) FLastMark = Mark;
  return true;
}

bool TMQTTStore::Identified(uint64_t Token, uint16_t MessageID) {
  TBytes Body;
  Put(Body, Token);
  Put(Body, MessageID);
  if (!Append(IDENTIFIED, Body)) return false;
  if (const auto Found = FLive.find(Token); Found != FLive.end())
    Found->second.MessageID = MessageID;
  return true;
}

bool TMQTTStore::Released(uint64_t Token, uint8_t Reason) {
  TBytes Body;
  Put(Body, Token);
  Body.push_back(Reason);
  if (!Append(RELEASED, Body)) return false;
  if (const auto Found = FLive.find(Token); Found != FLive.end()) {
    Found->second.Released = true;
    Found->second.ReceivedReason = Reason;
  }
  return true;
}

bool TMQTTStore::Completed(uint64_t Token) {
  const auto Found = FLive.find(Token);
  if (Found == FLive.end()) return true;
  TBytes Body;
  Put(Body, Token);
  if (!Defer(COMPLETED, Body)) return false;
  FLiveBytes -= Found->second.Size;
  FLive.erase(Found);
  CompactIfDue();
  return true;
}

bool TMQTTStore::Incoming(uint16_t MessageID) {
  TBytes Body;
  Put(Body, MessageID);
  if (!Append(INCOMING, Body)) return false;
  if (!FIncoming[MessageID]) ++FIncomingCount;
  FIncoming[MessageID] = true;
  return true;
}

bool TMQTTStore::IncomingReleased(uint16_t MessageID) {
  if (!FIncoming[MessageID]) return true;
  TBytes Body;
  Put(Body, MessageID);
  if (!Defer(INCOMING_RELEASED, Body)) return false;
  FIncoming[MessageID] = false;
  --FIncomingCount;
  CompactIfDue();
  return true;
}

bool TMQTTStore::IncomingCleared() {
  if (FIncomingCount == 0) return true;
  if (!Append(INCOMING_CLEARED, {})) return false;
  FIncoming.assign(FIncoming.size(), false);
  FIncomingCount = 0;
  return true;
}

bool TMQTTStore::Assigned(const std::string& ClientId) {
  if (ClientId == FAssigned) return true;
  TBytes Body;
  PutBytes(Body, ClientId);
  if (!Append(ASSIGNED, Body)) return false;
  FAssigned = ClientId;
  return true;
}

uint64_t TMQTTStore::LiveBytes() const {
  // The records compaction writes besides the ACCEPTED ones: the header, the state, and an
  // IDENTIFIED and a RELEASED record a publication at most, an INCOMING one an identifier.
  constexpr uint64_t StateRecords = 2 * (Framing + 1) + 8;
  constexpr uint64_t PerPublication = 2 * (Framing + 1) + 8 + 2 + 8 + 1;
  return FLiveBytes + FHeader.size() + StateRecords + FLastMark.size() + FAssigned.size() +
         FLive.size() * PerPublication + FIncomingCount * (Framing + 1 + 2);
}

void TMQTTStore::CompactIfDue() {
  if (FEnd <= 2 * LiveBytes() + Slack) return;
  // A journal that cannot be compacted now is still whole; the next completion tries again.
  Compact();
}

bool TMQTTStore::Compact() {
  const std::string NewPath = FFolder + "/" + NewJournalName;
  const int Fd = ::open(NewPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) return Fail("compacting the store", errno);
  TBytes Out = Framed(HEADER, FHeader);
  const auto Add = [&](uint8_t Type, const TBytes& Body) {
    const TBytes Record = Framed(Type, Body);
    Out.insert(Out.end(), Record.begin(), Record.end());
  };
  TBytes State;
  Put(State, FNextToken);
  PutBytes(State, FLastMark);
  Add(STATE, State);
  if (!FAssigned.empty()) Add(ASSIGNED, TBytes(FAssigned.begin(), FAssigned.end()));
  std::map<uint64_t, TLive> Moved;
  bool Read = true;
  for (const auto& [Token, Live] : FLive) {
    TLive Copy = Live;
    Copy.Offset = Out.size();
    Out.resize(Out.size() + Live.Size);
    Read = Read && ::pread(FFd, Out.data() + Copy.Offset, Live.Size,
                           static_cast<off_t>(Live.Offset)) == static_cast<ssize_t>(Live.Size);
    TBytes Body;
    Put(Body, Token);
    Put(Body, Live.MessageID);
    if (Live.MessageID != 0) Add(IDENTIFIED, Body);
    Body.resize(8);
    Body.push_back(Live.ReceivedReason);
    if (Live.Released) Add(RELEASED, Body);
    Moved[Token] = Copy;
  }
  for (uint32_t Id = 1; Id < FIncoming.size(); ++Id) {
    if (!FIncoming[Id]) continue;
    TBytes Body;
    Put(Body, static_cast<uint16_t>(Id));
    Add(INCOMING, Body);
  }
  const std::string Path = FFolder + "/" + JournalName;
  // Locked before it takes the journal's name, so that no other client finds it unlocked.
  const bool Done = Read && WriteAll(Fd, Out.data(), Out.size(), 0) && ::fdatasync(Fd) == 0 &&
                    ::flock(Fd, LOCK_EX | LOCK_NB) == 0 &&
                    ::rename(NewPath.c_str(), Path.c_str()) == 0;
  const int Error = errno;
  // Renamed, the new journal is the store's whether or not its name reached the disk yet: a
  // power loss before that leaves the old one, which holds everything the new one does.
  if (Done) SyncFolder(FFolder);
  if (!Done) {
    ::close(Fd);
    ::unlink(NewPath.c_str());
    return Fail("compacting the store", Error);
  }
  {
    std::lock_guard Guard(FFdLock);
    ::close(FFd);
    FFd = Fd;
  }
  FEnd = Out.size();
  FLive = std::move(Moved);
  // What they recorded is in the new journal already.
  FDeferred.clear();
  // The new journal was flushed whole.
  std::lock_guard Guard(FFlushLock);
  FFlushedTo = FWrittenTo;
  return true;
}

bool TMQTTStore::Flush(std::string& Problem) {
  const uint64_t Target = FWrittenTo;
  std::unique_lock Guard(FFlushLock);
  while (FFlushedTo < Target) {
    if (FFlushing) {
      FFlushed.wait(Guard);
      continue;
    }
    FFlushing = true;
    const uint64_t Covers = FWrittenTo;
    Guard.unlock();
    int Result = 0;
    {
      std::lock_guard FdGuard(FFdLock);
      Result = ::fdatasync(FFd);
    }
    const int Error = errno;
    Guard.lock();
    FFlushing = false;
    FFlushed.notify_all();
    if (Result != 0) {
      Problem = "flushing the store's journal: " + SystemWords(Error);
      return false;
    }
    FFlushedTo = std::max(FFlushedTo, Covers);
  }
  return true;
}

}  // namespace Tarvisk
