// The proof by killing, for the publisher: tarvisk-pub --store, killed with SIGKILL at five
// random moments while it publishes 20,000 numbered lines and started again each time on the
// same store and input, its link reset once before each kill, against mosquitto with
// persistence: every line arrives, at QoS 2 none twice. Beside it mosquitto_pub, killed the same
// way and started again on the rest of the same input (its reads left the input's position where
// they stopped): its losses are counted and reported, what a user has without a store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrokerProcess.h"
#include "ExampleRun.h"
#include "LinkRelay.h"
#include "Mosquitto.h"

namespace {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;
using namespace ExampleRun;

constexpr int LineCount = 20'000;
constexpr int Kills = 5;

class ExamplesKilled : public ::testing::TestWithParam<const char*> {
 protected:
  ExamplesKilled()
      : Dir(BP::MakeTempDir("tarvisk-killed")),
        Broker("127.0.0.1", 0,
               "persistence true\npersistence_location " + Dir + "/\nmax_queued_messages 0\n"),
        Input(Dir + "/lines") {
    std::ofstream Lines(Input);
    for (int N = 1; N <= LineCount; ++N) Lines << N << "\n";
  }
  ~ExamplesKilled() override { std::filesystem::remove_all(Dir); }

  std::string URL() const { return "mqtt://127.0.0.1:" + std::to_string(Broker.Port()); }

  // Five moments, as lines the subscriber has printed, drawn anew each run and a thousand lines
  // apart at least, so that each run of the publisher gets on before the next kill.
  static std::vector<int> KillMoments() {
    const unsigned Seed = std::random_device{}();
    std::cout << "kill moments drawn with seed " << Seed << "\n";
    std::mt19937 Draw(Seed);
    std::vector<int> Moments;
    Moments.reserve(Kills);
    for (int K = 0; K < Kills; ++K)
      Moments.push_back(1000 + K * 3400 + std::uniform_int_distribution<int>(0, 2400)(Draw));
    return Moments;
  }

  // What came of one publisher's kill rounds.
  struct TRounds {
    int Killed = 0;
    int Cuts = 0;
    int LastExit = -1;
    std::map<int, int> Counts;
    std::string Output;
  };

  // A subscriber on Topic; the publisher of Argv (stdin: what Input gives each run) killed once
  // the subscriber printed each line of Moments, after Cut ran 700 lines before it (a connection
  // reset; it says whether it hit one) and then AfterKill; then a last run to its end; then the
  // subscriber's count of each line.
  TRounds KillAndResume(const std::string& Topic, const std::vector<std::string>& Argv,
                        const std::function<int()>& InputOfRun,
                        const std::function<void(int)>& AfterKill,
                        const std::function<bool()>& Cut) {
    TRounds Rounds;
    const std::string QoS = GetParam();
    const std::string SubOutput = Dir + "/" + std::to_string(std::hash<std::string>{}(Topic));
    const pid_t Sub = StartExample(
        "tarvisk-sub", {"--qos", QoS, "--id", "counter", "--reconnect", URL(), Topic}, SubOutput);
    EXPECT_TRUE(AwaitOutput(
        SubOutput, [&](const std::string& Text) { return Holds(Text, "subscribed to"); }, 20s));
    const std::string PubOutput = SubOutput + ".pub";
    const auto Run = [&] {
      BP::TChild Child;
      Child.Argv = Argv;
      Child.OutputPath = PubOutput;
      Child.InputFd = InputOfRun();
      return BP::Spawn(Child);
    };
    // A publisher that ends before the moment (one whose input a killed run had read to its end)
    // is not killed, and the rounds are over.
    for (const int Moment : KillMoments()) {
      const pid_t Pub = Run();
      int Status = 0;
      bool Ended = false;
      const auto Reached = [&](int Line) {
        const std::string Text = Topic + " " + std::to_string(Line) + "\n";
        AwaitOutput(
            SubOutput,
            [&](const std::string& Output) {
              return Holds(Output, Text) || (Ended = BP::WaitChild(Pub, 0ms, &Status));
            },
            60s);
        return !Ended;
      };
      if (!Reached(Moment - 700)) break;
      Rounds.Cuts += Cut() ? 1 : 0;
      if (!Reached(Moment)) break;
      BP::Kill(Pub, 5s);
      AfterKill(++Rounds.Killed);
    }
    const pid_t Last = Run();
    int Status = 0;
    if (BP::WaitChild(Last, 120s, &Status)) {
      Rounds.LastExit = BP::ExitCode(Status);
    } else {
      BP::Kill(Last, 5s);
    }
    const std::string Final = Topic + " " + std::to_string(LineCount) + "\n";
    AwaitOutput(
        SubOutput, [&](const std::string& Text) { return Holds(Text, Final); }, 20s);
    BP::Stop(Sub, 5s);
    std::istringstream Lines(BP::ReadFile(SubOutput));
    for (std::string Line; std::getline(Lines, Line);)
      if (Line.rfind(Topic + " ", 0) == 0) ++Rounds.Counts[std::stoi(Line.substr(Topic.size()))];
    Rounds.Output = BP::ReadFile(PubOutput);
    return Rounds;
  }

