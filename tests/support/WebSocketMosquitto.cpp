#include "WebSocketMosquitto.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Without socket_domain mosquitto's WebSocket listener binds every address, whatever the
// listener line names.
std::string WebSocketListener(int Port, const std::string& Address) {
  return "listener " + std::to_string(Port) + " " + Address +
         "\nprotocol websockets\nsocket_domain ipv4\n";
}

// The local addresses of the sockets listening on Port in one of /proc/net's tables: as the
// kernel writes them, in hex.
std::vector<std::string> ListeningAddresses(const char* Table, int Port) {
  constexpr const char* Listen = "0A";
  std::vector<std::string> Found;
  std::ifstream File(Table);
  std::string Line;
  std::getline(File, Line);  // the heading
  while (std::getline(File, Line)) {
    std::istringstream Fields(Line);
    std::string Slot;
    std::string Local;
    std::string Remote;
    std::string State;
    Fields >> Slot >> Local >> Remote >> State;
    const size_t Colon = Local.rfind(':');
    if (State != Listen || Colon == std::string::npos) continue;
    if (std::stoi(Local.substr(Colon + 1), nullptr, 16) == Port)
      Found.push_back(Local.substr(0, Colon));
  }
  return Found;
}

}  // namespace

bool ListensOnlyOn(const std::string& Address, int Port) {
  in_addr Wanted{};
  if (inet_pton(AF_INET, Address.c_str(), &Wanted) != 1) return false;
  // /proc/net/tcp writes the address as the 32-bit number it is in memory, in hex.
  char Hex[9];
  std::snprintf(Hex, sizeof Hex, "%08X", Wanted.s_addr);
  const auto IPv4 = ListeningAddresses("/proc/net/tcp", Port);
  if (IPv4.empty() || !ListeningAddresses("/proc/net/tcp6", Port).empty()) return false;
  for (const auto& Local : IPv4) {
    if (Local != Hex) return false;
  }
  return true;
}

TWebSocketMosquitto::TWebSocketMosquitto(const TTestCertificates& Certificates,
                                         const std::string& ExtraConfig) {
  const std::string Address = "127.0.0.1";
  FBroker = MosquittoWithListeners(Address, FPorts, [&] {
    return WebSocketListener(FPorts[WEBSOCKET], Address) +
           WebSocketListener(FPorts[SECURE_WEBSOCKET], Address) + "certfile " +
           Certificates.Server().Cert + "\nkeyfile " + Certificates.Server().Key + "\n" +
           ExtraConfig;
  });
  for (const int Port : FPorts) {
    if (!ListensOnlyOn(Address, Port))
      throw std::runtime_error("mosquitto's WebSocket listener on port " + std::to_string(Port) +
                               " listens beyond " + Address);
  }
}

void TWebSocketMosquitto::AwaitListeners() const {
  AwaitMosquittoListeners(Address(), FPorts);
}
