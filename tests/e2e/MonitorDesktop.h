#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "u_window.h"

// A program started by a test in a directory of its choosing, its output in a file; stopped by
// its PID when the test is done with it (or ended with the thread that started it).
class TProgram {
 public:
  TProgram(const std::vector<std::string>& Args, const std::vector<std::string>& Environment,
           const std::filesystem::path& Dir, const std::filesystem::path& Output, int PassedFd = -1,
           int NetworkFd = -1);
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

// X display N as the machine's X servers share it: the lock file a server takes for it, and the
// socket file it listens on (beside an abstract socket of the same name in its network).
namespace XDisplay {
// Where the tests' X servers look for a display: above the first ones, which desktop sessions
// take, and above :0, which an X server started with -displayfd in a network of its own takes
// whatever holds it (it sees no abstract socket there, and takes no lock).
constexpr int FirstForTests = 10;
std::string LockPath(int Display);
std::string SocketPath(int Display);
// Takes display N's lock as an X server does, for this process; false when it is taken.
bool Lock(int Display);
void Unlock(int Display);
}  // namespace XDisplay

// The real monitor as a user meets it: a virtual X display of its own (Xvfb), the monitor
// started there in a fresh working directory, clicks on its buttons (xdotool), and the event file
// it writes. Everything but Xvfb is started from the calling thread and so shares its namespaces
// (a private network, a private hosts file); Xvfb runs in the network the test program started
// in, and its clients in a private network reach it through its socket file. Each operation is
// bounded; a failure is a false result or an empty value, explained by Report().
class TMonitorDesktop {
 public:
  // The display is the first one from FirstDisplay on that no other X server has.
  explicit TMonitorDesktop(int FirstDisplay = XDisplay::FirstForTests);
  // Stops the monitor and Xvfb and removes the working directory.
  ~TMonitorDesktop();
  TMonitorDesktop(const TMonitorDesktop&) = delete;
  TMonitorDesktop& operator=(const TMonitorDesktop&) = delete;

  const std::filesystem::path& Dir() const { return FDir; }
  const std::string& Display() const { return FDisplay; }
  const std::string& WindowId() const { return FWindowId; }

  // Starts the monitor with Address in its broker address file and waits for its window and its
  // first line.
  bool StartMonitor(const std::string& BrokerAddress);
  // Starts the monitor with the working directory as it is, Environment added to its own, and
  // waits for its window.
  bool StartMonitor(const std::vector<std::string>& Environment = {});
  // A click in the middle of a control.
  bool Click(const TControlPlace& Place) const;
  // Replaces the text of a box of the window with Text, typed as a user does.
  bool TypeInto(const TControlPlace& Box, const std::string& Text) const;
  // Types Text, then presses Key (e.g. "Return"), into the window Window, whose focused control
  // takes them.
  bool TypeAndPress(const std::string& Window, const std::string& Text,
                    const std::string& Key) const;
  // Asks the window to close as a window manager does, and waits for the monitor's exit code.
  std::optional<int> Close();
  // The monitor's exit code once it has ended within Limit.
  std::optional<int> WaitExit(std::chrono::milliseconds Limit);
  pid_t MonitorPid() const;

  // Runs a tool on the display and returns what it printed; nothing when it failed.
  std::optional<std::string> Tool(const std::vector<std::string>& Args) const;
  // The first visible window whose title matches the pattern, within Limit; empty when none.
  std::string FindWindow(const std::string& Title,
                         std::chrono::milliseconds Limit = std::chrono::seconds(20)) const;

  // The event file; empty before the monitor made one.
  std::filesystem::path EventFile() const;
  // The event file's messages, without their time stamps; a line without its stamp is given as
  // "unstamped: " and the whole line.
  std::vector<std::string> Messages() const;
  // Waits until Message has been logged Times times, at most Limit.
  bool WaitForMessage(const std::string& Message, std::chrono::milliseconds Limit,
                      size_t Times = 1) const;
  // The event file, the monitor's output and Xvfb's log, for a failure's message.
  std::string Report() const;

 private:
  bool StartXvfb(int FirstDisplay);
  bool StartXvfbOn(int Display);

  std::filesystem::path FDir;
  int FLocked = -1;  // the display whose lock the test holds for Xvfb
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
