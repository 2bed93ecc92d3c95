#pragma once

#include <memory>
#include <string>

#include "Mosquitto.h"
#include "TestCertificates.h"

// A real mosquitto that serves MQTT over WebSocket on 127.0.0.1: its plain MQTT listener
// (Broker().Port()), a WebSocket listener, and a WebSocket listener under TLS with the test
// authority's certificate for 127.0.0.1 and localhost. Anonymous clients allowed; ExtraConfig is
// appended (persistence, say). Each WebSocket listener is checked to listen on 127.0.0.1 alone.
// The certificates come from the caller and must outlive the broker.
class TWebSocketMosquitto {
 public:
  enum TListener { WEBSOCKET, SECURE_WEBSOCKET, LISTENERS };

  explicit TWebSocketMosquitto(const TTestCertificates& Certificates,
                               const std::string& ExtraConfig = "");

  TMosquitto& Broker() { return *FBroker; }
  const std::string& Address() const { return FBroker->Address(); }
  int Port(TListener Listener) const { return FPorts[Listener]; }
  // After Broker().Start() following a Kill or a Stop: waits until both listeners answer.
  void AwaitListeners() const;

 private:
  int FPorts[LISTENERS] = {};
  std::unique_ptr<TMosquitto> FBroker;
};

// Whether the only sockets listening on Port, over IPv4 and IPv6, listen on Address (an IPv4
// address), as /proc/net/tcp and /proc/net/tcp6 show them.
bool ListensOnlyOn(const std::string& Address, int Port);
