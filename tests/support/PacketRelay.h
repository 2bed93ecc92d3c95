#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A link between clients and a broker that sees the packets on it and may fail with one of the
// broker's on its way: it listens on a loopback address and, for every client it accepts,
// connects to the broker and carries the packets both ways, each whole (MQTT framing). The first
// broker packet that Lose matches is dropped, and its connection is cut at both ends at that
// moment; everything after it, on later connections, is carried whole. Everything stops, and
// every connection closes, when the object goes.
class TPacketRelay {
 public:
  // Lose sees each whole packet (fixed header byte, remaining length, the rest) until it first
  // matches; it runs on a relay thread, one call at a time.
  using TMatch = std::function<bool(const std::vector<uint8_t>& Packet)>;
  // Watch sees every packet carried, either way, before it goes on (the client's with FromClient
  // true); on the relay's threads, one call at a time.
  using TWatch = std::function<void(bool FromClient, const std::vector<uint8_t>& Packet)>;

  // Port 0 picks a free port. Lose may be empty: nothing is lost.
  TPacketRelay(const std::string& Address, int Port, const std::string& BrokerAddress,
               int BrokerPort, TMatch Lose, TWatch Watch = {});
  ~TPacketRelay();
  TPacketRelay(const TPacketRelay&) = delete;
  TPacketRelay& operator=(const TPacketRelay&) = delete;

  int Port() const { return FPort; }
  // Any thread: whether the packet was lost and its connection cut.
  bool Lost() const { return FLost; }

 private:
  class TConnection;

  void AcceptClients();
  // A connection's broker-to-client thread: true when Packet is the one to lose.
  bool Loses(const std::vector<uint8_t>& Packet);
  // Either thread of a connection, before Packet goes on.
  void Watched(bool FromClient, const std::vector<uint8_t>& Packet);

  const std::string FBrokerAddress;
  const int FBrokerPort;
  const TMatch FLose;
  const TWatch FWatch;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  // Serialises the calls of Lose and Watch.
  std::mutex FLoseLock;
  std::atomic<bool> FLost{false};
  // The accepting thread's alone.
  std::vector<std::unique_ptr<TConnection>> FConnections;
  std::thread FAcceptor;
};
