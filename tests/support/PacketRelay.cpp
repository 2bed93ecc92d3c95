#include "PacketRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "RelaySockets.h"

namespace {

// Reads exactly Count bytes, waiting as long as the socket stays open; false at its end.
bool ReadAll(int Fd, uint8_t* Into, size_t Count) {
  size_t Got = 0;
  while (Got < Count) {
    const ssize_t Read = recv(Fd, Into + Got, Count - Got, 0);
    if (Read < 0 && errno == EINTR) continue;
    if (Read <= 0) return false;
    Got += static_cast<size_t>(Read);
  }
  return true;
}

bool SendAll(int Fd, const uint8_t* From, size_t Count) {
  size_t Sent = 0;
  while (Sent < Count) {
    const ssize_t Written = send(Fd, From + Sent, Count - Sent, MSG_NOSIGNAL);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) return false;
    Sent += static_cast<size_t>(Written);
  }
  return true;
}

// One whole MQTT packet into Packet; false at the socket's end or on a remaining length longer
// than its four bytes.
bool ReadPacket(int Fd, std::vector<uint8_t>& Packet) {
  Packet.resize(1);
  if (!ReadAll(Fd, Packet.data(), 1)) return false;
  // Remaining length: 7 bits per byte, low group first, high bit set while more follow.
  size_t Remaining = 0;
  for (int Shift = 0;; Shift += 7) {
    uint8_t Byte = 0;
    if (Shift > 21 || !ReadAll(Fd, &Byte, 1)) return false;
    Packet.push_back(Byte);
    Remaining |= static_cast<size_t>(Byte & 0x7F) << Shift;
    if ((Byte & 0x80) == 0) break;
  }
  const size_t Header = Packet.size();
  Packet.resize(Header + Remaining);
  return ReadAll(Fd, Packet.data() + Header, Remaining);
}

}  // namespace

// One client's connection and its broker connection, a thread for each direction. Either
// direction's end (or the lost packet) cuts both; the sockets close once both threads are done.
class TPacketRelay::TConnection {
 public:
  TConnection(int Client, int Broker, TPacketRelay& Relay)
      : FClient(Client), FBroker(Broker), FRelay(Relay) {
    FUp = std::thread([this] { CarryUp(); });
    FDown = std::thread([this] { CarryDown(); });
  }

  ~TConnection() {
    Cut();
    FUp.join();
    FDown.join();
    close(FClient);
    close(FBroker);
  }

  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  bool Over() const { return FThreadsDone == 2; }

 private:
  // Ends both connections at once, dropping what is on its way, and wakes both threads.
  void Cut() {
    shutdown(FClient, SHUT_RDWR);
    shutdown(FBroker, SHUT_RDWR);
  }

  void CarryUp() {
    std::vector<uint8_t> Packet;
    while (ReadPacket(FClient, Packet)) {
      FRelay.Watched(true, Packet);
      if (!SendAll(FBroker, Packet.data(), Packet.size())) break;
    }
    Cut();
    ++FThreadsDone;
  }

  void CarryDown() {
    std::vector<uint8_t> Packet;
    while (ReadPacket(FBroker, Packet) && !FRelay.Loses(Packet)) {
      FRelay.Watched(false, Packet);
      if (!SendAll(FClient, Packet.data(), Packet.size())) break;
    }
    Cut();
    ++FThreadsDone;
  }

  const int FClient;
  const int FBroker;
  TPacketRelay& FRelay;
  std::atomic<int> FThreadsDone{0};
  std::thread FUp;
  std::thread FDown;
};

TPacketRelay::TPacketRelay(const std::string& Address, int Port, const std::string& BrokerAddress,
                           int BrokerPort, TMatch Lose, TWatch Watch)
    : FBrokerAddress(BrokerAddress),
      FBrokerPort(BrokerPort),
      FLose(std::move(Lose)),
      FWatch(std::move(Watch)),
      FListen(RelaySockets::Listen(Address, Port)),
      FPort(RelaySockets::BoundPort(FListen)) {
  FAcceptor = std::thread([this] { AcceptClients(); });
}

TPacketRelay::~TPacketRelay() {
  FStopping = true;
  FAcceptor.join();
  FConnections.clear();
  close(FListen);
}

bool TPacketRelay::Loses(const std::vector<uint8_t>& Packet) {
  std::lock_guard Lock(FLoseLock);
  if (FLost || !FLose || !FLose(Packet)) return false;
  FLost = true;
  return true;
}

void TPacketRelay::Watched(bool FromClient, const std::vector<uint8_t>& Packet) {
  if (!FWatch) return;
  std::lock_guard Lock(FLoseLock);
  FWatch(FromClient, Packet);
}

void TPacketRelay::AcceptClients() {
  RelaySockets::CarryClients(
      FListen, FStopping, FBrokerAddress, FBrokerPort, [this](int Client, int Broker) {
        // A client that reconnects again and again leaves no threads behind.
        std::erase_if(FConnections, [](const auto& Connection) { return Connection->Over(); });
        FConnections.push_back(std::make_unique<TConnection>(Client, Broker, *this));
      });
}
