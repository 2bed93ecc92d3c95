#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

// A real aedes broker (Node.js, from the npm registry; installed into tests/support/node_modules
// by scripts/setup.sh) on a loopback address, started for a test by aedes-broker.js and stopped
// by its PID. In memory only; its $SYS heartbeat comes twice a second.
class TAedes {
 public:
  // Port 0 picks a free port. Options go to aedes-broker.js (e.g. "--refuse-anonymous").
  explicit TAedes(std::string Address = "127.0.0.1", int Port = 0,
                  std::vector<std::string> Options = {});
  ~TAedes();
  TAedes(const TAedes&) = delete;
  TAedes& operator=(const TAedes&) = delete;

  const std::string& Address() const { return FAddress; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

  // SIGKILL and reap (for fault tests); Start brings it back on the same port, empty.
  void Kill();
  void Start();

 private:
  std::string FAddress;
  int FPort;
  std::vector<std::string> FOptions;
  std::string FDir;
  pid_t FPid = -1;
};
