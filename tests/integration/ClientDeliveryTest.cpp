// Delivery at QoS 1 and 2 as a user meets it: the example programs tarvisk-pub and tarvisk-sub
// against a real mosquitto with persistence on, over TCP and over its WebSocket listener, and
// against aedes, over TCP and over WebSocket, with 20,000 numbered lines, through link cuts,
// broker restarts and a subscriber killed and started again. Built a second time with
// TARVISK_RABBITMQ_CASES, the same against one RabbitMQ node, over TCP and over its Web MQTT
// listener, which grants QoS 1 at most. And what the examples say of what they carried: tarvisk-sub
// prints every byte of a payload, tarvisk-pub counts each publication RabbitMQ took at QoS 1 only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Aedes.h"
#include "BrokerProcess.h"
#include "ExampleRun.h"
#include "KillRounds.h"
#include "LinkRelay.h"
#include "Mosquitto.h"
#include "RabbitMQ.h"
#include "TestCertificates.h"
#include "WebSocketMosquitto.h"

namespace {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;
using namespace ExampleRun;
using namespace KillRounds;

constexpr int LineCount = 20'000;
const std::string Topic = "proof/lines";

enum class TKind {
  Mosquitto,
  Aedes,
  RabbitMQ,
  MosquittoWebSocket,
  AedesWebSocket,
  RabbitMQWebSocket
};

bool IsRabbitMQ(TKind Kind) {
  return Kind == TKind::RabbitMQ || Kind == TKind::RabbitMQWebSocket;
}

// The suite's RabbitMQ node, shared by its cases and stopped after the last: starting one takes
// many seconds.
std::unique_ptr<TRabbitMQ> Rabbit;
class TRabbitNodeStop : public ::testing::Environment {
 public:
  void TearDown() override { Rabbit.reset(); }
};
const auto* const RabbitNodeStop = ::testing::AddGlobalTestEnvironment(new TRabbitNodeStop);

// A mosquitto that keeps its sessions on disk and queues without a limit for an absent
// subscriber with a kept session (reached over TCP or over a WebSocket), an aedes, or the suite's
// RabbitMQ node (each over TCP or over a WebSocket); and a folder for the programs' files.
class TProofBroker {
 public:
  explicit TProofBroker(TKind Kind = TKind::Mosquitto) : Dir(BP::MakeTempDir("tarvisk-delivery")) {
    const std::string Persistence =
        "persistence true\npersistence_location " + Dir + "/\nmax_queued_messages 0\n";
    switch (Kind) {
      case TKind::Mosquitto:
        Broker = std::make_unique<TMosquitto>("127.0.0.1", 0, Persistence);
        FPort = Broker->Port();
        break;
      case TKind::MosquittoWebSocket:
        Certificates = std::make_unique<TTestCertificates>();
        WebSocketBroker = std::make_unique<TWebSocketMosquitto>(*Certificates, Persistence);
        FPort = WebSocketBroker->Port(TWebSocketMosquitto::WEBSOCKET);
        FScheme = "ws://";
        break;
      case TKind::Aedes:
        Broker = std::make_unique<TAedes>();
        FPort = Broker->Port();
        break;
      case TKind::AedesWebSocket:
        Broker = std::make_unique<TAedes>("127.0.0.1", 0, std::vector<std::string>{"--websocket"});
        FPort = Broker->Port();
        FScheme = "ws://";
        break;
      case TKind::RabbitMQ:
        if (!Rabbit) Rabbit = std::make_unique<TRabbitMQ>();
        FPort = Rabbit->Port();
        break;
      case TKind::RabbitMQWebSocket:
        if (!Rabbit) Rabbit = std::make_unique<TRabbitMQ>();
        FPort = Rabbit->WebSocketPort();
        FScheme = "ws://";
        FPath = "/ws";  // RabbitMQ's Web MQTT listener is not at the default /mqtt
        break;
    }
  }
  ~TProofBroker() {
    Broker.reset();
    WebSocketBroker.reset();
    std::filesystem::remove_all(Dir);
  }
  TProofBroker(const TProofBroker&) = delete;
  TProofBroker& operator=(const TProofBroker&) = delete;
  std::string URL() const { return URLAt(FPort); }
  // The broker's URL at another port on loopback (a relay's, say).
  std::string URLAt(int Port) const {
    return FScheme + "127.0.0.1:" + std::to_string(Port) + FPath;
  }
  int Port() const { return FPort; }
  // The mosquitto stopped with SIGTERM, so that it saves its sessions, and started again on the
  // same port with the same persistence folder.
  void Restart() {
    Broker->Stop();
    Broker->Start();
  }

