#pragma once

#include <sys/types.h>
#include <string>

// A broker program on a loopback address, started for a test and stopped by its PID (its working
// folder removed) when the object goes. A subclass says how to start it.
class TLocalBroker {
 public:
  virtual ~TLocalBroker();
  TLocalBroker(const TLocalBroker&) = delete;
  TLocalBroker& operator=(const TLocalBroker&) = delete;

  const std::string& Address() const { return FAddress; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

  // Sends SIGKILL and reaps the process (for fault tests); Start brings it back on the same port.
  void Kill();
  // Sends SIGTERM, SIGKILL after 10 s, and reaps the process: a broker that saves its state on
  // the way out has saved it. Start brings it back on the same port.
  void Stop();
  // Starts the program unless it runs; throws when it does not listen in time.
  virtual void Start() = 0;

 protected:
  // Port 0 picks a free port. The working folder is a fresh one named DirPrefix-XXXXXX.
  TLocalBroker(std::string Address, int Port, const std::string& DirPrefix);

  // For the subclass's constructor: Start, and on a picked port that another program took
  // between the pick and the listen, again on another one (at most five attempts).
  void StartOnPickedPort();

  std::string FAddress;
  int FPort;
  std::string FDir;
  pid_t FPid = -1;

 private:
  bool FAutoPort;
};
