#pragma once

#include <atomic>
#include <functional>
#include <string>

// The sockets of the test's relays: TCP on a numeric address, each throwing std::runtime_error
// (with What and errno) when the system refuses.
namespace RelaySockets {

// Listening on Address:Port (0 picks a free port).
int Listen(const std::string& Address, int Port);
// Connected to Address:Port, waiting as connect does.
int Connect(const std::string& Address, int Port);
// The local port a socket is bound to.
int BoundPort(int Fd);
// Until Stopping (looked at every few tens of milliseconds): accepts each client on Listen,
// connects to the broker for it, and hands both sockets to Carry, which owns them from then on.
// A client whose broker cannot be reached sees its connection end, as over any link.
void CarryClients(int Listen, const std::atomic<bool>& Stopping, const std::string& BrokerAddress,
                  int BrokerPort, const std::function<void(int Client, int Broker)>& Carry);

}  // namespace RelaySockets