  const std::string Dir;

 private:
  std::unique_ptr<TLocalBroker> Broker;
  std::unique_ptr<TTestCertificates> Certificates;
  std::unique_ptr<TWebSocketMosquitto> WebSocketBroker;
  int FPort = 0;
  std::string FScheme = "mqtt://";
  std::string FPath;
};

// How often each number arrived in a subscriber's output ("proof/lines N" lines).
void CountLines(const std::string& Text, std::map<int, int>& Counts) {
  std::istringstream Lines(Text);
  const std::string Prefix = Topic + " ";
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.rfind(Prefix, 0) == 0) ++Counts[std::stoi(Line.substr(Prefix.size()))];
  }
}

// Every numbered line in a subscriber's output at least once, and at QoS 2 exactly once.
void ExpectEveryLine(const std::string& Output, const std::string& QoS) {
  std::map<int, int> Counts;
  CountLines(Output, Counts);
  int Missing = 0;
  int Repeated = 0;
  for (int N = 1; N <= LineCount; ++N) {
    Missing += Counts[N] == 0 ? 1 : 0;
    Repeated += Counts[N] > 1 ? 1 : 0;
  }
  EXPECT_EQ(Missing, 0);
  if (QoS == "2") {
    EXPECT_EQ(Repeated, 0) << "QoS 2 delivers exactly once";
  }
}

// Runs tarvisk-pub on Count numbered lines; its exit code, or -1 when it did not end in time.
int Publish(const TProofBroker& Mosquitto, std::vector<std::string> Args,
            const std::string& OutputPath, int Count = LineCount) {
  Args.push_back(Mosquitto.URL());
  Args.push_back(Topic);
  return RunPublisher(Args, OutputPath, Count);
}

struct TProof {
  TKind Kind;
  const char* Protocol;
  const char* QoS;
};
const char* NameOf(TKind Kind) {
  switch (Kind) {
    case TKind::Mosquitto:
      return "Mosquitto";
    case TKind::Aedes:
      return "Aedes";
    case TKind::RabbitMQ:
      return "RabbitMQ";
    case TKind::MosquittoWebSocket:
      return "MosquittoWebSocket";
    case TKind::AedesWebSocket:
      return "AedesWebSocket";
    case TKind::RabbitMQWebSocket:
      return "RabbitMQWebSocket";
  }
  return "";
}
void PrintTo(const TProof& Case, std::ostream* Out) {
  *Out << NameOf(Case.Kind) << ", MQTT " << Case.Protocol << " at QoS " << Case.QoS;
}
// A case's name after its protocol and QoS: MQTT311AtQoS2.
std::string LevelAndQoS(const TProof& Case) {
  std::string Level = Case.Protocol;
  std::erase(Level, '.');
  return "MQTT" + Level + "AtQoS" + Case.QoS;
}

class ExamplesDeliver : public ::testing::TestWithParam<TProof> {};

// Every line arrives, each exactly once at QoS 2, and tarvisk-pub exits 0 only after the broker
// acknowledged all of them.
TEST_P(ExamplesDeliver, EveryNumberedLineAtItsQoS) {
  const auto& [Kind, Protocol, QoS] = GetParam();
  TProofBroker Mosquitto(Kind);
  // RabbitMQ grants QoS 1 at most, and the subscriber says so.
  const std::string Granted = IsRabbitMQ(Kind) ? "1" : QoS;
  const std::string SubOutput = Mosquitto.Dir + "/sub.out";
  const pid_t Sub = StartExample(
      "tarvisk-sub", {"--protocol", Protocol, "--qos", QoS, Mosquitto.URL(), Topic}, SubOutput);
  ASSERT_TRUE(AwaitOutput(
      SubOutput, [&](const std::string& Text) { return Holds(Text, "subscribed to " + Topic); },
      20s))
      << BP::ReadFile(SubOutput);
  EXPECT_TRUE(Holds(BP::ReadFile(SubOutput), "at QoS " + Granted));

  const std::string PubOutput = Mosquitto.Dir + "/pub.out";
  EXPECT_EQ(Publish(Mosquitto, {"--protocol", Protocol, "--qos", QoS}, PubOutput), 0)
      << BP::ReadFile(PubOutput);
  // A broker that takes QoS 2 at QoS 1 only is named, not passed off as exactly once.
  EXPECT_EQ(Holds(BP::ReadFile(PubOutput), "at QoS 1 only"), Granted != QoS)
      << BP::ReadFile(PubOutput);
  const std::string Last = Topic + " " + std::to_string(LineCount) + "\n";
  EXPECT_TRUE(AwaitOutput(
      SubOutput, [&](const std::string& Text) { return Holds(Text, Last); }, 60s));
  BP::Stop(Sub, 5s);

  ExpectEveryLine(BP::ReadFile(SubOutput), Granted);
}

