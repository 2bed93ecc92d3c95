#include "MQTTWriter.h"

#include <utility>

namespace Tarvisk {

namespace {
// A buffer that once held a packet far above the limit gives its memory back.
void Release(TBytes& Buffer) {
  Buffer.clear();
  if (Buffer.capacity() > 2 * TMQTTWriter::BufferLimit) TBytes().swap(Buffer);
}
}  // namespace

TMQTTWriter::TMQTTWriter(TByteStream& Stream, std::atomic<TClock::rep>& LastWritten)
    : FStream(Stream), FLastWritten(LastWritten) {}

TMQTTWriter::~TMQTTWriter() {
  Stop();
}

void TMQTTWriter::Open() {
  std::lock_guard Lock(FLock);
  FShut = false;
  FThread = std::thread([this] { Run(); });
}

namespace {
// The encoder of a packet built already: Context is its TByteView.
void CopyPacket(const void* Context, TBytes& Out) {
  const auto& Packet = *static_cast<const TByteView*>(Context);
  Out.insert(Out.end(), Packet.begin(), Packet.end());
}
}  // namespace

bool TMQTTWriter::Write(TByteView Packet) {
  return Append(Packet.size(), CopyPacket, &Packet, TTake::AT_ONCE);
}

bool TMQTTWriter::Gather(TByteView Packet) {
  return Append(Packet.size(), CopyPacket, &Packet, TTake::GATHERED);
}

bool TMQTTWriter::Append(size_t Size, TEncoder Encode, const void* Context, TTake Take) {
  std::unique_lock Lock(FLock);
  FRoom.wait(Lock,
             [&] { return FShut || FPending.empty() || FPending.size() + Size <= BufferLimit; });
  if (FShut) return false;
  FShut = Take == TTake::LAST;
  const bool WasEmpty = FPending.empty();
  Encode(Context, FPending);
  if (FWriting || !WasEmpty || Take == TTake::GATHERED) {
    // The thread takes it with what waits, or after the write under way. It was woken already
    // unless this is the first packet since it last looked.
    if (!FWriting && WasEmpty) FWork.notify_one();
    return true;
  }
  // Nothing ahead of it: what the socket takes at once goes from here, without waiting.
  const size_t Sent = FStream.SendNow(FPending.data(), FPending.size());
  if (FStream.LastError() != SOCK_OK) {
    Fail(FStream.LastError());
    return false;
  }
  if (Sent == FPending.size()) {
    Release(FPending);
    FLastWritten = TClock::now().time_since_epoch().count();
    return true;
  }
  FPendingFrom = Sent;
  FWork.notify_one();
  return true;
}

bool TMQTTWriter::WriteLast(TByteView Packet) {
  if (!Append(Packet.size(), CopyPacket, &Packet, TTake::LAST)) return false;
  std::unique_lock Lock(FLock);
  FRoom.wait(Lock, [this] { return FFailed || FStopping || (FPending.empty() && !FWriting); });
  if (FFailed || FStopping) return false;
  // Shut and idle: nothing else writes from here on. The stream's last words (a WebSocket's close)
  // count as a write under way, so that a stop waits for them before the stream is closed.
  FWriting = true;
  Lock.unlock();
  FStream.Finish();
  Lock.lock();
  FWriting = false;
  FRoom.notify_all();
  return true;
}

void TMQTTWriter::Stop() {
  {
    std::lock_guard Lock(FLock);
    FShut = true;
    FStopping = true;
    // A write under way may wait for a broker that reads nothing: the connection is over anyway.
    if (FWriting) FStream.Shutdown();
  }
  FWork.notify_all();
  FRoom.notify_all();
  if (FThread.joinable()) FThread.join();
  std::unique_lock Lock(FLock);
  // WriteLast's Finish, on the caller's thread, ends (cut short by the shutdown) before the
  // stream may be closed.
  FRoom.wait(Lock, [this] { return !FWriting; });
  // What still waits never goes: WriteLast, waiting for it to go, is told so.
  if (FPending.empty()) return;
  FFailed = true;
  FPending.clear();
  FPendingFrom = 0;
  FRoom.notify_all();
}

void TMQTTWriter::Run() {
  std::unique_lock Lock(FLock);
  for (;;) {
    FWork.wait(Lock, [this] { return FStopping || !FPending.empty(); });
    if (FStopping) return;
    std::swap(FPending, FBatch);
    const size_t From = std::exchange(FPendingFrom, 0);
    FWriting = true;
    // The buffer is empty again: room for every caller that waits.
    FRoom.notify_all();
    Lock.unlock();
    const size_t Length = FBatch.size() - From;
    const auto Sent =
        static_cast<size_t>(FStream.SendBuffer(FBatch.data() + From, static_cast<int>(Length)));
    const int Code = FStream.LastError();
    Release(FBatch);
    Lock.lock();
    FWriting = false;
    if (Sent != Length) {
      Fail(Code);
      return;
    }
    FLastWritten = TClock::now().time_since_epoch().count();
    if (FPending.empty()) FRoom.notify_all();
  }
}

void TMQTTWriter::Fail(int Code) {
  FShut = true;
  FFailed = true;
  FStalled = Code == SOCK_TIMED_OUT;
  FPending.clear();
  FPendingFrom = 0;
  // Whatever followed would reach the broker as garbage, or never: the connection ends here.
  FStream.Shutdown();
  FRoom.notify_all();
}

}  // namespace Tarvisk
