#include "BlockSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace Tarvisk {

namespace {

using TClock = std::chrono::steady_clock;

// Read-ahead size: one system call takes whatever has arrived, up to this much.
constexpr size_t ReadAheadSize = 64UL * 1024;

// Bounds the delay that gathering adds to a packet's arrival.
constexpr auto StreamGatherPause = std::chrono::microseconds(200);

thread_local int GLastError = SOCK_OK;

void SetError(int Code) {
  GLastError = Code;
}

TClock::time_point After(int Milliseconds) {
  return TClock::now() + std::chrono::milliseconds(std::max(Milliseconds, 0));
}

// Waits for Events on Fd until Deadline. True when any event (errors included) was reported;
// false on time-out. A negative Fd never reports anything, so the wait runs out.
bool WaitUntil(int Fd, short Events, TClock::time_point Deadline) {
  for (;;) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
    pollfd Entry{Fd, Events, 0};
    const int Ready = poll(&Entry, 1, static_cast<int>(std::max<int64_t>(Left.count(), 0)));
    if (Ready > 0) return true;
    if (Ready == 0 || errno != EINTR) return false;
  }
}

int ResolveError(int Code) {
  if (Code == EAI_SYSTEM && errno != 0) return errno;
  return EHOSTUNREACH;
}

// A connection attempt still under way (send may then report ENOTCONN instead of EAGAIN).
bool Connecting(int Fd) {
  tcp_info Info{};
  socklen_t Size = sizeof Info;
  return getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &Info, &Size) == 0 &&
         (Info.tcpi_state == TCP_SYN_SENT || Info.tcpi_state == TCP_SYN_RECV);
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() : FReadAhead(ReadAheadSize) {}

TTCPBlockSocket::~TTCPBlockSocket() {
  CloseSocket();
}

void TTCPBlockSocket::Connect(const std::string& IP, const std::string& Port) {
  CloseSocket();
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  errno = 0;
  const int Resolved = getaddrinfo(IP.c_str(), Port.c_str(), &Hints, &Found);
  if (Resolved != 0) {
    SetError(ResolveError(Resolved));
    return;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Addresses(Found, freeaddrinfo);
  for (const addrinfo* Entry = Found; Entry != nullptr; Entry = Entry->ai_next) {
    TAddress Address{};
    Address.Family = Entry->ai_family;
    Address.Protocol = Entry->ai_protocol;
    Address.Length = std::min<socklen_t>(Entry->ai_addrlen, sizeof Address.Storage);
    std::memcpy(&Address.Storage, Entry->ai_addr, Address.Length);
    FUntried.push_back(Address);
  }
  SetError(StartAttempts());
}

int TTCPBlockSocket::StartAttempts() {
  for (;;) {
    const TAddress Address = FUntried.front();
    FUntried.pop_front();
    const int Code = Attempt(Address);
    if (Code == SOCK_OK) return Code;
    // The last address's failed socket stays open: CanWrite reports it and the next send names
    // the failure.
    if (FUntried.empty()) {
      FConnectError = Code;
      return Code;
    }
    CloseHandle();
  }
}

int TTCPBlockSocket::Attempt(const TAddress& Address) {
  FHandle = socket(Address.Family, SOCK_STREAM | SOCK_CLOEXEC, Address.Protocol);
  if (FHandle < 0) return errno;
  const int On = 1;
  setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  const int Flags = fcntl(FHandle, F_GETFL);
  if (NonBlockMode) fcntl(FHandle, F_SETFL, Flags | O_NONBLOCK);
  const auto* Peer = reinterpret_cast<const sockaddr*>(&Address.Storage);
  int Code = SOCK_OK;
  if (connect(FHandle, Peer, Address.Length) == 0) {
    FUntried.clear();  // connected: no other address is needed
  } else if (!(NonBlockMode && errno == EINPROGRESS)) {
    Code = errno;
  }
  // Every later wait is a poll with a time-out, so the socket never blocks from here on.
  if (!NonBlockMode) fcntl(FHandle, F_SETFL, Flags | O_NONBLOCK);
  return Code;
}

bool TTCPBlockSocket::AwaitWritable(std::chrono::steady_clock::time_point Deadline) {
  while (WaitUntil(FHandle, POLLOUT, Deadline)) {
    if (FUntried.empty()) return true;
    // The attempt has ended while other addresses are left: a failed one gives way to the next.
    int Error = 0;
    socklen_t Size = sizeof Error;
    if (getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &Error, &Size) == 0 && Error == 0) {
      FUntried.clear();
      return true;
    }
    CloseHandle();
    StartAttempts();
  }
  return false;
}

bool TTCPBlockSocket::CanWrite(int Timeout) {
  const bool Ready = AwaitWritable(After(Timeout));
  SetError(Ready ? SOCK_OK : SOCK_TIMED_OUT);
  return Ready;
}

