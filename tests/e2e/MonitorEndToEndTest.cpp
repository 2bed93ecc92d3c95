// The real monitor, as a user meets it: its window on an X display, a real broker, clicks on its
// buttons, publications from another client, and the event file it leaves behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "BrokerProcess.h"
#include "MonitorX11.h"
#include "Mosquitto.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string Caption = "Tarvisk v 2021-10-03";

template <class TCondition>
bool WaitFor(TCondition Done, std::chrono::milliseconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program started by the test in a directory of its choosing, its output in a file; stopped by
// its PID when the test is done with it (or ended with the test process itself).
class TProgram {
 public:
  TProgram(const std::vector<std::string>& Args, const std::vector<std::string>& Environment,
           const fs::path& Dir, const fs::path& Output, int PassedFd = -1) {
    BrokerProcess::TChild Child;
    Child.Argv = Args;
    Child.Environment = Environment;
    Child.WorkDir = Dir.string();
    Child.OutputPath = Output.string();
    Child.PassedFd = PassedFd;
    FPid = BrokerProcess::Spawn(Child);
  }
  ~TProgram() {
    if (!FExitCode) BrokerProcess::Stop(FPid, 5s);
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // The exit code once the program has ended within Limit (128 + signal when killed).
  std::optional<int> WaitExit(std::chrono::milliseconds Limit) {
    int Status = 0;
    if (!FExitCode && BrokerProcess::WaitChild(FPid, Limit, &Status))
      FExitCode = BrokerProcess::ExitCode(Status);
    return FExitCode;
  }

 private:
  pid_t FPid = -1;
  std::optional<int> FExitCode;
};

using BrokerProcess::ReadFile;

class MonitorEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/xdotool")) << "install the Debian package xdotool";
    std::string Template = (fs::temp_directory_path() / "tarvisk-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template;
    fs::create_directories(OutputDir);
    StartXvfb();
  }

  void TearDown() override {
    Monitor.reset();
    if (HasFailure()) std::cerr << "The monitor's output:\n" << ReadFile(Dir / "tarvisk.out");
    Xvfb.reset();
    std::error_code Ignored;
    fs::remove_all(Dir, Ignored);
  }

  // Xvfb picks a free display number itself and tells it through a pipe. It must not reset when
  // its last client leaves: every xdotool call is a client that comes and goes, and a monitor
  // that connects during such a reset is turned away.
  void StartXvfb() {
    int Pipe[2];
    ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
    Xvfb = std::make_unique<TProgram>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, Dir, Dir / "xvfb.log", Pipe[1]);
    close(Pipe[1]);
    std::string Number;
    pollfd Wait{Pipe[0], POLLIN, 0};
    char C = 0;
    while (poll(&Wait, 1, 10000) == 1 && read(Pipe[0], &C, 1) == 1 && C != '\n') Number += C;
    close(Pipe[0]);
    ASSERT_FALSE(Number.empty()) << "Xvfb gave no display: " << ReadFile(Dir / "xvfb.log");
    Display = ":" + Number;
  }

  // Runs a tool on the test's display and returns what it printed; nothing when it failed.
  std::optional<std::string> Tool(const std::vector<std::string>& Args) {
    const fs::path Output = Dir / "tool.out";
    fs::remove(Output);  // the program's output is appended
    TProgram Child(Args, {"DISPLAY=" + Display}, Dir, Output);
    if (Child.WaitExit(10s) != 0) return std::nullopt;
    return ReadFile(Output);
  }

  void Click(int X, int Y) {
    EXPECT_TRUE(Tool({"/usr/bin/xdotool", "mousemove", "--window", WindowId, std::to_string(X),
                      std::to_string(Y), "click", "1"}));
  }

  fs::path EventFile() const {
    for (const auto& Entry : fs::directory_iterator(Dir)) {
      if (Entry.path().extension() == ".event") return Entry.path();
    }
    return {};
  }

  // The event file's messages, each line checked for its stamp. Left out are the test message
  // (whether its 30 s come round during the run depends on the machine's speed) and the steps
  // spent waiting for CONNACK: on loopback it may even be taken in the very step that started
  // the client, so there are none or a few. The controller's own tests count them.
  std::vector<std::string> Messages() const {
    static const std::regex Line(R"(\d\d-\d\d-\d\d_\d\d:\d\d:\d\d~[ \d]{2}\d  (.*))");
    std::vector<std::string> Found;
    std::istringstream Content(ReadFile(EventFile()));
    for (std::string Text; std::getline(Content, Text);) {
      std::smatch Match;
      EXPECT_TRUE(std::regex_match(Text, Match, Line)) << Text;
      const std::string Message = Match.size() > 1 ? Match[1].str() : Text;
      if (Message.find("DummyTopic") != std::string::npos) continue;
      if (Message == "Enter State WAIT_CONNECT") continue;
      Found.push_back(Message);
    }
    return Found;
  }

  size_t Count(const std::string& Message) const {
    const auto All = Messages();
    return static_cast<size_t>(std::count(All.begin(), All.end(), Message));
  }

  bool WaitForLogged(const std::string& Message, size_t Times = 1) {
    return WaitFor([&] { return !EventFile().empty() && Count(Message) >= Times; }, 15s);
  }

  // The first visible window whose title matches the pattern, within Limit; empty when none.
  std::string FindWindow(const std::string& Title, std::chrono::milliseconds Limit = 20s) {
    std::string Id;
    WaitFor(
        [&] {
          const auto Found = Tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", Title});
          std::istringstream(Found.value_or("")) >> Id;
          return !Id.empty();
        },
        Limit);
    return Id;
  }

  // Starts the monitor in the test's directory and waits for its window.
  void StartMonitor() {
    Monitor = std::make_unique<TProgram>(
        std::vector<std::string>{TARVISK_PROGRAM},
        std::vector<std::string>{"DISPLAY=" + Display, "QT_QPA_PLATFORM=xcb"}, Dir,
        Dir / "tarvisk.out");
    WindowId = FindWindow("^" + Caption + "$");
    ASSERT_FALSE(WindowId.empty()) << ReadFile(Dir / "tarvisk.out") << "\nXvfb on " << Display
                                   << " (exit " << Xvfb->WaitExit(0ms).value_or(-1) << "):\n"
                                   << ReadFile(Dir / "xvfb.log");
  }

  // An error report of the monitor on the screen.
  std::string FindReport() { return FindWindow("^Tarvisk$", 10s); }

  const fs::path OutputDir = TARVISK_TEST_OUTPUT_DIR;
  fs::path Dir;
  std::string Display;
  std::string WindowId;
  std::unique_ptr<TProgram> Xvfb;
  std::unique_ptr<TProgram> Monitor;
};

