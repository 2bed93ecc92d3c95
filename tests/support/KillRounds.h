#pragma once

// The proofs by killing: programs killed with SIGKILL and started again, each run's output in a
// file of its own, the moments of the kills drawn anew each run, and what the runs of a killed
// subscriber wrote, beside one another.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BrokerProcess.h"
#include "LinkRelay.h"

namespace KillRounds {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;

// A draw for the moments of the kills, its seed printed: a failing run can be told by it.
inline std::mt19937 SeededDraw() {
  const unsigned Seed = std::random_device{}();
  std::cout << "kill moments drawn with seed " << Seed << "\n";
  return std::mt19937(Seed);
}

// Resets Link's connections, as a network fault does, once it carries one: a program killed a
// moment ago may still be connecting. False when none came within 10 s.
inline bool ResetLink(TLinkRelay& Link) {
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  while (Link.CutConnections() == 0) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A program the test kills and starts again with the same arguments, each run's output in
// Dir/Name-N.out and its standard input what Input gives (none: /dev/null). Its numbered lines
// are those that start with Prefix and a number.
class TRestartedProgram {
 public:
  TRestartedProgram(std::string Dir, std::string Name, std::vector<std::string> Argv,
                    std::string Prefix, std::function<int()> Input = {})
      : FDir(std::move(Dir)),
        FName(std::move(Name)),
        FArgv(std::move(Argv)),
        FPrefix(std::move(Prefix)),
        FInput(std::move(Input)) {}
  ~TRestartedProgram() { BP::Kill(FPid, 5s); }
  TRestartedProgram(const TRestartedProgram&) = delete;
  TRestartedProgram& operator=(const TRestartedProgram&) = delete;

  void Start() {
    FRuns.push_back(FDir + "/" + FName + "-" + std::to_string(FRuns.size()) + ".out");
    BP::TChild Child;
    Child.Argv = FArgv;
    Child.OutputPath = FRuns.back();
    Child.InputFd = FInput ? FInput() : -1;
    FPid = BP::Spawn(Child);
    FExit = -1;
  }
  // True when the run was still going: one that had ended by itself is only reaped.
  bool Kill() {
    const bool Running = !Ended();
    BP::Kill(FPid, 5s);
    FPid = -1;
    return Running;
  }
  void Stop() {
    BP::Stop(FPid, 5s);
    FPid = -1;
  }
  // Whether the running one ended by itself, and its exit code then.
  bool Ended(int* Exit = nullptr) {
    int Status = 0;
    if (FPid > 0 && BP::WaitChild(FPid, 0ms, &Status)) {
      FPid = -1;
      FExit = BP::ExitCode(Status);
    }
    if (Exit != nullptr) *Exit = FExit;
    return FPid <= 0;
  }
  // Waits at most Limit for the running one to end by itself.
  bool AwaitEnd(std::chrono::milliseconds Limit, int* Exit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (!Ended(Exit)) {
      if (std::chrono::steady_clock::now() >= Deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Every run's output, one after another.
  std::string Output() const {
    std::string Text;
    for (const auto& Path : FRuns) Text += BP::ReadFile(Path);
    return Text;
  }
  // The numbers each run wrote, in the order written.
  std::vector<std::vector<int>> Runs() const {
    std::vector<std::vector<int>> Numbers;
    for (const auto& Path : FRuns) {
      std::istringstream Lines(BP::ReadFile(Path));
      Numbers.emplace_back();
      for (std::string Line; std::getline(Lines, Line);)
        if (Line.rfind(FPrefix, 0) == 0)
          Numbers.back().push_back(std::stoi(Line.substr(FPrefix.size())));
    }
    return Numbers;
  }
  // Waits until some run wrote Number (with OrLater, Number or a later one) and the running one
  // wrote a line at least.
  bool AwaitLine(int Number, std::chrono::milliseconds Limit, bool OrLater = false) const {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    const auto Reached = [&](const int N) { return N == Number || (OrLater && N > Number); };
    for (;;) {
      const auto Numbers = Runs();
      const bool Written = std::any_of(Numbers.begin(), Numbers.end(), [&](const auto& Run) {
        return std::any_of(Run.begin(), Run.end(), Reached);
      });
      if (Written && !Numbers.back().empty()) return true;
      if (std::chrono::steady_clock::now() >= Deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  const std::string FDir;
  const std::string FName;
  const std::vector<std::string> FArgv;
  const std::string FPrefix;
  const std::function<int()> FInput;
  std::vector<std::string> FRuns;
  pid_t FPid = -1;
  int FExit = -1;
};

// What the runs of a killed subscriber wrote of the lines 1 to Count, beside one another.
struct TKillTally {
  int Missing = 0;      // lines no run wrote
  int Repeated = 0;     // lines a run wrote that a later run wrote again
  int WorstRun = 0;     // the most of those of one run
  int Gaps = 0;         // lines of a run after its first one written again, not written again
  int TwiceInARun = 0;  // lines one run wrote twice
};

// A subscriber whose acknowledgement follows its write is caught by a kill between the two: its
// broker, which takes acknowledgements in the order they were written, sends again what it still
// had in flight. So what a run wrote again is the end of what it wrote, without a gap (Gaps 0),
// and nothing is written twice by one run. Numbers outside 1 to Count (a test's probe) are left
// out.
inline TKillTally Tally(std::vector<std::vector<int>> Runs, int Count) {
  for (auto& Run : Runs) std::erase_if(Run, [&](const int N) { return N < 1 || N > Count; });
  TKillTally Result;
  std::map<int, int> Everywhere;
  for (size_t Run = 0; Run < Runs.size(); ++Run) {
    std::map<int, int> Here;
    std::map<int, int> Later;
    for (const int N : Runs[Run]) Result.TwiceInARun += ++Here[N] == 2 ? 1 : 0;
    for (size_t After = Run + 1; After < Runs.size(); ++After)
      for (const int N : Runs[After]) ++Later[N];
    int Again = 0;
    for (const int N : Runs[Run]) {
      const bool Repeated = Later.count(N) != 0;
      Result.Gaps += Again > 0 && !Repeated ? 1 : 0;
      Again += Repeated ? 1 : 0;
      ++Everywhere[N];
    }
    Result.Repeated += Again;
    Result.WorstRun = std::max(Result.WorstRun, Again);
  }
  for (int N = 1; N <= Count; ++N) Result.Missing += Everywhere.count(N) == 0 ? 1 : 0;
  return Result;
}

}  // namespace KillRounds
