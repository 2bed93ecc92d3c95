#include "BlockSocket.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace Tarvisk {

namespace {

using TClock = std::chrono::steady_clock;

// Bounds the delay that gathering adds to a packet's arrival.
constexpr auto StreamGatherPause = std::chrono::microseconds(200);

TClock::time_point After(int Milliseconds) {
  return TClock::now() + std::chrono::milliseconds(std::max(Milliseconds, 0));
}

// A poll time-out that ends at Deadline: never negative, never past what poll takes.
int MillisecondsUntil(TClock::time_point Deadline) {
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(Left, 0, std::numeric_limits<int>::max()));
}

// A resolver that gives up (EAI_AGAIN: no server answered) has found no address either.
int ResolveError(int Code) {
  if (Code == EAI_SYSTEM && errno != 0) return errno;
  return SOCK_NO_SUCH_HOST;
}

// The kernel's ETIMEDOUT means it gave up on the peer; as LastError, 110 means that a wait of
// ours ran out, which the receive thread takes for idling. Any other errno value stays itself: a
// connection aborted on this host (ECONNABORTED) is no silence of the peer's.
int ConnectionError(int Errno) {
  return Errno == ETIMEDOUT ? SOCK_PEER_SILENT : Errno;
}

// The outcome of a finished connection attempt: 0 when it connected.
int AttemptError(int Fd) {
  int Error = 0;
  socklen_t Size = sizeof Error;
  if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Size) != 0) return errno;
  return Error;
}

// Bytes the socket holds that the peer has not acknowledged yet.
size_t Unacknowledged(int Fd) {
  int Count = 0;
  return ioctl(Fd, SIOCOUTQ, &Count) == 0 ? static_cast<size_t>(std::max(Count, 0)) : 0;
}

