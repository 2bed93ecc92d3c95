#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A slow link between clients and a broker, standing in for a network emulator (this machine's
// kernel has none): it listens on a loopback address and, for every client it accepts, connects
// to the broker and carries the bytes both ways, each chunk arriving OneWayDelay after it was
// read and no faster than BytesPerSecond. Each direction holds at most about one round trip of
// bytes at that rate, so that a sender meets the link's pace as on a real slow link. Everything
// stops, and every connection closes, when the object goes.
class TLinkRelay {
 public:
  struct TLink {
    std::chrono::milliseconds OneWayDelay;
    size_t BytesPerSecond;
  };

  // Port 0 picks a free port.
  TLinkRelay(const std::string& Address, int Port, const std::string& BrokerAddress, int BrokerPort,
             TLink Link);
  ~TLinkRelay();
  TLinkRelay(const TLinkRelay&) = delete;
  TLinkRelay& operator=(const TLinkRelay&) = delete;

  int Port() const { return FPort; }
  // Any thread: ends every connection carried so far at both ends, dropping the bytes on their
  // way, as a cut link does; later clients are carried as before. How many it ended.
  size_t CutConnections();

 private:
  class TConnection;

  void AcceptClients();

  const std::string FBrokerAddress;
  const int FBrokerPort;
  const TLink FLink;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::mutex FConnectionsLock;
  std::vector<std::unique_ptr<TConnection>> FConnections;
  std::thread FAcceptor;
};
