// MQTT 5 as a user of the example programs meets it, through a real mosquitto with MQTT.js (an
// MQTT 5 client of its own, tests/support/mqttjs-peer.js) at the other end: tarvisk-sub prints
// the properties MQTT.js sent, MQTT.js receives the properties of tarvisk-pub's flags byte for
// byte, a publication the broker refuses is named with its reason, a session is kept for
// --session-expiry, and the flags of MQTT 5 are refused at a lower level.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrokerProcess.h"
#include "ExampleRun.h"
#include "Mosquitto.h"
#include "ScriptedBroker.h"

namespace {

namespace BP = BrokerProcess;
using namespace std::chrono_literals;
using namespace ExampleRun;

// A mosquitto whose ACL lets anyone publish and subscribe under open/ and nowhere else, and a
// folder for the programs' output.
class TLevel5Broker {
 public:
  TLevel5Broker() = default;
  ~TLevel5Broker() { std::filesystem::remove_all(Dir); }
  TLevel5Broker(const TLevel5Broker&) = delete;
  TLevel5Broker& operator=(const TLevel5Broker&) = delete;
  std::string URL() const { return "mqtt://127.0.0.1:" + std::to_string(Mosquitto.Port()); }
  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }

  const std::string Dir = BP::MakeTempDir("tarvisk-level5");

 private:
  static std::string WriteACL(const std::string& Folder) {
    std::string Path = Folder + "/acl";
    std::ofstream(Path) << "topic readwrite open/#\n";
    return Path;
  }
  TMosquitto Mosquitto{"127.0.0.1", 0, "acl_file " + WriteACL(Dir) + "\n"};
};

// MQTT.js by mqttjs-peer.js with Args, its output in OutputPath.
pid_t StartPeer(const std::vector<std::string>& Args, const std::string& OutputPath) {
  const std::string Script = TARVISK_MQTTJS_SCRIPT;
  const auto Module =
      std::filesystem::path(Script).parent_path() / "node_modules" / "mqtt" / "package.json";
  if (!std::filesystem::exists(Module))
    throw std::runtime_error("MQTT.js is not installed in " +
                             Module.parent_path().parent_path().string() +
                             ": run scripts/setup.sh (it runs npm ci in tests/support)");
  BP::TChild Child;
  Child.Argv = {BP::FindProgram("node", "/usr/bin/node"), Script};
  Child.Argv.insert(Child.Argv.end(), Args.begin(), Args.end());
  Child.OutputPath = OutputPath;
  return BP::Spawn(Child);
}

// Waits for a program started by the test: its exit code, or -1 after 30 s (it is killed).
int ExitOf(pid_t Pid) {
  int Status = 0;
  if (BP::WaitChild(Pid, 30s, &Status)) return BP::ExitCode(Status);
  BP::Kill(Pid, 5s);
  return -1;
}

// MQTT.js publishes Payload on Topic at QoS 1 with Properties (mqttjs-peer.js's JSON); its exit
// code, 0 once the broker acknowledged it.
int PeerPublishes(const TLevel5Broker& Broker, const std::string& Topic, const std::string& Payload,
                  const std::string& Properties) {
  const std::string Output = Broker.Path("peer-publish.out");
  const int Exit = ExitOf(StartPeer({"publish", Broker.URL(), Topic, Payload, Properties}, Output));
  EXPECT_EQ(Exit, 0) << BP::ReadFile(Output);
  return Exit;
}

// A program started with its output in Path, once it has said Ready.
bool AwaitSaid(const std::string& Path, const std::string& Ready) {
  const bool Said = AwaitOutput(
      Path, [&](const std::string& Text) { return Holds(Text, Ready); }, 20s);
  EXPECT_TRUE(Said) << BP::ReadFile(Path);
  return Said;
}

// mosquitto forwards the Message Expiry Interval as the time left, which may have dropped by a
// second on the way: the expected text with each of the two.
bool EqualsWithExpiry(const std::string& Text, const std::function<std::string(int)>& Expected) {
  return Text == Expected(3600) || Text == Expected(3599);
}

