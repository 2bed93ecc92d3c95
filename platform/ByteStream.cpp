/*
 * Serves receives from a read-ahead buffer over the ReceiveChunk of the derived stream, and keeps
 * the error state of each thread. Bytes between FReadPos and FReadEnd go out first; only when the
 * two are equal does a call reach ReceiveChunk, through Receive, which also notes the connection's
 * first byte. A chunk of 0 bytes ends the call, and the code left by ReceiveChunk tells why.
 */
#include "ByteStream.h"

#include <algorithm>
#include <cstring>

namespace Tarvisk {

namespace {

using TClock = std::chrono::steady_clock;

// Read-ahead size: one system call takes whatever has arrived, up to this much.
constexpr size_t ReadAheadSize = 64UL * 1024;

thread_local int GLastError = SOCK_OK;
thread_local std::string GErrorDetail;

// Internal, so that the receive calls below inline it: a byte read sets the code too.
void StoreError(int Code, const std::string& Detail = {}) {
  GLastError = Code;
  GErrorDetail = Detail;
}

TClock::time_point After(int Milliseconds) {
  return TClock::now() + std::chrono::milliseconds(std::max(Milliseconds, 0));
}

}  // namespace

TByteStream::TByteStream() : FReadAhead(ReadAheadSize) {}

void TByteStream::SetError(int Code, const std::string& Detail) {
  StoreError(Code, Detail);
}

int TByteStream::LastError() const {
  return GLastError;
}

std::string TByteStream::ErrorDetail() const {
  return GErrorDetail;
}

// Resetting FFirstByte lets the next connection record its own first byte.
void TByteStream::DropReceived() {
  FFirstByte = -1;
  FReadPos = 0;
  FReadEnd = 0;
}

size_t TByteStream::Receive(void* Into, size_t Size, TClock::time_point Deadline) {
  const size_t Count = ReceiveChunk(Into, Size, Deadline);
  if (Count > 0 && FFirstByte < 0) FFirstByte = *static_cast<const uint8_t*>(Into);
  return Count;
}

bool TByteStream::FillReadAhead(TClock::time_point Deadline) {
  FReadPos = 0;
  // A failed receive leaves both positions at 0, so the buffer counts as empty and the next call
  // receives again.
  FReadEnd = Receive(FReadAhead.data(), FReadAhead.size(), Deadline);
  return FReadEnd > 0;
}

size_t TByteStream::RecvSome(void* Into, size_t Size, TClock::time_point Deadline) {
  if (FReadPos == FReadEnd) return Receive(Into, Size, Deadline);
  const size_t Count = std::min(FReadEnd - FReadPos, Size);
  std::memcpy(Into, FReadAhead.data() + FReadPos, Count);
  FReadPos += Count;
  StoreError(SOCK_OK);
  return Count;
}

uint8_t TByteStream::RecvByte(int Timeout) {
  // The 0 of a failed wait looks like a received zero byte; only LastError tells them apart.
  if (FReadPos == FReadEnd && !FillReadAhead(After(Timeout))) return 0;
  StoreError(SOCK_OK);
  return FReadAhead[FReadPos++];
}

int TByteStream::RecvBufferEx(void* Buffer, int Len, int Timeout) {
  auto* Out = static_cast<uint8_t*>(Buffer);
  const size_t Wanted = static_cast<size_t>(std::max(Len, 0));
  size_t Got = 0;
  const auto WholeCall = After(Timeout);
  StoreError(SOCK_OK);
  while (Got < Wanted) {
    // With Timeout 1000 and a chunk every 600 ms, the fresh deadline keeps the call going; the
    // shared one ends it after 1000 ms.
    const auto Deadline = InterPacketTimeout ? After(Timeout) : WholeCall;
    if (FReadPos == FReadEnd) {
      const size_t Left = Wanted - Got;
      // A remainder as large as the read-ahead goes straight to the caller, saving a copy.
      if (Left >= FReadAhead.size()) {
        const size_t Count = Receive(Out + Got, Left, Deadline);
        if (Count == 0) break;
        Got += Count;
        continue;
      }
      // Leaving here keeps the failed receive's code, so a short count comes with its reason.
      if (!FillReadAhead(Deadline)) break;
    }
    const size_t Count = std::min(FReadEnd - FReadPos, Wanted - Got);
    std::memcpy(Out + Got, FReadAhead.data() + FReadPos, Count);
    FReadPos += Count;
    Got += Count;
  }
  return static_cast<int>(Got);
}

}  // namespace Tarvisk
