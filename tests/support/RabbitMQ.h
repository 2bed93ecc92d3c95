#pragma once

#include <sys/types.h>
#include <string>

// A private RabbitMQ node with its MQTT and Web MQTT plugins (Debian package rabbitmq-server),
// every listener on 127.0.0.1: its own node name, data and log folders in a temporary directory,
// its own epmd on a free loopback port, AMQP and distribution on free ports. MQTT is anonymous, as
// the default user guest (which RabbitMQ admits from loopback only).
//
// Starting a node takes many seconds: a test program starts one per suite (SetUpTestSuite). The
// node and its epmd are stopped by their PIDs when the object goes.
class TRabbitMQ {
 public:
  TRabbitMQ();
  ~TRabbitMQ();
  TRabbitMQ(const TRabbitMQ&) = delete;
  TRabbitMQ& operator=(const TRabbitMQ&) = delete;

  const std::string& Address() const { return FAddress; }
  // The MQTT listener.
  int Port() const { return FPort; }
  // A second MQTT listener whose connections go to a virtual host that does not exist, so that
  // the node refuses every CONNECT that arrives there.
  int RefusingPort() const { return FRefusingPort; }
  // The Web MQTT listener: MQTT over WebSocket at the path /ws.
  int WebSocketPort() const { return FWebSocketPort; }

 private:
  void Stop();

  std::string FAddress = "127.0.0.1";
  int FPort = 0;
  int FRefusingPort = 0;
  int FWebSocketPort = 0;
  std::string FDir;
  pid_t FEpmd = -1;
  pid_t FServer = -1;
};