TEST_F(MonitorEndToEndTest, UserConnectsWatchesTrafficDisconnectsAndCloses) {
  const std::string BrokerAddress = BrokerProcess::FirstLoopbackWithFreePort(1883, 200);
  TMosquitto Broker(BrokerAddress, 1883);
  std::ofstream(Dir / "MQTTBrokerIP.txt") << BrokerAddress << "\n";
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  const std::string Geometry =
      Tool({"/usr/bin/xdotool", "getwindowgeometry", WindowId}).value_or("");
  EXPECT_NE(Geometry.find("Position: 285,56"), std::string::npos) << Geometry;
  EXPECT_NE(Geometry.find("Geometry: 802x524"), std::string::npos) << Geometry;
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));

  Click(8 + 40, 482 + 15);  // Connect
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0")) << ReadFile(EventFile());
  EXPECT_EQ(MosquittoPub(Broker, {"-t", "e2e/greeting", "-m", "hello monitor"}), 0);
  EXPECT_EQ(MosquittoPub(Broker, {"-t", "e2e/two lines", "-m", "first\nsecond"}), 0);
  ASSERT_TRUE(WaitForLogged("Topic= e2e/two lines Payload= first\\x0Asecond"))
      << ReadFile(EventFile());
  const fs::path Screenshot = OutputDir / "monitor-window.png";
  EXPECT_TRUE(Tool({"/usr/bin/import", "-window", WindowId, Screenshot.string()}));
  EXPECT_TRUE(fs::exists(Screenshot) && fs::file_size(Screenshot) > 0);

  Click(96 + 39, 482 + 15);  // Disconnect
  ASSERT_TRUE(WaitForLogged("Enter State csFAILING")) << ReadFile(EventFile());

  // Connected again, and closed with the receive thread running.
  Click(8 + 40, 482 + 15);
  ASSERT_TRUE(WaitForLogged("Received SUBACK:      1 0", 2)) << ReadFile(EventFile());
  fs::copy_file(EventFile(), OutputDir / "monitor-e2e.event", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(RequestWindowClose(Display, std::stoul(WindowId)));
  EXPECT_EQ(Monitor->WaitExit(10s), std::optional<int>(0)) << ReadFile(Dir / "tarvisk.out");

  const std::vector<std::string> Session{"ButtConnect Pressed", "Enter State CONNECT",
                                         "Received CONNACK", "Enter RUNNING state",
                                         "Received SUBACK:      1 0"};
  std::vector<std::string> Expected{"Main: Read Settings File: MQTTBrokerIP.txt",
                                    "Main: MQTT BrokerIP= " + BrokerAddress, "FrmMain.Create"};
  Expected.insert(Expected.end(), Session.begin(), Session.end());
  Expected.insert(Expected.end(),
                  {"Topic= e2e/greeting Payload= hello monitor",
                   "Topic= e2e/two lines Payload= first\\x0Asecond", "ButtDisconnect Pressed",
                   "Terminating Session", "Enter State csFAILING"});
  Expected.insert(Expected.end(), Session.begin(), Session.end());
  EXPECT_EQ(Messages(), Expected);
  EXPECT_EQ(ReadFile(Dir / "MQTTBrokerIP.txt"), BrokerAddress + "\n") << "written back at close";
}

