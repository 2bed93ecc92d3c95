#include "LinkRelay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// One read's worth: at 1 MB/s about 16 ms of the link's time.
constexpr size_t ChunkSize = size_t{16} * 1024;
// How often the accepting thread looks whether the relay is stopping.
constexpr int AcceptPollMs = 50;

[[noreturn]] void Fail(const std::string& What) {
  throw std::runtime_error("link relay: " + What + " failed, errno " + std::to_string(errno));
}

// A TCP socket bound to, or connected to, a numeric Address:Port.
int OpenSocket(const std::string& Address, int Port, bool Listening) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  if (getaddrinfo(Address.c_str(), std::to_string(Port).c_str(), &Hints, &Found) != 0)
    Fail("resolving " + Address);
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Owned(Found, freeaddrinfo);
  const int Fd = socket(Found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) Fail("socket");
  const int On = 1;
  setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  const bool Done = Listening
                        ? bind(Fd, Found->ai_addr, Found->ai_addrlen) == 0 && listen(Fd, 8) == 0
                        : connect(Fd, Found->ai_addr, Found->ai_addrlen) == 0;
  if (!Done) {
    const int Error = errno;
    close(Fd);
    errno = Error;
    Fail((Listening ? "listening on " : "connecting to ") + Address);
  }
  return Fd;
}

int BoundPort(int Fd) {
  sockaddr_storage Bound{};
  socklen_t Size = sizeof Bound;
  getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Size);
  return ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&Bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&Bound)->sin_port);
}

}  // namespace

// One client's connection and its broker connection, with a reading and a writing thread for
// each direction: the reader queues what arrives, stamped with its time of arrival at the far
// end; the writer hands it on at that time, at the link's rate.
class TLinkRelay::TConnection {
 public:
  TConnection(int Client, int Broker, TLink Link)
      : FClient(Client),
        FBroker(Broker),
        FLink(Link),
        FCapacity(std::max<size_t>(
            ChunkSize * 4,
            Link.BytesPerSecond * 2 * static_cast<size_t>(Link.OneWayDelay.count()) / 1000)) {
    FThreads.emplace_back([this] { Read(FUp, FClient); });
    FThreads.emplace_back([this] { Write(FUp, FBroker); });
    FThreads.emplace_back([this] { Read(FDown, FBroker); });
    FThreads.emplace_back([this] { Write(FDown, FClient); });
  }

  ~TConnection() {
    {
      std::lock_guard Lock(FLock);
      FStopping = true;
    }
    FChanged.notify_all();
    // Wakes the readers and any writer blocked in a send.
    shutdown(FClient, SHUT_RDWR);
    shutdown(FBroker, SHUT_RDWR);
    for (auto& Thread : FThreads) Thread.join();
    close(FClient);
    close(FBroker);
  }

 private:
  struct TChunk {
    TClock::time_point Due;
    std::vector<uint8_t> Bytes;
  };
  struct TDirection {
    std::deque<TChunk> Chunks;
    size_t Queued = 0;
    bool SourceEnded = false;
  };

  void Read(TDirection& Direction, int From) {
    std::vector<uint8_t> Buffer(ChunkSize);
    for (;;) {
      {
        std::unique_lock Lock(FLock);
        FChanged.wait(Lock, [&] { return FStopping || Direction.Queued < FCapacity; });
        if (FStopping) return;
      }
      const ssize_t Count = recv(From, Buffer.data(), Buffer.size(), 0);
      if (Count < 0 && errno == EINTR) continue;
      std::lock_guard Lock(FLock);
      if (Count <= 0) {
        Direction.SourceEnded = true;
      } else {
        const auto Size = static_cast<size_t>(Count);
        Direction.Chunks.push_back(
            {TClock::now() + FLink.OneWayDelay, {Buffer.begin(), Buffer.begin() + Count}});
        Direction.Queued += Size;
      }
      FChanged.notify_all();
      if (Count <= 0) return;
    }
  }

  void Write(TDirection& Direction, int To) {
    TClock::time_point LinkFree = TClock::now();
    for (;;) {
      TChunk Chunk;
      {
        std::unique_lock Lock(FLock);
        FChanged.wait(
            Lock, [&] { return FStopping || !Direction.Chunks.empty() || Direction.SourceEnded; });
        if (FStopping) return;
        if (Direction.Chunks.empty()) {
          // The source closed its side: so does this one, once everything has crossed.
          shutdown(To, SHUT_WR);
          return;
        }
        Chunk = std::move(Direction.Chunks.front());
        Direction.Chunks.pop_front();
        // The bytes stay counted until they have crossed: the link holds them meanwhile.
        const auto Start = std::max(Chunk.Due, LinkFree);
        if (FChanged.wait_until(Lock, Start, [&] { return FStopping; })) return;
        LinkFree = Start +
                   std::chrono::microseconds(Chunk.Bytes.size() * 1'000'000 / FLink.BytesPerSecond);
      }
      size_t Sent = 0;
      while (Sent < Chunk.Bytes.size()) {
        const ssize_t Count =
            send(To, Chunk.Bytes.data() + Sent, Chunk.Bytes.size() - Sent, MSG_NOSIGNAL);
        if (Count < 0 && errno == EINTR) continue;
        if (Count <= 0) return;
        Sent += static_cast<size_t>(Count);
      }
      std::lock_guard Lock(FLock);
      Direction.Queued -= Chunk.Bytes.size();
      FChanged.notify_all();
    }
  }

  const int FClient;
  const int FBroker;
  const TLink FLink;
  const size_t FCapacity;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStopping = false;
  TDirection FUp;
  TDirection FDown;
  std::vector<std::thread> FThreads;
};

TLinkRelay::TLinkRelay(const std::string& Address, int Port, const std::string& BrokerAddress,
                       int BrokerPort, TLink Link)
    : FBrokerAddress(BrokerAddress),
      FBrokerPort(BrokerPort),
      FLink(Link),
      FListen(OpenSocket(Address, Port, true)),
      FPort(BoundPort(FListen)) {
  FAcceptor = std::thread([this] { AcceptClients(); });
}

TLinkRelay::~TLinkRelay() {
  FStopping = true;
  FAcceptor.join();
  FConnections.clear();
  close(FListen);
}

size_t TLinkRelay::CutConnections() {
  std::vector<std::unique_ptr<TConnection>> Cut;
  {
    std::lock_guard Lock(FConnectionsLock);
    Cut.swap(FConnections);
  }
  // Each connection shuts both of its sockets down as it goes.
  const size_t Count = Cut.size();
  Cut.clear();
  return Count;
}

void TLinkRelay::AcceptClients() {
  while (!FStopping) {
    pollfd Entry{FListen, POLLIN, 0};
    if (poll(&Entry, 1, AcceptPollMs) <= 0) continue;
    const int Client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Client < 0) continue;
    try {
      const int Broker = OpenSocket(FBrokerAddress, FBrokerPort, false);
      auto Connection = std::make_unique<TConnection>(Client, Broker, FLink);
      std::lock_guard Lock(FConnectionsLock);
      FConnections.push_back(std::move(Connection));
    } catch (const std::exception&) {
      close(Client);  // no broker: the client sees its connection end, as over any link
    }
  }
}