// Each kind at 3.1 and 3.1.1; aedes and RabbitMQ over WebSocket at 3.1.1, the level their
// listeners are proven at.
std::vector<TProof> Proofs(std::initializer_list<TKind> Kinds) {
  std::vector<TProof> Result;
  for (const TKind Kind : Kinds) {
    const bool Only311 = Kind == TKind::AedesWebSocket || Kind == TKind::RabbitMQWebSocket;
    for (const char* Protocol : {"3.1", "3.1.1"}) {
      if (Only311 && std::string_view(Protocol) != "3.1.1") continue;
      for (const char* QoS : {"1", "2"}) Result.push_back({Kind, Protocol, QoS});
    }
  }
  return Result;
}

#ifdef TARVISK_RABBITMQ_CASES
const auto Kinds = {TKind::RabbitMQ, TKind::RabbitMQWebSocket};
#else
const auto Kinds = {TKind::Mosquitto, TKind::Aedes, TKind::MosquittoWebSocket,
                    TKind::AedesWebSocket};
#endif

INSTANTIATE_TEST_SUITE_P(Brokers, ExamplesDeliver, ::testing::ValuesIn(Proofs(Kinds)),
                         [](const auto& Info) {
                           return NameOf(Info.param.Kind) + LevelAndQoS(Info.param);
                         });

#ifndef TARVISK_RABBITMQ_CASES
// How far the lines are let go past the line a fault waits for: enough that some are still on
// their way when the fault comes, on a fast machine too.
constexpr int LinesAhead = 3000;

// A subscriber with a kept session, stopped while the lines flow and started again with the same
// identifier, gets every line published while it was away.
TEST(ExamplesKeepASession, ASubscriberStoppedMidStreamGetsEveryLineOnItsReturn) {
  TProofBroker Mosquitto;
  const std::vector<std::string> SubArgs = {
      "--protocol",     "3.1.1",          "--qos",         "1",  "--id",
      "tarvisk-keeper", "--keep-session", Mosquitto.URL(), Topic};
  const std::string FirstOutput = Mosquitto.Dir + "/first.out";
  const pid_t First = StartExample("tarvisk-sub", SubArgs, FirstOutput);
  ASSERT_TRUE(AwaitOutput(
      FirstOutput, [&](const std::string& Text) { return Holds(Text, "subscribed to"); }, 20s));

  const std::string PubOutput = Mosquitto.Dir + "/pub.out";
  TLineFeed Feed(LineCount);
  const pid_t Publisher =
      StartExample("tarvisk-pub", {"--protocol", "3.1.1", "--qos", "1", Mosquitto.URL(), Topic},
                   PubOutput, &Feed);
  // Stopped once some lines have come, while more are on their way; the rest are held back
  // until it is gone.
  EXPECT_TRUE(Feed.Release(1000 + LinesAhead));
  EXPECT_TRUE(AwaitOutput(
      FirstOutput, [&](const std::string& Text) { return Holds(Text, Topic + " 1000\n"); }, 60s));
  BP::Stop(First, 5s);
  EXPECT_TRUE(Feed.ReleaseAll()) << BP::ReadFile(PubOutput);
  int Status = 0;
  ASSERT_TRUE(BP::WaitChild(Publisher, 120s, &Status));
  EXPECT_EQ(BP::ExitCode(Status), 0) << BP::ReadFile(PubOutput);

  const std::string SecondOutput = Mosquitto.Dir + "/second.out";
  const pid_t Second = StartExample("tarvisk-sub", SubArgs, SecondOutput);
  const std::string Last = Topic + " " + std::to_string(LineCount) + "\n";
  const bool GotLast = AwaitOutput(
      SecondOutput, [&](const std::string& Text) { return Holds(Text, Last); }, 60s);
  BP::Stop(Second, 5s);
  std::map<int, int> Counts;
  CountLines(BP::ReadFile(FirstOutput), Counts);
  const size_t BeforeStop = Counts.size();
  CountLines(BP::ReadFile(SecondOutput), Counts);
  EXPECT_TRUE(GotLast);
  EXPECT_LT(BeforeStop, static_cast<size_t>(LineCount)) << "the stop came after the last line";
  int Missing = 0;
  for (int N = 1; N <= LineCount; ++N) Missing += Counts.count(N) == 0 ? 1 : 0;
  EXPECT_EQ(Missing, 0);
}

