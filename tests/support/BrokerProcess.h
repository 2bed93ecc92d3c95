#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

// Process helpers shared by the broker fixtures (mosquitto, RabbitMQ, aedes): programs started
// without a shell and without the test's open descriptors, ended with the thread that started
// them, waited for, reaped and stopped by their PID only.
namespace BrokerProcess {

// The program's full path: Preferred when it is executable, else the first PATH entry (plus the
// sbin folders) that holds an executable Name; empty when there is none.
std::string FindProgram(const std::string& Name, const std::string& Preferred = "");

// A port that was free on Address a moment ago (another program may take it before we do).
int PickFreePort(const std::string& Address);

// The first loopback address from 127.0.0.FirstHost on where Port is free, for the tests that
// need the monitor's fixed port 1883: another broker on the machine may hold it on some
// addresses. Throws std::runtime_error when it is taken on every one up to 127.0.0.254.
std::string FirstLoopbackWithFreePort(int Port, int FirstHost);

// True when a listening TCP socket on Address:Port belongs to process Pid (read from /proc).
bool OwnsListener(pid_t Pid, const std::string& Address, int Port);
bool CanConnect(const std::string& Address, int Port);

// A fresh directory under the temporary folder, named Prefix-XXXXXX.
std::string MakeTempDir(const std::string& Prefix);
std::string ReadFile(const std::string& Path);

struct TChild {
  std::vector<std::string> Argv;         // Argv[0] is the full path
  std::vector<std::string> Environment;  // NAME=VALUE added to (or replacing) the test's own
  std::string WorkDir;                   // empty: the test's
  std::string OutputPath;                // stdout and stderr appended here; empty: inherit
  int InputFd = -1;                      // the child's standard input; -1: /dev/null
  bool DieWithParent = true;             // SIGTERM to the child when the starting thread ends
  bool NewProcessGroup = false;          // the child leads a group of its own
  int PassedFd = -1;                     // handed to the child as its descriptor 3; -1: none
  int NetworkFd = -1;  // a network namespace the child enters; -1: the starting thread's
};

// Forks and execs; everything is prepared before the fork, so the child makes only
// async-signal-safe calls.
pid_t Spawn(const TChild& Child);

// Waits for the child to end, at most Limit; true (with *Status) once it has been reaped.
bool WaitChild(pid_t Pid, std::chrono::milliseconds Limit, int* Status);

// SIGTERM, then SIGKILL after Grace; always reaps. Pid <= 0 does nothing.
void Stop(pid_t Pid, std::chrono::milliseconds Grace);

// SIGKILL at once, then waits at most Limit to reap it. Pid <= 0 does nothing.
void Kill(pid_t Pid, std::chrono::milliseconds Limit);

// Polls every 10 ms until a listening socket on Address:Port is process Pid's own (OwnsListener)
// and accepts a connection, at most Limit. Otherwise throws std::runtime_error that names the
// child (Name), how it failed and the log at LogPath, with the child reaped (killed first after
// the time-out) and Pid set to -1.
void AwaitListener(pid_t& Pid, const std::string& Name, const std::string& Address, int Port,
                   std::chrono::seconds Limit, const std::string& LogPath);

// "exit code N" or "signal N".
std::string DescribeStatus(int Status);

// The exit code of a wait status, as a shell gives it: 128 + N after signal N.
int ExitCode(int Status);

// Runs mosquitto_pub (a peer client from the Debian package mosquitto-clients) against any broker
// at Address:Port with MQTT 3.1, plus Args, as an argument vector (never through a shell);
// returns its exit code, 128 + N after signal N, or -1 after a 30 s time-out (it is killed).
int MosquittoPubTo(const std::string& Address, int Port, const std::vector<std::string>& Args);

}  // namespace BrokerProcess
