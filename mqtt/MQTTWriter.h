#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "ByteStream.h"
#include "MQTTPacket.h"

namespace Tarvisk {

// The outgoing side of one connection: whole packets wait in one bounded buffer, in the order they
// came, and a thread of the writer's own writes them, as many at a time as have gathered. A
// program that publishes faster than the network takes them hands over many packets per system
// call (and per TLS record) instead of one, and never waits for the socket itself; a packet that
// finds nothing waiting and nothing being written goes straight to the socket from the caller's
// thread, if the socket takes it whole at once, so a single packet on a quiet connection takes no
// detour through the thread. Gather hands a packet to the thread whatever the state.
//
// Any thread may write; packets never interleave. Refused once the writer is shut: before Open,
// after the last packet (WriteLast), after Stop, and once a write failed. A write that fails ends
// the connection at once (the socket is shut down, so the receive side sees the end): a write that
// moved no byte for the socket's NonblockSendTimeout (a stall), a socket error, an interrupt.
class TMQTTWriter {
 public:
  using TClock = std::chrono::steady_clock;

  // What may wait to be written: a caller that finds the buffer at this limit waits for room, as
  // long as the thread's write moves bytes (at most the time the network takes for one buffer)
  // and never longer than the socket's NonblockSendTimeout without a byte moving, after which the
  // write fails. A packet larger than the limit waits until the buffer is empty. Held for sending
  // at most: twice this (the buffer and the write under way), or one larger packet.
  static constexpr size_t BufferLimit = 256UL * 1024;

  // Stream must outlive the writer; LastWritten gets the time of every write that completes.
  TMQTTWriter(TByteStream& Stream, std::atomic<TClock::rep>& LastWritten);
  ~TMQTTWriter();
  TMQTTWriter(const TMQTTWriter&) = delete;
  TMQTTWriter& operator=(const TMQTTWriter&) = delete;

  // Once the connection is made: takes packets from here on, and starts the thread.
  void Open();
  // Hands over one whole packet of Size bytes, which Encode(TBytes&) appends to a buffer. True
  // when it was taken: it goes out after every packet taken before it, unless the connection ends
  // first. Waits for room as BufferLimit says.
  template <class TEncode>
  bool Write(size_t Size, const TEncode& Encode) {
    return Append(
        Size,
        [](const void* Context, TBytes& Out) { (*static_cast<const TEncode*>(Context))(Out); },
        &Encode, TTake::AT_ONCE);
  }
  bool Write(TByteView Packet);
  // The same, but never from the caller's thread, even when the writer is idle: the thread takes
  // the packet with whatever the callers hand over meanwhile. For a packet that need not go this
  // instant (a publication that follows others still awaiting their acknowledgement): a stream of
  // them then costs a system call per batch, not one per packet, and so does the broker's side.
  bool Gather(TByteView Packet);
  // Hands over the connection's last packet (DISCONNECT), refuses every packet after it, and
  // waits until everything taken has been written; true when it all went, and the stream was then
  // told that nothing follows (TByteStream::Finish). Bounded as a wait for room is.
  bool WriteLast(TByteView Packet);
  // The connection is over: refuses everything from now on and ends the thread, abandoning what
  // waits. A write under way is ended by shutting the socket down. Returns once the thread has
  // ended.
  void Stop();
  // A write failed because no byte moved for the socket's NonblockSendTimeout.
  bool Stalled() const { return FStalled; }

 private:
  using TEncoder = void (*)(const void* Context, TBytes& Out);
  // How a packet is taken: from the caller's thread when the writer is idle, by the thread in any
  // case, or as the last one, which shuts the writer as it is taken, so that no other thread's
  // packet follows it.
  enum class TTake : uint8_t { AT_ONCE, GATHERED, LAST };
  bool Append(size_t Size, TEncoder Encode, const void* Context, TTake Take);
  // The thread: writes what has gathered, until stopped or a write fails.
  void Run();
  // Under FLock: shuts the writer and ends the connection for a write that failed with Code.
  void Fail(int Code);

  TByteStream& FStream;
  std::atomic<TClock::rep>& FLastWritten;
  std::mutex FLock;
  // The thread waits for work on FWork; callers wait for room, and WriteLast for the end, on
  // FRoom.
  std::condition_variable FWork;
  std::condition_variable FRoom;
  // Under FLock. The packets waiting; the first FPendingFrom bytes of them went out already.
  TBytes FPending;
  size_t FPendingFrom = 0;
  // The thread writes a batch taken from FPending.
  bool FWriting = false;
  // No packet is taken; the thread is to end.
  bool FShut = true;
  bool FStopping = false;
  bool FFailed = false;
  std::atomic<bool> FStalled{false};
  // The thread's batch: only the thread touches it.
  TBytes FBatch;
  std::thread FThread;
};

}  // namespace Tarvisk