  const std::string Dir;
  TMosquitto Broker;
  const std::string Input;
};

struct TTally {
  int Missing = 0;
  int Repeated = 0;
};
TTally Tally(const std::map<int, int>& Counts) {
  TTally Result;
  for (int N = 1; N <= LineCount; ++N) {
    const auto Found = Counts.find(N);
    Result.Missing += Found == Counts.end() ? 1 : 0;
    Result.Repeated += Found != Counts.end() && Found->second > 1 ? 1 : 0;
  }
  return Result;
}

TEST_P(ExamplesKilled, TarviskPubResumesFromItsStoreMosquittoPubLoses) {
  const std::string QoS = GetParam();
  const std::string Store = Dir + "/store";
  // At QoS 1 the third kill also tears the journal's last record, as a kill in the middle of
  // its write would; at QoS 2 a record torn after the fact may be one whose exchange went on
  // (its PUBREL answered), which a real torn write never is, so there only the kills.
  const auto TearAfterThird = [&](int Killed) {
    if (QoS != "1" || Killed != 3) return;
    const auto Size = std::filesystem::file_size(Store + "/journal");
    std::filesystem::resize_file(Store + "/journal", Size - 3);
  };
  // Its link to the broker is reset once between kills (the publisher reconnects by itself).
  TLinkRelay Link("127.0.0.1", 0, "127.0.0.1", Broker.Port(), {0ms, size_t{64} * 1024 * 1024});
  const auto CutLink = [&] {
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (Link.CutConnections() == 0) {
      if (std::chrono::steady_clock::now() >= Deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  std::vector<int> Opened;
  const TRounds Ours = KillAndResume(
      "store/lines",
      {ExamplePath("tarvisk-pub"), "--qos", QoS, "--id", "resumer", "--store", Store, "--reconnect",
       "mqtt://127.0.0.1:" + std::to_string(Link.Port()), "store/lines"},
      [&] {
        Opened.push_back(::open(Input.c_str(), O_RDONLY | O_CLOEXEC));
        return Opened.back();
      },
      TearAfterThird, CutLink);
  EXPECT_EQ(Ours.Killed, Kills);
  EXPECT_EQ(Ours.Cuts, Kills);
  EXPECT_EQ(Ours.LastExit, 0) << Ours.Output;
  const TTally OurTally = Tally(Ours.Counts);
  EXPECT_EQ(OurTally.Missing, 0) << Ours.Output;
  if (QoS == "2") {
    EXPECT_EQ(OurTally.Repeated, 0) << "QoS 2 delivers exactly once";
  }

  // The anchor: one input whose position every run shares, as a shell's redirection of a file
  // to a loop of restarts would give it.
  const int Shared = ::open(Input.c_str(), O_RDONLY | O_CLOEXEC);
  Opened.push_back(Shared);
  const TRounds Anchor = KillAndResume(
      "anchor/lines",
      {BP::FindProgram("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(Broker.Port()),
       "-q", QoS, "-i", "anchor", "-c", "-l", "-t", "anchor/lines"},
      [&] { return Shared; }, [](int) {}, [] { return false; });
  for (const int Fd : Opened) ::close(Fd);
  const TTally AnchorTally = Tally(Anchor.Counts);
  std::cout << "at QoS " << QoS << ": tarvisk-pub --store killed " << Ours.Killed
            << " times, its link reset " << Ours.Cuts << " times, lines missing "
            << OurTally.Missing << ", repeated " << OurTally.Repeated << "; mosquitto_pub killed "
            << Anchor.Killed << " times, lines missing " << AnchorTally.Missing << ", repeated "
            << AnchorTally.Repeated << "\n";
  RecordProperty("anchor_missing", AnchorTally.Missing);
  RecordProperty("anchor_repeated", AnchorTally.Repeated);
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesKilled, ::testing::Values("1", "2"),
                         [](const auto& Info) { return std::string("AtQoS") + Info.param; });

}  // namespace
