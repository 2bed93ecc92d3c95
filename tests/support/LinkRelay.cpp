#include "LinkRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "RelaySockets.h"

namespace {

using TClock = std::chrono::steady_clock;

// One read's worth: at 1 MB/s about 16 ms of the link's time.
constexpr size_t ChunkSize = size_t{16} * 1024;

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
      FListen(RelaySockets::Listen(Address, Port)),
      FPort(RelaySockets::BoundPort(FListen)) {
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
  RelaySockets::CarryClients(
      FListen, FStopping, FBrokerAddress, FBrokerPort, [this](int Client, int Broker) {
        auto Connection = std::make_unique<TConnection>(Client, Broker, FLink);
        std::lock_guard Lock(FConnectionsLock);
        FConnections.push_back(std::move(Connection));
      });
}