// What came of both programs carrying the numbered lines through faults.
struct TFaultedStream {
  bool Subscribed = false;
  int Faults = 0;    // faults that hit while the lines flowed
  bool Fed = false;  // tarvisk-pub took every line
  bool PubEnded = false;
  int PubExit = -1;
  bool GotLast = false;
  std::string SubText;
  std::string PubText;
};

// Both programs with an identifier, a kept session and reconnect, at Protocol and QoS on URL,
// carry the numbered lines; Fault runs once the subscriber has printed each line of FaultsAfter,
// and says whether it hit. The lines are let go only LinesAhead past that line, the rest after the
// fault: each fault comes in the middle of the stream however fast it flows.
TFaultedStream StreamThroughFaults(const TProofBroker& Mosquitto, const std::string& URL,
                                   const std::string& Protocol, const std::string& QoS,
                                   std::initializer_list<int> FaultsAfter,
                                   const std::function<bool()>& Fault) {
  TFaultedStream Result;
  const std::string SubOutput = Mosquitto.Dir + "/sub.out";
  const pid_t Sub = StartExample("tarvisk-sub",
                                 {"--protocol", Protocol, "--qos", QoS, "--id", "proof-sub",
                                  "--keep-session", "--reconnect", URL, Topic},
                                 SubOutput);
  if (!AwaitOutput(
          SubOutput, [&](const std::string& Text) { return Holds(Text, "subscribed to " + Topic); },
          20s)) {
    BP::Stop(Sub, 5s);
    Result.SubText = BP::ReadFile(SubOutput);
    return Result;
  }
  Result.Subscribed = true;

  const std::string PubOutput = Mosquitto.Dir + "/pub.out";
  TLineFeed Feed(LineCount);
  const pid_t Publisher = StartExample("tarvisk-pub",
                                       {"--protocol", Protocol, "--qos", QoS, "--id", "proof-pub",
                                        "--keep-session", "--reconnect", URL, Topic},
                                       PubOutput, &Feed);
  for (const int Seen : FaultsAfter) {
    const std::string Line = Topic + " " + std::to_string(Seen) + "\n";
    if (!Feed.Release(Seen + LinesAhead) ||
        !AwaitOutput(
            SubOutput, [&](const std::string& Text) { return Holds(Text, Line); }, 60s))
      break;
    Result.Faults += Fault() ? 1 : 0;
  }
  Result.Fed = Feed.ReleaseAll();
  int Status = 0;
  Result.PubEnded = BP::WaitChild(Publisher, 120s, &Status);
  if (Result.PubEnded) {
    Result.PubExit = BP::ExitCode(Status);
  } else {
    BP::Kill(Publisher, 5s);
  }
  const std::string Last = Topic + " " + std::to_string(LineCount) + "\n";
  Result.GotLast = AwaitOutput(
      SubOutput, [&](const std::string& Text) { return Holds(Text, Last); }, 60s);
  BP::Stop(Sub, 5s);
  Result.SubText = BP::ReadFile(SubOutput);
  Result.PubText = BP::ReadFile(PubOutput);
  return Result;
}

