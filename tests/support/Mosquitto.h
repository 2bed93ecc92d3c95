#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "LocalBroker.h"

// A real mosquitto broker on a loopback address, started for a test and stopped (by its PID)
// when the object goes. Anonymous access, MQTT 3.1 allowed, no persistence.
class TMosquitto : public TLocalBroker {
 public:
  // Port 0 picks a free port. Extra lines are appended to the generated configuration.
  explicit TMosquitto(std::string Address = "127.0.0.1", int Port = 0,
                      std::string ExtraConfig = "");
  void Start() override;
  // What the broker logged since its last start: each client's connection with its identifier
  // and protocol ("New client connected from ... as ID (p2, ...)", p2 for MQTT 3.1.1).
  std::string Log() const;

 private:
  std::string FExtraConfig;
};

// Runs mosquitto_pub with the given arguments plus -h/-p of Broker and -V mqttv31; returns its
// exit code. The arguments are passed as an argument vector, never through a shell.
int MosquittoPub(const TMosquitto& Broker, const std::vector<std::string>& Args);

// A loopback mosquitto that admits only User with Secret: the password file, made with
// mosquitto_passwd, is written into Dir, which the caller removes. Throws when it cannot be made.
std::unique_ptr<TMosquitto> MosquittoWithOneUser(const std::string& Dir, const std::string& User,
                                                 const std::string& Secret);

// A loopback mosquitto on Address with listeners beyond its plain one: a free port of its own is
// picked into each of Ports, and Listeners makes the configuration's lines from them. Ports are
// picked again when another program takes one between the pick and the listen. Returns once
// every listener answers; throws when it cannot be made.
std::unique_ptr<TMosquitto> MosquittoWithListeners(const std::string& Address, std::span<int> Ports,
                                                   const std::function<std::string()>& Listeners);
// Waits (10 s at most) until each of Ports answers on Address; throws when one does not.
void AwaitMosquittoListeners(const std::string& Address, std::span<const int> Ports);
