#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A program started by a test in a directory of its choosing, its output in a file; stopped by
// its PID when the test is done with it (or ended with the thread that started it).
class TProgram {
 public:
  TProgram(const std::vector<std::string>& Args, const std::vector<std::string>& Environment,
           const std::filesystem::path& Dir, const std::filesystem::path& Output,
           int PassedFd = -1);
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  pid_t Pid() const { return FPid; }
  // The exit code once the program has ended within Limit (128 + signal when killed).
  std::optional<int> WaitExit(std::chrono::milliseconds Limit);

 private:
  pid_t FPid = -1;
  std::optional<int> FExitCode;
};

// The real monitor as a user meets it: a virtual X display of its own (Xvfb), the monitor
// started there in a fresh working directory, clicks on its buttons (xdotool), and the event file
// it writes. Everything is started from the calling thread and so shares its namespaces (a
// private network, a private hosts file). Each operation is bounded; a failure is a false result
// or an empty value, explained by Report().
class TMonitorDesktop {
 public:
  TMonitorDesktop();
  // Stops the monitor and Xvfb and removes the working directory.
  ~TMonitorDesktop();
  TMonitorDesktop(const TMonitorDesktop&) = delete;
  TMonitorDesktop& operator=(const TMonitorDesktop&) = delete;

  const std::filesystem::path& Dir() const { return FDir; }

  // Starts the monitor with Address in its broker address file and waits for its window.
  bool StartMonitor(const std::string& BrokerAddress);
  bool ClickConnect();
  bool ClickDisconnect();
  // Asks the window to close as a window manager does, and waits for the monitor's exit code.
  std::optional<int> Close();
  pid_t MonitorPid() const;

  // The event file's messages, without their time stamps (each line's stamp is checked).
  std::vector<std::string> Messages() const;
  // Waits until Message has been logged Times times, at most Limit.
  bool WaitForMessage(const std::string& Message, std::chrono::milliseconds Limit,
                      size_t Times = 1) const;
  // The event file, the monitor's output and Xvfb's log, for a failure's message.
  std::string Report() const;

 private:
  bool StartXvfb();
  // Runs a tool on the display and returns what it printed; nothing when it failed.
  std::optional<std::string> Tool(const std::vector<std::string>& Args) const;
  bool Click(int X, int Y) const;
  std::filesystem::path EventFile() const;

  std::filesystem::path FDir;
  std::string FDisplay;
  std::string FWindowId;
  std::unique_ptr<TProgram> FXvfb;
  std::unique_ptr<TProgram> FMonitor;
};

// Polls Done every 20 ms until it holds, at most Limit.
template <class TCondition>
bool WaitFor(TCondition Done, std::chrono::milliseconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
