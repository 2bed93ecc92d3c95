#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

// A real mosquitto broker on a loopback address, started for a test and stopped (by its PID)
// when the object goes. Anonymous access, MQTT 3.1 allowed, no persistence.
class TMosquitto {
 public:
  // Port 0 picks a free port. Extra lines are appended to the generated configuration.
  explicit TMosquitto(std::string Address = "127.0.0.1", int Port = 0,
                      std::string ExtraConfig = "");
  ~TMosquitto();
  TMosquitto(const TMosquitto&) = delete;
  TMosquitto& operator=(const TMosquitto&) = delete;

  const std::string& Address() const { return FAddress; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

  // Sends SIGKILL and reaps the process (for fault tests); Start brings it back on the same port.
  void Kill();
  void Start();

 private:
  std::string FAddress;
  int FPort;
  std::string FDir;
  pid_t FPid = -1;
};

// Runs mosquitto_pub with the given arguments plus -h/-p of Broker and -V mqttv31; returns its
// exit code. The arguments are passed as an argument vector, never through a shell.
int MosquittoPub(const TMosquitto& Broker, const std::vector<std::string>& Args);