// Every property a publication carries, from MQTT.js to tarvisk-sub --properties, which prints
// them on one line after the publication (a quote and a backslash escaped, UTF-8 as it stands);
// a publication without properties is printed as below level 5, with no second line.
TEST(ExamplesLevel5Properties, TarviskSubPrintsEveryPropertyMQTTjsSent) {
  TLevel5Broker Broker;
  const std::string Output = Broker.Path("sub.out");
  const pid_t Sub = StartExample(
      "tarvisk-sub", {"--protocol", "5", "--properties", Broker.URL(), "open/#"}, Output);
  ASSERT_TRUE(AwaitSaid(Output, "subscribed to open/#"));

  PeerPublishes(Broker, "open/js", "hello",
                R"({"payloadFormatIndicator":true,"messageExpiryInterval":3600,)"
                R"("contentType":"text/plain; charset=utf-8","responseTopic":"open/answer",)"
                R"("correlationData":"00ff10c0",)"
                R"("userProperties":[["k","v1"],["k","v2"],["say \"hi\"","back\\slash é"]]})");
  PeerPublishes(Broker, "open/js", "last", "{}");
  EXPECT_TRUE(AwaitSaid(Output, "open/js last\n"));
  BP::Stop(Sub, 5s);

  const std::string Text = BP::ReadFile(Output);
  EXPECT_TRUE(EqualsWithExpiry(Text, [](int Expiry) {
    return "tarvisk-sub: subscribed to open/#\n"
           "open/js hello\n"
           "  properties: Payload Format Indicator=1 Message Expiry Interval=" +
           std::to_string(Expiry) +
           R"( Content Type="text/plain; charset=utf-8" Response Topic="open/answer")"
           R"( Correlation Data=00ff10c0 User Property "k"="v1" User Property "k"="v2")"
           R"( User Property "say \"hi\""="back\\slash é")"
           "\nopen/js last\n";
  })) << Text;
}

// tarvisk-pub's property flags, as MQTT.js receives them at each QoS.
class ExamplesLevel5PropertyFlags : public ::testing::TestWithParam<const char*> {};

TEST_P(ExamplesLevel5PropertyFlags, MQTTjsReceivesEveryPropertyByteForByte) {
  TLevel5Broker Broker;
  const std::string PeerOutput = Broker.Path("peer.out");
  const pid_t Peer = StartPeer({"subscribe", Broker.URL(), "open/flags", "1"}, PeerOutput);
  ASSERT_TRUE(AwaitSaid(PeerOutput, "subscribed\n"));

  const std::string PubOutput = Broker.Path("pub.out");
  EXPECT_EQ(RunPublisher({"--protocol",
                          "5",
                          "--qos",
                          GetParam(),
                          "--payload-format",
                          "1",
                          "--message-expiry",
                          "3600",
                          "--content-type",
                          "text/plain; charset=utf-8",
                          "--response-topic",
                          "open/answer",
                          "--correlation-data",
                          "00C0ffee",
                          "--user-property",
                          "k=v1",
                          "--user-property",
                          "k=v2",
                          "--user-property",
                          "name with space=x=y",
                          Broker.URL(),
                          "open/flags"},
                         PubOutput, 1),
            0);
  EXPECT_EQ(BP::ReadFile(PubOutput), "");
  EXPECT_EQ(ExitOf(Peer), 0);

  const std::string Text = BP::ReadFile(PeerOutput);
  EXPECT_TRUE(EqualsWithExpiry(Text, [](int Expiry) {
    return "subscribed\n"
           R"({"topic":"open/flags","payload":"1","properties":{"payloadFormatIndicator":true,)"
           R"("messageExpiryInterval":)" +
           std::to_string(Expiry) +
           R"(,"contentType":"text/plain; charset=utf-8","responseTopic":"open/answer",)"
           R"("correlationData":"00c0ffee",)"
           R"("userProperties":[["k","v1"],["k","v2"],["name with space","x=y"]]}})"
           "\n";
  })) << Text;
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesLevel5PropertyFlags, ::testing::Values("0", "1", "2"),
                         [](const auto& Info) { return std::string("AtQoS") + Info.param; });

// The ACL refuses every publication outside open/: at level 5 mosquitto says so in PUBACK (QoS 1)
// or PUBREC (QoS 2) with 0x87, and tarvisk-pub names each line with the reason, goes on with the
// rest and exits 1.
class ExamplesLevel5Refusals : public ::testing::TestWithParam<const char*> {};

