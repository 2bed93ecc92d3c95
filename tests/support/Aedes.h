#pragma once

#include <string>
#include <vector>

#include "LocalBroker.h"

// A real aedes broker (Node.js, from the npm registry; installed into tests/support/node_modules
// by scripts/setup.sh) on a loopback address, started for a test by aedes-broker.js and stopped
// by its PID. In memory only (Start after Kill brings it back empty); its $SYS heartbeat comes
// twice a second.
class TAedes : public TLocalBroker {
 public:
  // Port 0 picks a free port. Options go to aedes-broker.js (e.g. "--refuse-anonymous").
  explicit TAedes(std::string Address = "127.0.0.1", int Port = 0,
                  std::vector<std::string> Options = {});
  void Start() override;

 private:
  std::vector<std::string> FOptions;
};
