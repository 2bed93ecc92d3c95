// The proof by killing, for the publisher: tarvisk-pub --store, killed with SIGKILL at five
// random moments while it publishes 20,000 numbered lines and started again each time on the
// same store and input, its link reset once before each kill, against mosquitto with
// persistence: every line arrives, at QoS 2 none twice. Beside it mosquitto_pub, killed the same
// way and started again on the rest of the same input (its reads left the input's position where
// they stopped): its losses are counted and reported, what a user has without a store. Then both
// examples with a store, publisher and subscriber, killed in turn and their links reset between,
// beside mosquitto_pub and mosquitto_sub killed the same way.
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
#include "KillRounds.h"
#include "LinkRelay.h"
#include "Mosquitto.h"

namespace {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;
using namespace ExampleRun;
using namespace KillRounds;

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
  ~ExamplesKilled() override {
    for (const int Fd : Opened) ::close(Fd);
    std::filesystem::remove_all(Dir);
  }

  // The numbered lines from their start, for one run of a publisher; closed with the test.
  int OpenInput() {
    Opened.push_back(::open(Input.c_str(), O_RDONLY | O_CLOEXEC));
    return Opened.back();
  }

  std::string URL() const { return "mqtt://127.0.0.1:" + std::to_string(Broker.Port()); }

  // Five moments, as lines the subscriber has printed, drawn anew each run and a thousand lines
  // apart at least, so that each run of the publisher gets on before the next kill.
  static std::vector<int> KillMoments() {
    std::mt19937 Draw = SeededDraw();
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
    TRestartedProgram Pub(Dir, std::to_string(std::hash<std::string>{}(Topic)) + ".pub", Argv, "",
                          InputOfRun);
    // A publisher that ends before the moment (one whose input a killed run had read to its end)
    // is not killed, and the rounds are over.
    for (const int Moment : KillMoments()) {
      Pub.Start();
      bool Ended = false;
      const auto Reached = [&](int Line) {
        const std::string Text = Topic + " " + std::to_string(Line) + "\n";
        AwaitOutput(
            SubOutput,
            [&](const std::string& Output) { return Holds(Output, Text) || (Ended = Pub.Ended()); },
            60s);
        return !Ended;
      };
      if (!Reached(Moment - 700)) break;
      Rounds.Cuts += Cut() ? 1 : 0;
      if (!Reached(Moment)) break;
      Pub.Kill();
      AfterKill(++Rounds.Killed);
    }
    Pub.Start();
    if (!Pub.AwaitEnd(120s, &Rounds.LastExit)) Pub.Kill();
    const std::string Final = Topic + " " + std::to_string(LineCount) + "\n";
    AwaitOutput(
        SubOutput, [&](const std::string& Text) { return Holds(Text, Final); }, 20s);
    BP::Stop(Sub, 5s);
    std::istringstream Lines(BP::ReadFile(SubOutput));
    for (std::string Line; std::getline(Lines, Line);)
      if (Line.rfind(Topic + " ", 0) == 0) ++Rounds.Counts[std::stoi(Line.substr(Topic.size()))];
    Rounds.Output = Pub.Output();
    return Rounds;
  }