TEST_P(ExamplesLevel5Refusals, TarviskPubNamesEachRefusedLineAndFails) {
  TLevel5Broker Broker;
  const std::string Output = Broker.Path("pub.out");
  EXPECT_EQ(RunPublisher({"--protocol", "5", "--qos", GetParam(), Broker.URL(), "closed/lines"},
                         Output, 3),
            1);
  EXPECT_EQ(BP::ReadFile(Output),
            "tarvisk-pub: the broker refused line 1: Not authorized (0x87)\n"
            "tarvisk-pub: the broker refused line 2: Not authorized (0x87)\n"
            "tarvisk-pub: the broker refused line 3: Not authorized (0x87)\n"
            "tarvisk-pub: the broker refused 3 of 3 publications\n");
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, ExamplesLevel5Refusals, ::testing::Values("1", "2"),
                         [](const auto& Info) { return std::string("AtQoS") + Info.param; });

// A SUBACK that refuses: tarvisk-sub names the broker's reason code in the protocol's words, and
// its Reason String when it sent one; below level 5 the SUBACK says no more than "refused". Played
// by a scripted broker, as mosquitto grants every subscription its ACL denies.
struct TSubAckRefusal {
  const char* Name;
  const char* Protocol;
  std::string ConnAck;
  // The SUBACK after its packet identifier.
  std::string SubAckRest;
  std::string Said;
};
void PrintTo(const TSubAckRefusal& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class ExamplesLevel5SubAckRefusals : public ::testing::TestWithParam<TSubAckRefusal> {};

TEST_P(ExamplesLevel5SubAckRefusals, TarviskSubNamesTheReasonAndEnds) {
  const auto& [Name, Protocol, ConnAck, SubAckRest, Said] = GetParam();
  TScriptedBroker Broker;
  const std::string Dir = BP::MakeTempDir("tarvisk-level5");
  const std::string Output = Dir + "/sub.out";
  const pid_t Sub = StartExample(
      "tarvisk-sub",
      {"--protocol", Protocol, "mqtt://127.0.0.1:" + std::to_string(Broker.Port()), "closed/f"},
      Output);
  ASSERT_TRUE(Broker.Accept());
  EXPECT_EQ(Broker.ReadPacket().at(0), 0x10);
  ASSERT_TRUE(Broker.Send(Hex(ConnAck)));
  const auto Subscribe = Broker.ReadPacket();
  ASSERT_GE(Subscribe.size(), 4U) << DescribePacket(Subscribe);
  EXPECT_EQ(Subscribe[0], 0x82) << DescribePacket(Subscribe);
  TScriptedBroker::Bytes SubAck = Hex(SubAckRest);
  SubAck.insert(SubAck.begin(),
                {0x90, static_cast<uint8_t>(SubAck.size() + 2), Subscribe[2], Subscribe[3]});
  ASSERT_TRUE(Broker.Send(SubAck));
  EXPECT_EQ(ExitOf(Sub), 1);
  EXPECT_EQ(BP::ReadFile(Output),
            "tarvisk-sub: the broker refused the subscription to closed/f" + Said + "\n");
  std::filesystem::remove_all(Dir);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, ExamplesLevel5SubAckRefusals,
    ::testing::Values(TSubAckRefusal{"NotAuthorized", "5", "20 03 00 00 00", "00 87",
                                     ": Not authorized (0x87)"},
                      TSubAckRefusal{"WithReasonString", "5", "20 03 00 00 00",
                                     "05 1F 00 02 6E 6F 97", ": Quota exceeded (0x97): \"no\""},
                      TSubAckRefusal{"MQTT311", "3.1.1", "20 02 00 00", "80", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A subscriber stopped and started again with the same identifier: the publication sent while it
// was away reaches it only when its first connection asked the broker to keep the session
// (--session-expiry), not when that session ended with the connection.
struct TExpiry {
  const char* Name;
  std::vector<std::string> FirstFlags;
  bool Kept;
};
void PrintTo(const TExpiry& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class ExamplesLevel5SessionExpiry : public ::testing::TestWithParam<TExpiry> {};

TEST_P(ExamplesLevel5SessionExpiry, ThePublicationSentWhileAwayArrivesOnlyFromAKeptSession) {
  const auto& [Name, FirstFlags, Kept] = GetParam();
  TLevel5Broker Broker;
  const auto Subscriber = [&](std::vector<std::string> Args, const std::string& Output) {
    Args.insert(Args.end(),
                {"--protocol", "5", "--qos", "1", "--id", "kept-sub", Broker.URL(), "open/kept"});
    return StartExample("tarvisk-sub", Args, Output);
  };
  const std::string First = Broker.Path("first.out");
  const pid_t FirstSub = Subscriber(FirstFlags, First);
  const bool FirstSubscribed = AwaitSaid(First, "subscribed to open/kept");
  BP::Stop(FirstSub, 5s);
  ASSERT_TRUE(FirstSubscribed);

  PeerPublishes(Broker, "open/kept", "while-away", "{}");
  const std::string Second = Broker.Path("second.out");
  const pid_t SecondSub = Subscriber({"--keep-session"}, Second);
  // A kept session's queue comes before anything published after the return.
  if (AwaitSaid(Second, "subscribed to open/kept"))
    PeerPublishes(Broker, "open/kept", "back", "{}");
  EXPECT_TRUE(AwaitSaid(Second, "open/kept back\n"));
  BP::Stop(SecondSub, 5s);
  EXPECT_EQ(Holds(BP::ReadFile(Second), "open/kept while-away\n"), Kept) << BP::ReadFile(Second);
}

INSTANTIATE_TEST_SUITE_P(
    Mosquitto, ExamplesLevel5SessionExpiry,
    ::testing::Values(TExpiry{"KeptFor300s", {"--session-expiry", "300"}, true},
                      TExpiry{"EndedWithTheConnection", {}, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The flags of MQTT 5 at a lower level, and values that do not read: refused at the start, with
// exit code 2 and one line that says why.
struct TRefusedFlags {
  const char* Name;
  const char* Program;
  std::vector<std::string> Args;
  std::string Message;
};
void PrintTo(const TRefusedFlags& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class ExamplesLevel5RefusedFlags : public ::testing::TestWithParam<TRefusedFlags> {};

TEST_P(ExamplesLevel5RefusedFlags, AtTheStartWithTheReason) {
  const auto& [Name, Program, Args, Message] = GetParam();
  TLevel5Broker Broker;
  std::vector<std::string> Line = Args;
  Line.insert(Line.end(), {Broker.URL(), "open/refused"});
  const std::string Output = Broker.Path("out");
  EXPECT_EQ(ExitOf(StartExample(Program, Line, Output)), 2);
  EXPECT_EQ(BP::ReadFile(Output), std::string(Program) + ": " + Message + "\n");
}

const std::string NeedsLevel5 = " needs MQTT 5 (--protocol 5 or protocol=5)";
INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ExamplesLevel5RefusedFlags,
    ::testing::Values(TRefusedFlags{"PropertiesAt311",
                                    "tarvisk-sub",
                                    {"--protocol", "3.1.1", "--properties"},
                                    "--properties" + NeedsLevel5},
                      TRefusedFlags{"SessionExpiryAt311",
                                    "tarvisk-sub",
                                    {"--protocol", "3.1.1", "--id", "s", "--session-expiry", "60"},
                                    "--session-expiry" + NeedsLevel5},
                      TRefusedFlags{"ContentTypeAt311",
                                    "tarvisk-pub",
                                    {"--protocol", "3.1.1", "--content-type", "a"},
                                    "--content-type" + NeedsLevel5},
                      TRefusedFlags{"UserPropertyAt31",
                                    "tarvisk-pub",
                                    {"--user-property", "k=v"},
                                    "--user-property" + NeedsLevel5},
                      TRefusedFlags{"SessionExpiryWithoutId",
                                    "tarvisk-pub",
                                    {"--protocol", "5", "--session-expiry", "60"},
                                    "--session-expiry needs --id or the URL's id"},
                      TRefusedFlags{
                          "OddCorrelationData",
                          "tarvisk-pub",
                          {"--protocol", "5", "--correlation-data", "abc"},
                          "--correlation-data takes bytes in hexadecimal, two digits each"},
                      TRefusedFlags{"UserPropertyWithoutEquals",
                                    "tarvisk-pub",
                                    {"--protocol", "5", "--user-property", "k"},
                                    "--user-property takes NAME=VALUE"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