int TTCPBlockSocket::SendBuffer(const void* Buffer, int Length) {
  // A connection still being sought goes nowhere yet: bytes go only over the one that is made.
  if (!FUntried.empty() && !AwaitWritable(After(NonblockSendTimeout))) {
    SetError(SOCK_TIMED_OUT);
    return 0;
  }
  if (FConnectError != SOCK_OK || FHandle < 0) {
    SetError(FConnectError != SOCK_OK ? FConnectError : ENOTCONN);
    return 0;
  }
  const auto* Data = static_cast<const uint8_t*>(Buffer);
  const size_t Total = static_cast<size_t>(std::max(Length, 0));
  size_t Sent = 0;
  auto Deadline = After(NonblockSendTimeout);
  while (Sent < Total) {
    const ssize_t Count = send(FHandle, Data + Sent, Total - Sent, MSG_NOSIGNAL);
    if (Count >= 0) {
      Sent += static_cast<size_t>(Count);
      Deadline = After(NonblockSendTimeout);
      continue;
    }
    const int Error = errno;
    if (Error == EINTR) continue;
    const bool Full =
        Error == EAGAIN || Error == EWOULDBLOCK || (Error == ENOTCONN && Connecting(FHandle));
    if (!Full) {
      SetError(Error);
      return static_cast<int>(Sent);
    }
    if (!WaitUntil(FHandle, POLLOUT, Deadline)) {
      SetError(SOCK_TIMED_OUT);
      return static_cast<int>(Sent);
    }
  }
  SetError(SOCK_OK);
  return static_cast<int>(Sent);
}

// Receives what has arrived, up to Size bytes, waiting for data until Deadline. Returns the
// count, or 0 with LastError set.
size_t TTCPBlockSocket::ReceiveChunk(void* Into, size_t Size,
                                     std::chrono::steady_clock::time_point Deadline) {
  if (FHandle < 0) {
    SetError(ENOTCONN);
    return 0;
  }
  for (;;) {
    const ssize_t Count = recv(FHandle, Into, Size, 0);
    if (Count > 0) {
      SetError(SOCK_OK);
      FStreaming = true;
      return static_cast<size_t>(Count);
    }
    if (Count == 0) {
      SetError(SOCK_CONN_RESET);
      return 0;
    }
    const int Error = errno;
    if (Error == EINTR) continue;
    if (Error != EAGAIN && Error != EWOULDBLOCK) {
      SetError(Error);
      return 0;
    }
    // In a stream of small packets, a receiver that waits on the socket is woken by every single
    // write, and each wake-up costs the sender. After a read that found data, a short pause lets
    // the next few packets gather so that one wake-up and one read take them together.
    if (FStreaming) {
      FStreaming = false;
      std::this_thread::sleep_for(StreamGatherPause);
      continue;
    }
    if (!WaitUntil(FHandle, POLLIN, Deadline)) {
      SetError(SOCK_TIMED_OUT);
      return 0;
    }
  }
}

bool TTCPBlockSocket::FillReadAhead(std::chrono::steady_clock::time_point Deadline) {
  FReadPos = 0;
  FReadEnd = ReceiveChunk(FReadAhead.data(), FReadAhead.size(), Deadline);
  return FReadEnd > 0;
}

uint8_t TTCPBlockSocket::RecvByte(int Timeout) {
  if (FReadPos == FReadEnd && !FillReadAhead(After(Timeout))) return 0;
  SetError(SOCK_OK);
  return FReadAhead[FReadPos++];
}

int TTCPBlockSocket::RecvBufferEx(void* Buffer, int Len, int Timeout) {
  auto* Out = static_cast<uint8_t*>(Buffer);
  const size_t Wanted = static_cast<size_t>(std::max(Len, 0));
  size_t Got = 0;
  const auto WholeCall = After(Timeout);
  SetError(SOCK_OK);
  while (Got < Wanted) {
    const auto Deadline = InterPacketTimeout ? After(Timeout) : WholeCall;
    if (FReadPos == FReadEnd) {
      const size_t Left = Wanted - Got;
      // A remainder as large as the read-ahead goes straight to the caller, saving a copy.
      if (Left >= FReadAhead.size()) {
        const size_t Count = ReceiveChunk(Out + Got, Left, Deadline);
        if (Count == 0) break;
        Got += Count;
        continue;
      }
      if (!FillReadAhead(Deadline)) break;
    }
    const size_t Count = std::min(FReadEnd - FReadPos, Wanted - Got);
    std::memcpy(Out + Got, FReadAhead.data() + FReadPos, Count);
    FReadPos += Count;
    Got += Count;
  }
  return static_cast<int>(Got);
}

int TTCPBlockSocket::LastError() const {
  return GLastError;
}

void TTCPBlockSocket::Shutdown() {
  if (FHandle >= 0) shutdown(FHandle, SHUT_RDWR);
}

void TTCPBlockSocket::CloseHandle() {
  if (FHandle >= 0) close(FHandle);
  FHandle = -1;
}

void TTCPBlockSocket::CloseSocket() {
  CloseHandle();
  FUntried.clear();
  FConnectError = SOCK_OK;
  FReadPos = 0;
  FReadEnd = 0;
  FStreaming = false;
}

}  // namespace Tarvisk