// Every line arrived at least once, and at QoS 2 exactly once; tarvisk-pub exited 0, every line
// acknowledged; both programs told of the loss and of the return.
void ExpectEveryLineThroughFaults(const TFaultedStream& Stream, int Faults,
                                  const std::string& QoS) {
  ASSERT_TRUE(Stream.Subscribed) << Stream.SubText;
  EXPECT_EQ(Stream.Faults, Faults);
  EXPECT_TRUE(Stream.Fed) << Stream.PubText;
  ASSERT_TRUE(Stream.PubEnded) << Stream.PubText;
  EXPECT_EQ(Stream.PubExit, 0) << Stream.PubText;
  EXPECT_TRUE(Stream.GotLast);
  for (const auto* Text : {&Stream.SubText, &Stream.PubText}) {
    EXPECT_TRUE(Holds(*Text, "connection lost: ")) << *Text;
    EXPECT_TRUE(Holds(*Text, "connection restored")) << *Text;
  }
  ExpectEveryLine(Stream.SubText, QoS);
}

// Both programs with a kept session and reconnect, through a link that is cut three times
// while the lines flow: at QoS 2 each line arrives exactly once, at QoS 1 at least once, and
// tarvisk-pub exits 0, every line acknowledged; at 3.1.1 and at 5, whose kept session never
// expires.
class ExamplesReconnect : public ::testing::TestWithParam<TProof> {};

TEST_P(ExamplesReconnect, EveryLineCrossesALinkCutThreeTimes) {
  const auto& [Kind, Protocol, QoS] = GetParam();
  TProofBroker Mosquitto(Kind);
  TLinkRelay Link("127.0.0.1", 0, "127.0.0.1", Mosquitto.Port(), {0ms, size_t{64} * 1024 * 1024});
  // The pauses before each reconnect grow (1, 2, 4 s). A publisher that keeps many lines in
  // flight gets ahead of the subscriber, which may print a line from what it holds while it waits
  // to reconnect: the cut waits for its connection (a reconnect takes at most 5 s here).
  const TFaultedStream Stream =
      StreamThroughFaults(Mosquitto, Mosquitto.URLAt(Link.Port()), Protocol, QoS,
                          {2000, 6000, 10000}, [&] { return ResetLink(Link); });
  ExpectEveryLineThroughFaults(Stream, 3, QoS);
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesReconnect,
                         ::testing::Values(TProof{TKind::Mosquitto, "3.1.1", "1"},
                                           TProof{TKind::Mosquitto, "3.1.1", "2"},
                                           TProof{TKind::Mosquitto, "5", "1"},
                                           TProof{TKind::Mosquitto, "5", "2"},
                                           TProof{TKind::MosquittoWebSocket, "3.1.1", "2"},
                                           TProof{TKind::MosquittoWebSocket, "5", "1"}),
                         [](const auto& Info) {
                           const bool WebSocket = Info.param.Kind == TKind::MosquittoWebSocket;
                           return (WebSocket ? "WebSocket" : "") + LevelAndQoS(Info.param);
                         });

// tarvisk-sub with --store, killed with SIGKILL at five random moments of the stream and started
// again each time, writes every line. A line is written again only when the kill fell between its
// write and the broker's taking its acknowledgement: the broker then still had it in flight, and
// sends it again on the next connection. The broker takes acknowledgements in the order they were
// written, so what a run wrote again is the end of what it wrote, without a gap, and nothing else.
// How long that end is, is the broker's: the acknowledgements on their way when the kill came.
// mosquitto 2.0 was seen with hundreds of publications in flight at once, beyond its
// max_inflight_messages at 3.1.1, and after a kept session's reconnect beyond the Receive Maximum
// of a level-5 CONNECT, the receive window: the counts are reported, not bounded by a constant.
// Beside it mosquitto_sub with a kept session, killed the same way, and what it lost: reported,
// the anchor of what users have without a program's acknowledgements.
class ExamplesSurviveKills : public ::testing::TestWithParam<TProof> {};

