#pragma once

#include <string>

// A network of the test's own: a fresh network namespace entered by the calling thread, with its
// loopback interface up. Only this thread, the threads it starts and the programs it spawns from
// then on (brokers, the monitor, nft) live in it, and port 1883 there is always free. Nothing
// outside sees its filter rules, and it ends with the last of its users: a crashed test leaves
// nothing behind. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN); where it cannot be set up,
// Available() is false and Why() says why.
class TPrivateNetwork {
 public:
  TPrivateNetwork();
  // Returns the thread to the network it came from.
  ~TPrivateNetwork();
  TPrivateNetwork(const TPrivateNetwork&) = delete;
  TPrivateNetwork& operator=(const TPrivateNetwork&) = delete;

  // The network namespace the test program started in, while the calling thread is in another
  // (a private network); -1 while it is in that one. For the programs that must live there
  // whatever network the test is in: an X server, whose display the machine's other programs
  // must see taken.
  static int Outside();

  bool Available() const { return FWhy.empty(); }
  const std::string& Why() const { return FWhy; }

  // Replaces the namespace's filter with these nftables rules (nft's syntax, one rule a line),
  // a fault: they form the input chain, which every packet passes on arrival, so that the sender
  // sees its packets leave as on a real link. An empty text lifts the fault. Throws
  // std::runtime_error with nft's output when nft refuses them.
  void Filter(const std::string& Rules);

  // Resets the established TCP connections whose local port is Port (the kernel aborts them and
  // sends the peer a reset), as a broker's host does that has lost them. Throws when ss fails.
  void ResetConnections(int Port);

 private:
  std::string FWhy;
  std::string FDir;
  int FOwnNamespace = -1;
};