  const std::string Dir;
  TMosquitto Broker;
  const std::string Input;
  std::vector<int> Opened;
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
  const TRounds Ours = KillAndResume(
      "store/lines",
      {ExamplePath("tarvisk-pub"), "--qos", QoS, "--id", "resumer", "--store", Store, "--reconnect",
       "mqtt://127.0.0.1:" + std::to_string(Link.Port()), "store/lines"},
      [&] { return OpenInput(); }, TearAfterThird, [&] { return ResetLink(Link); });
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
  const int Shared = OpenInput();
  const TRounds Anchor = KillAndResume(
      "anchor/lines",
      {BP::FindProgram("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(Broker.Port()),
       "-q", QoS, "-i", "anchor", "-c", "-l", "-t", "anchor/lines"},
      [&] { return Shared; }, [](int) {}, [] { return false; });
  const TTally AnchorTally = Tally(Anchor.Counts);
  std::cout << "at QoS " << QoS << ": tarvisk-pub --store killed " << Ours.Killed
            << " times, its link reset " << Ours.Cuts << " times, lines missing "
            << OurTally.Missing << ", repeated " << OurTally.Repeated << "; mosquitto_pub killed "
            << Anchor.Killed << " times, lines missing " << AnchorTally.Missing << ", repeated "
            << AnchorTally.Repeated << "\n";
  RecordProperty("anchor_missing", AnchorTally.Missing);
  RecordProperty("anchor_repeated", AnchorTally.Repeated);
}

// The rounds of the test below: five kills of the publisher, five of the subscriber and five
// resets of the links, in an order drawn anew each run, at lines the subscriber has written
// about a thousand apart, the last well before the end so that the publisher is still at work.
enum class TBlow { KILL_PUBLISHER, KILL_SUBSCRIBER, RESET_LINKS };
struct TRound {
  int Line;
  TBlow Blow;
};
std::vector<TRound> DrawRounds() {
  std::mt19937 Draw = SeededDraw();
  std::vector<TBlow> Blows;
  for (const TBlow Blow : {TBlow::KILL_PUBLISHER, TBlow::KILL_SUBSCRIBER, TBlow::RESET_LINKS})
    Blows.insert(Blows.end(), Kills, Blow);
  std::shuffle(Blows.begin(), Blows.end(), Draw);
  std::vector<TRound> Rounds;
  for (size_t R = 0; R < Blows.size(); ++R) {
    const int Line = 800 + static_cast<int>(R) * 1050 + std::uniform_int_distribution(0, 500)(Draw);
    Rounds.push_back({Line, Blows[R]});
  }
  return Rounds;
}

// What came of a publisher and a subscriber killed in turn.
struct TPairRounds {
  int PubKills = 0;  // kills that found the publisher still at work
  int SubKills = 0;
  int Resets = 0;
  int PubExit = -1;  // the last run's, once every kill was over
  TKillTally Tally;
};

// The subscriber started, and sent a line 0 until it has one; then the publisher; at each round's
// line (that line or a later one written: a line a program lost never comes) the round's blow,
// the killed program started again at once; then the publisher's last run to its end, and the
// subscriber's last line awaited at most LastLineBound. A publisher that ended before a round's
// line came ends the rounds.
TPairRounds KillInTurn(TRestartedProgram& Pub, TRestartedProgram& Sub, int BrokerPort,
                       const std::string& Topic, const std::vector<TRound>& Rounds,
                       const std::function<bool()>& Reset,
                       std::chrono::milliseconds LastLineBound) {
  TPairRounds Result;
  Sub.Start();
  for (int Tries = 0; Tries < 100 && !Sub.AwaitLine(0, 200ms); ++Tries)
    EXPECT_EQ(BP::MosquittoPubTo("127.0.0.1", BrokerPort, {"-t", Topic, "-q", "1", "-m", "0"}), 0);
  EXPECT_TRUE(Sub.AwaitLine(0, 0ms)) << "not subscribed";
  Pub.Start();
  for (const auto& [Line, Blow] : Rounds) {
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    bool Reached = false;
    while (!(Reached = Sub.AwaitLine(Line, 0ms, true)) && !Pub.Ended() &&
           std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(50ms);
    if (!Reached) break;
    switch (Blow) {
      case TBlow::KILL_PUBLISHER:
        Result.PubKills += Pub.Kill() ? 1 : 0;
        Pub.Start();
        break;
      case TBlow::KILL_SUBSCRIBER:
        Result.SubKills += Sub.Kill() ? 1 : 0;
        Sub.Start();
        break;
      case TBlow::RESET_LINKS:
        Result.Resets += Reset() ? 1 : 0;
        break;
    }
  }
  if (!Pub.AwaitEnd(120s, &Result.PubExit)) Pub.Kill();
  Sub.AwaitLine(LineCount, LastLineBound);
  Sub.Stop();
  Result.Tally = KillRounds::Tally(Sub.Runs(), LineCount);
  return Result;
}

// Both examples with a store, each through a link of its own, the publisher's paced so that the
// stream lasts some seconds: killed in turn with SIGKILL and started again, their links reset
// between, the subscriber writes every line. At QoS 2 it writes a line again only when a kill of
// it fell between the line's write and the broker's taking its acknowledgement (the end of what
// that run wrote); at QoS 1 a publisher's kill or a reset also sends lines again, which are
// counted. Beside them mosquitto_pub and mosquitto_sub with kept sessions, killed at the same
// moments (the resets are the examples' only), and what they lost.
TEST_P(ExamplesKilled, BothWithStoresWriteEveryLineThroughKillsAndResets) {
  const std::string QoS = GetParam();
  const std::vector<TRound> Rounds = DrawRounds();
  // About 25 bytes a line on the publisher's link: some ten seconds for the stream.
  const TLinkRelay::TLink Paced{0ms, size_t{48} * 1024};
  const TLinkRelay::TLink Fast{0ms, size_t{64} * 1024 * 1024};
  TLinkRelay PubLink("127.0.0.1", 0, "127.0.0.1", Broker.Port(), Paced);
  TLinkRelay SubLink("127.0.0.1", 0, "127.0.0.1", Broker.Port(), Fast);
  const auto At = [](const TLinkRelay& Link) {
    return "mqtt://127.0.0.1:" + std::to_string(Link.Port());
  };
  const std::string Topic = "both/lines";
  TRestartedProgram OurPub(Dir, "tarvisk-pub",
                           {ExamplePath("tarvisk-pub"), "--qos", QoS, "--id", "both-pub", "--store",
                            Dir + "/pub-store", "--reconnect", At(PubLink), Topic},
                           "", [&] { return OpenInput(); });
  TRestartedProgram OurSub(Dir, "tarvisk-sub",
                           {ExamplePath("tarvisk-sub"), "--qos", QoS, "--id", "both-sub", "--store",
                            Dir + "/sub-store", "--reconnect", At(SubLink), Topic},
                           Topic + " ");
  const TPairRounds Ours = KillInTurn(
      OurPub, OurSub, Broker.Port(), Topic, Rounds,
      [&] { return ResetLink(PubLink) && ResetLink(SubLink); }, 60s);
  EXPECT_EQ(Ours.PubKills, Kills);
  EXPECT_EQ(Ours.SubKills, Kills);
  EXPECT_EQ(Ours.Resets, Kills);
  EXPECT_EQ(Ours.PubExit, 0) << OurPub.Output();
  EXPECT_EQ(Ours.Tally.Missing, 0) << OurPub.Output();
  if (QoS == "2") {
    EXPECT_EQ(Ours.Tally.TwiceInARun, 0);
    EXPECT_EQ(Ours.Tally.Gaps, 0) << "a line written again before one its broker had acknowledged";
  }

  // The anchors: one input whose position every run of mosquitto_pub shares, its link paced the
  // same way.
  TLinkRelay AnchorLink("127.0.0.1", 0, "127.0.0.1", Broker.Port(), Paced);
  const std::string AnchorTopic = "anchor-both/lines";
  const int Shared = OpenInput();
  TRestartedProgram AnchorPub(
      Dir, "mosquitto_pub",
      {BP::FindProgram("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(AnchorLink.Port()),
       "-q", QoS, "-i", "anchor-both-pub", "-c", "-l", "-t", AnchorTopic},
      "", [&] { return Shared; });
  TRestartedProgram AnchorSub(
      Dir, "mosquitto_sub",
      {BP::FindProgram("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(Broker.Port()),
       "-q", QoS, "-i", "anchor-both-sub", "-c", "-v", "-t", AnchorTopic},
      AnchorTopic + " ");
  const TPairRounds Anchors = KillInTurn(
      AnchorPub, AnchorSub, Broker.Port(), AnchorTopic, Rounds, [] { return false; }, 10s);

  std::cout << "at QoS " << QoS << ": tarvisk-pub --store killed " << Ours.PubKills
            << " times, tarvisk-sub --store " << Ours.SubKills << " times, their links reset "
            << Ours.Resets << " times: lines missing " << Ours.Tally.Missing << ", written again "
            << Ours.Tally.Repeated + Ours.Tally.TwiceInARun << " (by a later run "
            << Ours.Tally.Repeated << ", at most " << Ours.Tally.WorstRun
            << " of one run; by the same run " << Ours.Tally.TwiceInARun << "); mosquitto_pub -c "
            << "killed " << Anchors.PubKills << " times, mosquitto_sub -c " << Anchors.SubKills
            << " times: lines missing " << Anchors.Tally.Missing << ", written again "
            << Anchors.Tally.Repeated + Anchors.Tally.TwiceInARun << "\n";
  RecordProperty("repeated", Ours.Tally.Repeated + Ours.Tally.TwiceInARun);
  RecordProperty("anchor_missing", Anchors.Tally.Missing);
  RecordProperty("anchor_repeated", Anchors.Tally.Repeated + Anchors.Tally.TwiceInARun);
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesKilled, ::testing::Values("1", "2"),
                         [](const auto& Info) { return std::string("AtQoS") + Info.param; });

}  // namespace