TEST_P(ExamplesSurviveKills, TheSubscriberWritesEveryLineAndRepeatsOnlyWhatAKillCaughtInFlight) {
  const std::string Protocol = GetParam().Protocol;
  const std::string QoS = GetParam().QoS;
  TProofBroker Mosquitto;
  TRestartedProgram Tarvisk(
      Mosquitto.Dir, "tarvisk-sub",
      {ExamplePath("tarvisk-sub"), "--protocol", Protocol, "--qos", QoS, "--id", "proof-kept",
       "--keep-session", "--store", Mosquitto.Dir + "/sub-store", Mosquitto.URL(), Topic},
      Topic + " ");
  const std::string MosquittoSub = BP::FindProgram("mosquitto_sub");
  ASSERT_FALSE(MosquittoSub.empty()) << "mosquitto_sub (Debian package mosquitto-clients)";
  TRestartedProgram Anchor(Mosquitto.Dir, "mosquitto_sub",
                           {MosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(Mosquitto.Port()),
                            "-t", Topic, "-q", QoS, "-c", "-i", "proof-anchor", "-v"},
                           Topic + " ");
  Tarvisk.Start();
  Anchor.Start();
  // Both subscribed: a line 0 reached each.
  for (int Tries = 0; Tries < 100; ++Tries) {
    ASSERT_EQ(
        BP::MosquittoPubTo("127.0.0.1", Mosquitto.Port(), {"-t", Topic, "-q", "1", "-m", "0"}), 0);
    if (Tarvisk.AwaitLine(0, 200ms) && Anchor.AwaitLine(0, 200ms)) break;
  }
  ASSERT_TRUE(Tarvisk.AwaitLine(0, 0ms) && Anchor.AwaitLine(0, 0ms)) << "not subscribed";

  std::random_device Seed;
  const unsigned Drawn = Seed();
  std::mt19937 Random(Drawn);
  std::uniform_int_distribution<int> Moment(500, LineCount - LinesAhead);
  std::vector<int> KillsAfter(5);
  for (int& After : KillsAfter) After = Moment(Random);
  std::sort(KillsAfter.begin(), KillsAfter.end());
  SCOPED_TRACE("seed " + std::to_string(Drawn));

  const std::string PubOutput = Mosquitto.Dir + "/pub.out";
  TLineFeed Feed(LineCount);
  const pid_t Publisher =
      StartExample("tarvisk-pub", {"--protocol", Protocol, "--qos", QoS, Mosquitto.URL(), Topic},
                   PubOutput, &Feed);
  int Kills = 0;
  for (const int After : KillsAfter) {
    ASSERT_TRUE(Feed.Release(After + LinesAhead)) << BP::ReadFile(PubOutput);
    for (auto* Subscriber : {&Tarvisk, &Anchor}) {
      ASSERT_TRUE(Subscriber->AwaitLine(After, 60s)) << "line " << After;
      Subscriber->Kill();
      Subscriber->Start();
    }
    ++Kills;
  }
  EXPECT_TRUE(Feed.ReleaseAll()) << BP::ReadFile(PubOutput);
  int Status = 0;
  ASSERT_TRUE(BP::WaitChild(Publisher, 120s, &Status));
  EXPECT_EQ(BP::ExitCode(Status), 0) << BP::ReadFile(PubOutput);
  EXPECT_TRUE(Tarvisk.AwaitLine(LineCount, 60s));
  // mosquitto_sub writes each line as it takes it: its last one comes unless it lost it.
  Anchor.AwaitLine(LineCount, 10s);
  Tarvisk.Stop();
  Anchor.Stop();

  const TKillTally Ours = Tally(Tarvisk.Runs(), LineCount);
  const TKillTally Theirs = Tally(Anchor.Runs(), LineCount);
  std::cout << "MQTT " << Protocol << " at QoS " << QoS << ", kills after lines";
  for (const int After : KillsAfter) std::cout << " " << After;
  std::cout << ": tarvisk-sub --store lost " << Ours.Missing << ", wrote " << Ours.Repeated
            << " again (at most " << Ours.WorstRun << " for one kill); mosquitto_sub -c lost "
            << Theirs.Missing << ", wrote " << Theirs.Repeated << " again\n";
  RecordProperty("TarviskSubRepeated", Ours.Repeated);
  RecordProperty("MosquittoSubLost", Theirs.Missing);
  EXPECT_EQ(Kills, 5);
  EXPECT_EQ(Ours.Missing, 0);
  EXPECT_EQ(Ours.TwiceInARun, 0);
  EXPECT_EQ(Ours.Gaps, 0) << "a line written again before one its broker had acknowledged";
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesSurviveKills,
                         ::testing::Values(TProof{TKind::Mosquitto, "3.1.1", "1"},
                                           TProof{TKind::Mosquitto, "3.1.1", "2"},
                                           TProof{TKind::Mosquitto, "5", "1"},
                                           TProof{TKind::Mosquitto, "5", "2"}),
                         [](const auto& Info) { return LevelAndQoS(Info.param); });