// An error report once kept the program running, unseen, after its window had closed: the
// timer, the session and the event file carried on until someone dismissed the report.
TEST_F(MonitorEndToEndTest, ClosingTheWindowEndsTheMonitorWhileAReportIsOpen) {
  fs::create_directory(Dir / "MQTTBrokerIP.txt");
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));
  Click(288 + 20, 472 + 7);  // Set: the address file cannot be written
  ASSERT_FALSE(FindReport().empty()) << ReadFile(Dir / "tarvisk.out");

  fs::remove(Dir / "MQTTBrokerIP.txt");
  ASSERT_TRUE(RequestWindowClose(Display, std::stoul(WindowId)));
  EXPECT_EQ(Monitor->WaitExit(10s), std::optional<int>(0)) << "the report kept the monitor running";
  EXPECT_EQ(ReadFile(Dir / "MQTTBrokerIP.txt"), "Broker IP\n") << "the close wrote the address";
}

TEST_F(MonitorEndToEndTest, AFailedCloseIsReportedBeforeTheMonitorEnds) {
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  ASSERT_TRUE(WaitForLogged("FrmMain.Create"));
  fs::create_directory(Dir / "MQTTBrokerIP.txt");

  ASSERT_TRUE(RequestWindowClose(Display, std::stoul(WindowId)));
  const std::string Report = FindReport();
  ASSERT_FALSE(Report.empty()) << "no report of the failed close";
  EXPECT_FALSE(Monitor->WaitExit(0ms).has_value())
      << "the monitor ended before its report was seen";
  const std::string Output = ReadFile(Dir / "tarvisk.out");
  EXPECT_NE(Output.find("Tarvisk: Cannot open \"MQTTBrokerIP.txt\""), std::string::npos) << Output;

  ASSERT_TRUE(RequestWindowClose(Display, std::stoul(Report)));
  EXPECT_EQ(Monitor->WaitExit(10s), std::optional<int>(0)) << ReadFile(Dir / "tarvisk.out");
}

}  // namespace
