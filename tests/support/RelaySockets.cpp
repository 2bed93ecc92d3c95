/*
 * Opens the TCP sockets a relay needs and runs its accept loop. Listen and Connect both go through
 * Open, which differs between them only in its last system call, and every refusal becomes an
 * exception through Fail. CarryClients then pairs each accepted client with a fresh broker
 * connection and passes both descriptors on, so it closes a client itself only when the pairing
 * fails.
 */
#include "RelaySockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace RelaySockets {

namespace {

// How often the accepting thread looks whether the relay is stopping.
constexpr int AcceptPollMs = 50;

[[noreturn]] void Fail(const std::string& What) {
  throw std::runtime_error("relay: " + What + " failed, errno " + std::to_string(errno));
}

int Open(const std::string& Address, int Port, bool Listening) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses and ports resolve, so a host name such as localhost fails here and no
  // name lookup can delay a test.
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
    // close may overwrite errno, and Fail reads it for the message, so the reason for the refusal
    // is kept across the call.
    const int Error = errno;
    close(Fd);
    errno = Error;
    Fail((Listening ? "listening on " : "connecting to ") + Address);
  }
  return Fd;
}

}  // namespace

int Listen(const std::string& Address, int Port) {
  return Open(Address, Port, true);
}

int Connect(const std::string& Address, int Port) {
  return Open(Address, Port, false);
}

int BoundPort(int Fd) {
  sockaddr_storage Bound{};
  socklen_t Size = sizeof Bound;
  getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Size);
  // The port sits in a family-specific structure and in network byte order.
  return ntohs(Bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&Bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&Bound)->sin_port);
}

void CarryClients(int Listen, const std::atomic<bool>& Stopping, const std::string& BrokerAddress,
                  int BrokerPort, const std::function<void(int Client, int Broker)>& Carry) {
  while (!Stopping) {
    pollfd Entry{Listen, POLLIN, 0};
    // Waiting here instead of in accept4 lets the loop see Stopping even when no client comes; a
    // time-out or an interrupted poll just goes round again.
    if (poll(&Entry, 1, AcceptPollMs) <= 0) continue;
    const int Client = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Client < 0) continue;
    int Broker = -1;
    try {
      Broker = Connect(BrokerAddress, BrokerPort);
    } catch (const std::exception&) {
      close(Client);
      continue;
    }
    Carry(Client, Broker);
  }
}

}  // namespace RelaySockets