// The same while mosquitto is stopped with SIGTERM and started again twice mid-stream: at QoS 1
// every line arrives at least once. Not exactly once at QoS 2: mosquitto (2.0) restores some QoS 2
// messages it had already released to the subscriber (PUBREL sent) as messages still to be sent,
// and sends them again as new publications that the subscriber, done with them, takes as new.
TEST(ExamplesReconnectThroughRestarts, EveryLineAtQoS1CrossesTwoBrokerRestarts) {
  TProofBroker Mosquitto;
  const TFaultedStream Stream =
      StreamThroughFaults(Mosquitto, Mosquitto.URL(), "3.1.1", "1", {3000, 9000}, [&] {
        Mosquitto.Restart();
        return true;
      });
  ExpectEveryLineThroughFaults(Stream, 2, "1");
}

#endif

// --- what the examples say of what they carried ---------------------------------------------

#ifdef TARVISK_RABBITMQ_CASES
// RabbitMQ takes a QoS 2 publication at QoS 1 only: tarvisk-pub counts every one of them, the
// last completions included, which may still be queued when nothing is unacknowledged any more.
// The lines come through a pipe, whose end keeps waking a program that polls it.
class ExamplesCountDowngrades : public ::testing::TestWithParam<int> {};

TEST_P(ExamplesCountDowngrades, EveryPublicationTheBrokerTookAtQoS1Only) {
  const int Count = GetParam();
  TProofBroker Broker(TKind::RabbitMQ);
  const std::string PubOutput = Broker.Dir + "/pub.out";
  EXPECT_EQ(Publish(Broker, {"--protocol", "3.1.1", "--qos", "2"}, PubOutput, Count), 0)
      << BP::ReadFile(PubOutput);
  EXPECT_EQ(BP::ReadFile(PubOutput), "tarvisk-pub: the broker took " + std::to_string(Count) +
                                         " publications at QoS 1 only\n");
}

INSTANTIATE_TEST_SUITE_P(RabbitMQ, ExamplesCountDowngrades, ::testing::Values(1, 100, 2000),
                         [](const auto& Info) { return std::to_string(Info.param) + "Lines"; });

#else
// tarvisk-sub prints a payload byte for byte, as mosquitto_sub -v does: a NUL byte ends nothing.
struct TPayload {
  const char* Name;
  std::string Bytes;
};
void PrintTo(const TPayload& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class ExamplesPrintPayloads : public ::testing::TestWithParam<TPayload> {};

TEST_P(ExamplesPrintPayloads, EveryByteAsItArrived) {
  const std::string& Payload = GetParam().Bytes;
  TProofBroker Mosquitto;
  const std::string Printed = "bytes/printed";
  const std::string SubOutput = Mosquitto.Dir + "/sub.out";
  const pid_t Sub = StartExample("tarvisk-sub", {Mosquitto.URL(), Printed}, SubOutput);
  ASSERT_TRUE(AwaitOutput(
      SubOutput, [&](const std::string& Text) { return Holds(Text, "subscribed to"); }, 20s))
      << BP::ReadFile(SubOutput);

  // Published by mosquitto_pub from a file, as it stands; then a last line to wait for.
  const std::string PayloadPath = Mosquitto.Dir + "/payload";
  std::ofstream(PayloadPath, std::ios::binary) << Payload;
  EXPECT_EQ(BP::MosquittoPubTo("127.0.0.1", Mosquitto.Port(), {"-t", Printed, "-f", PayloadPath}),
            0);
  EXPECT_EQ(BP::MosquittoPubTo("127.0.0.1", Mosquitto.Port(), {"-t", Printed, "-m", "last"}), 0);
  const std::string Last = Printed + " last\n";
  EXPECT_TRUE(AwaitOutput(
      SubOutput, [&](const std::string& Text) { return Holds(Text, Last); }, 20s));
  BP::Stop(Sub, 5s);

  EXPECT_EQ(BP::ReadFile(SubOutput),
            "tarvisk-sub: subscribed to " + Printed + "\n" + Printed + " " + Payload + "\n" + Last);
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesPrintPayloads,
                         ::testing::Values(TPayload{"NulInside", std::string("ab\0cd", 5)},
                                           TPayload{"NulsOnly", std::string("\0\0", 2)},
                                           TPayload{"HighBytesAndTrailingNul",
                                                    std::string("\xff\xfe\x80\0", 4)},
                                           TPayload{"Empty", ""}),
                         [](const auto& Info) { return std::string(Info.param.Name); });
#endif

}  // namespace
