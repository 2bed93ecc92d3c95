#pragma once

// Running the example programs in a test: started from the build's examples folder
// (TARVISK_EXAMPLES_DIR, which the test defines) with their output in a file, fed lines on their
// standard input, and their output awaited.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BrokerProcess.h"

namespace ExampleRun {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;

// The numbered lines on a program's standard input, let go as far as the test says: a fault made
// before the rest is let go comes before the rest is published, whatever the machine's speed. A
// socket pair, not a pipe: a write to a program that has ended fails instead of raising SIGPIPE.
class TLineFeed {
 public:
  explicit TLineFeed(int Count) : FCount(Count) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, FEnds) != 0)
      throw std::runtime_error("socketpair: " + std::to_string(errno));
  }
  ~TLineFeed() {
    for (const int End : FEnds)
      if (End >= 0) ::close(End);
  }
  TLineFeed(const TLineFeed&) = delete;
  TLineFeed& operator=(const TLineFeed&) = delete;

  // The program's end, closed here once the program has its copy.
  int ProgramEnd() const { return FEnds[1]; }
  void Handed() {
    ::close(FEnds[1]);
    FEnds[1] = -1;
  }
  // Lets go of the lines up to Last; false when the program took none for 60 s, or has ended.
  bool Release(int Last) {
    std::string Text;
    while (FReleased < std::min(Last, FCount)) Text += std::to_string(++FReleased) + "\n";
    for (size_t Sent = 0; Sent < Text.size();) {
      pollfd Wait{FEnds[0], POLLOUT, 0};
      if (::poll(&Wait, 1, 60'000) != 1) return false;
      const ssize_t Put =
          ::send(FEnds[0], Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (Put < 0 && errno != EAGAIN && errno != EINTR) return false;
      Sent += Put > 0 ? static_cast<size_t>(Put) : 0;
    }
    return true;
  }
  // Every line, then the end of the input.
  bool ReleaseAll() {
    const bool Released = Release(FCount);
    ::close(FEnds[0]);
    FEnds[0] = -1;
    return Released;
  }

 private:
  int FCount;
  int FEnds[2] = {-1, -1};
  int FReleased = 0;
};

inline std::string ExamplePath(const std::string& Program) {
  return std::string(TARVISK_EXAMPLES_DIR) + "/" + Program;
}

// One example program started with Args; its standard output and error go to OutputPath, its
// standard input is Feed's lines (none: /dev/null).
inline pid_t StartExample(const std::string& Program, const std::vector<std::string>& Args,
                          const std::string& OutputPath, TLineFeed* Feed = nullptr) {
  BP::TChild Child;
  Child.Argv = {ExamplePath(Program)};
  Child.Argv.insert(Child.Argv.end(), Args.begin(), Args.end());
  Child.OutputPath = OutputPath;
  Child.InputFd = Feed != nullptr ? Feed->ProgramEnd() : -1;
  const pid_t Pid = BP::Spawn(Child);
  if (Feed != nullptr) Feed->Handed();
  return Pid;
}

// Polls every 50 ms until Done(the file's text) holds, at most Limit.
template <class TDone>
bool AwaitOutput(const std::string& Path, TDone Done, std::chrono::milliseconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    if (Done(BP::ReadFile(Path))) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

inline bool Holds(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Runs tarvisk-pub with Args on Count numbered lines; its exit code, or -1 when it did not end
// within 120 s (it is killed then).
inline int RunPublisher(const std::vector<std::string>& Args, const std::string& OutputPath,
                        int Count) {
  TLineFeed Feed(Count);
  const pid_t Pid = StartExample("tarvisk-pub", Args, OutputPath, &Feed);
  EXPECT_TRUE(Feed.ReleaseAll()) << "tarvisk-pub stopped taking lines";
  int Status = 0;
  if (!BP::WaitChild(Pid, 120s, &Status)) {
    BP::Kill(Pid, 5s);
    return -1;
  }
  return BP::ExitCode(Status);
}

}  // namespace ExampleRun