void SetOption(int Fd, int Level, int Name, int Value) {
  setsockopt(Fd, Level, Name, &Value, sizeof Value);
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() : FInterrupt(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TTCPBlockSocket::~TTCPBlockSocket() {
  CloseSocket();
  if (FInterrupt >= 0) close(FInterrupt);
}

void TTCPBlockSocket::Interrupt() {
  FInterrupted = true;
  const uint64_t One = 1;
  [[maybe_unused]] const auto Written = write(FInterrupt, &One, sizeof One);
}

// Waits for Events on Fd until Deadline. True when any event (errors included) was reported, or
// Interrupt came; false on time-out. A negative Fd never reports anything, so the wait runs out.
bool TTCPBlockSocket::WaitUntil(int Fd, short Events, TClock::time_point Deadline) const {
  for (;;) {
    pollfd Entries[] = {{Fd, Events, 0}, {FInterrupt, POLLIN, 0}};
    const int Ready = poll(Entries, 2, MillisecondsUntil(Deadline));
    if (Ready > 0) return true;
    if (Ready == 0 || errno != EINTR) return false;
  }
}

void TTCPBlockSocket::Connect(const std::string& IP, const std::string& Port) {
  CloseSocket();
  if (FInterrupted) return SetError(SOCK_INTERRUPTED);
  // Settings that cannot be used fail the same at every address: no socket is opened.
  if (TLS.Enabled) {
    FSession = std::make_unique<TTLSSession>(TLS, IP);
    if (FSession->Failed()) {
      FFailed = true;
      FConnectError = FSession->Code();
      FConnectDetail = FSession->Detail();
      FSession.reset();
      SetError(FConnectError, FConnectDetail);
      return;
    }
  }
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  errno = 0;
  const int Resolved = getaddrinfo(IP.c_str(), Port.c_str(), &Hints, &Found);
  if (Resolved != 0) {
    FFailed = true;
    FConnectError = ResolveError(Resolved);
    SetError(FConnectError);
    return;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Addresses(Found, freeaddrinfo);
  // Resolving cannot be interrupted; what it found goes unused when Interrupt came meanwhile.
  if (FInterrupted) return SetError(SOCK_INTERRUPTED);
  for (const addrinfo* Entry = Found; Entry != nullptr; Entry = Entry->ai_next) {
    TAddress Address{};
    Address.Family = Entry->ai_family;
    Address.Protocol = Entry->ai_protocol;
    Address.Length = std::min<socklen_t>(Entry->ai_addrlen, sizeof Address.Storage);
    std::memcpy(&Address.Storage, Entry->ai_addr, Address.Length);
    FUntried.push_back(Address);
  }
  FNextAttempt = TClock::now();
  AwaitDecision(TClock::now());
  if (FFailed) return SetError(FConnectError, FConnectDetail);
  SetError(SOCK_OK);
}

bool TTCPBlockSocket::Racing() const {
  return FHandle < 0 && !FFailed && !(FAttempts.empty() && FUntried.empty());
}

bool TTCPBlockSocket::Handshaking() const {
  return FHandle >= 0 && FSession && !FHandshakeDone;
}

bool TTCPBlockSocket::AwaitDecision(std::chrono::steady_clock::time_point Deadline) {
  std::vector<pollfd> Entries;
  while (Racing() && !FInterrupted) {
    if (!FUntried.empty() && (FAttempts.empty() || TClock::now() >= FNextAttempt)) {
      StartAttempt();
      continue;
    }
    const auto Wake = FUntried.empty() ? Deadline : std::min(Deadline, FNextAttempt);
    Entries.clear();
    for (const int Fd : FAttempts) Entries.push_back({Fd, POLLOUT, 0});
    Entries.push_back({FInterrupt, POLLIN, 0});
    const int Ready = poll(Entries.data(), Entries.size(), MillisecondsUntil(Wake));
    if (Ready > 0) {
      CollectAnswers(Entries);
    } else if (TClock::now() >= Deadline) {
      return false;
    }
  }
  if (FInterrupted) return false;
  return !Handshaking() || AwaitHandshake(Deadline);
}

bool TTCPBlockSocket::AwaitHandshake(std::chrono::steady_clock::time_point Deadline) {
  for (;;) {
    const int Wanted = FSession->Handshake();
    if (Wanted == 0) {
      FHandshakeDone = true;
      return true;
    }
    if (Wanted < 0) {
      EndAttempt(FSession->Code(), FSession->Detail());
      return true;
    }
    if (!WaitUntil(FHandle, static_cast<short>(Wanted), Deadline) || FInterrupted) return false;
  }
}

void TTCPBlockSocket::EndAttempt(int Code, std::string Detail) {
  FFailed = true;
  FConnectError = ConnectionError(Code);
  FConnectDetail = std::move(Detail);
  FSession.reset();
  close(FHandle);
  FHandle = -1;
}

void TTCPBlockSocket::StartAttempt() {
  const TAddress Address = FUntried.front();
  FUntried.pop_front();
  const int Fd =
      socket(Address.Family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.Protocol);
  if (Fd < 0) return Fail(errno);
  SetOptions(Fd);
  if (connect(Fd, reinterpret_cast<const sockaddr*>(&Address.Storage), Address.Length) == 0)
    return Win(Fd);
  if (errno != EINPROGRESS) {
    const int Code = errno;
    close(Fd);
    return Fail(Code);
  }
  FAttempts.push_back(Fd);
  FNextAttempt = TClock::now() + AttemptStagger;
}

void TTCPBlockSocket::CollectAnswers(const std::vector<pollfd>& Entries) {
  for (const pollfd& Entry : Entries) {
    if (Entry.revents == 0 || Entry.fd == FInterrupt) continue;
    const int Error = AttemptError(Entry.fd);
    if (Error == 0) return Win(Entry.fd);
    FAttempts.erase(std::find(FAttempts.begin(), FAttempts.end(), Entry.fd));
    close(Entry.fd);
    Fail(Error);
  }
}

void TTCPBlockSocket::Win(int Fd) {
  std::erase(FAttempts, Fd);
  CloseAttempts();
  FUntried.clear();
  FHandle = Fd;
  if (FSession && !FSession->Attach(Fd)) EndAttempt(FSession->Code(), FSession->Detail());
}

// A failed address gives way to the next one at once.
void TTCPBlockSocket::Fail(int Code) {
  FConnectError = ConnectionError(Code);
  FNextAttempt = TClock::now();
  FFailed = FAttempts.empty() && FUntried.empty();
}

void TTCPBlockSocket::SetOptions(int Fd) const {
  SetOption(Fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (DeadPeerTimeout <= 0) return;
  SetOption(Fd, IPPROTO_TCP, TCP_USER_TIMEOUT, DeadPeerTimeout);
  // A connection that sends nothing has nothing left unacknowledged: probes make the peer
  // answer. They come every quarter of the bound, and the first probe that finds the peer silent
  // for the whole bound ends the connection.
  const int QuarterSeconds = std::max(DeadPeerTimeout / 4000, 1);
  SetOption(Fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(Fd, IPPROTO_TCP, TCP_KEEPIDLE, QuarterSeconds);
  SetOption(Fd, IPPROTO_TCP, TCP_KEEPINTVL, QuarterSeconds);
  SetOption(Fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
}

bool TTCPBlockSocket::CanWrite(int Timeout) {
  const auto Deadline = After(Timeout);
  const bool Ready = Racing() || Handshaking() ? AwaitDecision(Deadline)
                                               : FFailed || WaitUntil(FHandle, POLLOUT, Deadline);
  if (FInterrupted) {
    SetError(SOCK_INTERRUPTED);
    return false;
  }
  SetError(Ready ? SOCK_OK : SOCK_TIMED_OUT);
  return Ready;
}

int TTCPBlockSocket::SendBuffer(const void* Buffer, int Length, TClock::time_point GiveUpAt) {
  const auto Stalled = [this, GiveUpAt] { return std::min(After(NonblockSendTimeout), GiveUpAt); };
  // A connection still being sought goes nowhere yet: bytes go only over the one that is made.
  if ((Racing() || Handshaking()) && !AwaitDecision(Stalled())) {
    SetError(FInterrupted ? SOCK_INTERRUPTED : SOCK_TIMED_OUT);
    return 0;
  }
  if (FHandle < 0) {
    if (FFailed) {
      SetError(FConnectError, FConnectDetail);
    } else {
      SetError(ENOTCONN);
    }
    return 0;
  }
  const auto* Data = static_cast<const uint8_t*>(Buffer);
  const size_t Total = static_cast<size_t>(std::max(Length, 0));
  size_t Sent = 0;
  // The wait for room counts afresh after every byte that moves: only a stall fails the send.
  // The kernel wakes a writer only once a good part of a full buffer has drained, which on a
  // slow link takes longer than the wait; bytes the peer acknowledges meanwhile move too.
  auto Deadline = Stalled();
  std::optional<size_t> Held;
  while (Sent < Total) {
    const size_t Before = Sent;
    const TTransfer Moved = TransmitWhileRoom(Data, Total, Sent);
    if (Moved.Code != SOCK_OK) {
      SetError(ConnectionError(Moved.Code), Moved.Detail);
      return static_cast<int>(Sent);
    }
    if (Sent == Total) break;
    if (Sent > Before) {
      Deadline = Stalled();
      Held.reset();
    }
    if (!Held) Held = Unacknowledged(FHandle);
    const bool Ready = WaitUntil(FHandle, Moved.Wait, Deadline);
    if (FInterrupted) {
      SetError(SOCK_INTERRUPTED);
      return static_cast<int>(Sent);
    }
    if (Ready) continue;
    const size_t Left = Unacknowledged(FHandle);
    if (Left >= *Held || TClock::now() >= GiveUpAt) {
      SetError(SOCK_TIMED_OUT);
      return static_cast<int>(Sent);
    }
    Held = Left;
    Deadline = Stalled();
  }
  SetError(SOCK_OK);
  return static_cast<int>(Sent);
}

size_t TTCPBlockSocket::SendNow(const void* Buffer, size_t Length) {
  if (FHandle < 0) {
    SetError(ENOTCONN);
    return 0;
  }
  size_t Sent = 0;
  const TTransfer Moved = TransmitWhileRoom(static_cast<const uint8_t*>(Buffer), Length, Sent);
  if (Moved.Code != SOCK_OK) {
    SetError(ConnectionError(Moved.Code), Moved.Detail);
  } else {
    SetError(SOCK_OK);
  }
  return Sent;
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
    const TTransfer Got = Receive(Into, Size);
    if (Got.Count > 0) {
      SetError(SOCK_OK);
      FStreaming = true;
      return Got.Count;
    }
    if (Got.Code != SOCK_OK) {
      SetError(ConnectionError(Got.Code), Got.Detail);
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
    if (!WaitUntil(FHandle, Got.Wait, Deadline)) {
      SetError(SOCK_TIMED_OUT);
      return 0;
    }
    if (FInterrupted) {
      SetError(SOCK_INTERRUPTED);
      return 0;
    }
  }
}

TTransfer TTCPBlockSocket::Receive(void* Into, size_t Size) {
  if (FSession) return FSession->Read(Into, Size);
  for (;;) {
    const ssize_t Count = recv(FHandle, Into, Size, 0);
    if (Count > 0) return TTransfer{static_cast<size_t>(Count), 0, SOCK_OK, {}};
    if (Count == 0) return TTransfer{0, 0, SOCK_CONN_RESET, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TTransfer{0, POLLIN, SOCK_OK, {}};
    return SystemFailure(errno);
  }
}

TTransfer TTCPBlockSocket::Transmit(const void* Data, size_t Size) {
  if (FSession) return FSession->Write(Data, Size);
  for (;;) {
    const ssize_t Count = send(FHandle, Data, Size, MSG_NOSIGNAL);
    if (Count >= 0) return TTransfer{static_cast<size_t>(Count), 0, SOCK_OK, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TTransfer{0, POLLOUT, SOCK_OK, {}};
    return SystemFailure(errno);
  }
}

TTransfer TTCPBlockSocket::TransmitWhileRoom(const uint8_t* Data, size_t Total, size_t& Sent) {
  while (Sent < Total) {
    TTransfer Moved = Transmit(Data + Sent, Total - Sent);
    if (Moved.Code != SOCK_OK || Moved.Wait != 0) return Moved;
    Sent += Moved.Count;
  }
  return {};
}

void TTCPBlockSocket::Shutdown() {
  if (FHandle >= 0) shutdown(FHandle, SHUT_RDWR);
}

void TTCPBlockSocket::CloseAttempts() {
  for (const int Fd : FAttempts) close(Fd);
  FAttempts.clear();
}

void TTCPBlockSocket::CloseSocket() {
  CloseAttempts();
  FSession.reset();
  if (FHandle >= 0) close(FHandle);
  FHandle = -1;
  FUntried.clear();
  FFailed = false;
  FConnectError = SOCK_OK;
  FConnectDetail.clear();
  FHandshakeDone = false;
  DropReceived();
  FStreaming = false;
}

}  // namespace Tarvisk
