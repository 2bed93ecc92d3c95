// The real monitor, as a user meets it: its window on an X display, a real broker, clicks on its
// buttons, publications from another client, and the event file it leaves behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "MonitorX11.h"
#include "Mosquitto.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BrokerAddress = "127.0.0.200";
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

// A program started by the test, in a directory and environment of the test's choosing, its
// output in a file. It ends with the test (by its PID, or with the test process itself).
class TChild {
 public:
  TChild(const std::vector<std::string>& Args, const std::vector<std::string>& Environment,
         const fs::path& Dir, const fs::path& Output, int InheritedFd = -1) {
    std::vector<char*> Argv;
    for (const auto& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);
    std::vector<char*> Envp;
    for (const auto& Entry : Environment) Envp.push_back(const_cast<char*>(Entry.c_str()));
    Envp.push_back(nullptr);
    const std::string DirName = Dir.string(), OutputName = Output.string();

    FPid = fork();
    if (FPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int Out = open(OutputName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (Out < 0 || chdir(DirName.c_str()) != 0) _exit(127);
      dup2(Out, STDOUT_FILENO);
      dup2(Out, STDERR_FILENO);
      if (InheritedFd >= 0) fcntl(InheritedFd, F_SETFD, 0);
      execve(Argv[0], Argv.data(), Envp.data());
      _exit(127);
    }
  }
  ~TChild() {
    if (FPid <= 0 || FExitCode) return;
    kill(FPid, SIGTERM);
    if (!WaitExit(5s)) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }

  // The exit code once the program has ended within Limit (128 + signal when killed).
  std::optional<int> WaitExit(std::chrono::milliseconds Limit) {
    WaitFor(
        [this] {
          int Status = 0;
          if (!FExitCode && waitpid(FPid, &Status, WNOHANG) == FPid) {
            FExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
          }
          return FExitCode.has_value();
        },
        Limit);
    return FExitCode;
  }

 private:
  pid_t FPid = -1;
  std::optional<int> FExitCode;
};

std::string ReadFile(const fs::path& Name) {
  std::ifstream File(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Environment(const std::vector<std::string>& Overrides) {
  std::vector<std::string> Entries = Overrides;
  for (char** Entry = environ; *Entry != nullptr; ++Entry) {
    const std::string Text = *Entry;
    const auto Key = Text.substr(0, Text.find('=') + 1);
    const bool Overridden =
        std::any_of(Overrides.begin(), Overrides.end(),
                    [&Key](const std::string& O) { return O.rfind(Key, 0) == 0; });
    if (!Overridden) Entries.push_back(Text);
  }
  return Entries;
}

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
    Xvfb = std::make_unique<TChild>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(Pipe[1]), "-screen",
                                 "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        Environment({}), Dir, Dir / "xvfb.log", Pipe[1]);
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
    TChild Child(Args, Environment({"DISPLAY=" + Display}), Dir, Output);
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

  // The event file's messages, each line checked for its stamp. The test message is left out:
  // whether its 30 s come round during the run depends on the machine's speed.
  std::vector<std::string> Messages() const {
    static const std::regex Line(R"(\d\d-\d\d-\d\d_\d\d:\d\d:\d\d~[ \d]{2}\d  (.*))");
    std::vector<std::string> Found;
    std::istringstream Content(ReadFile(EventFile()));
    for (std::string Text; std::getline(Content, Text);) {
      std::smatch Match;
      EXPECT_TRUE(std::regex_match(Text, Match, Line)) << Text;
      const std::string Message = Match.size() > 1 ? Match[1].str() : Text;
      if (Message.find("DummyTopic") != std::string::npos) continue;
      if (Message == "Enter State WAIT_CONNECT" && !Found.empty() && Found.back() == Message)
        continue;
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

  const fs::path OutputDir = TARVISK_TEST_OUTPUT_DIR;
  fs::path Dir;
  std::string Display;
  std::string WindowId;
  std::unique_ptr<TChild> Xvfb;
  std::unique_ptr<TChild> Monitor;
};

TEST_F(MonitorEndToEndTest, UserConnectsWatchesTrafficDisconnectsAndCloses) {
  TMosquitto Broker(BrokerAddress, 1883);
  std::ofstream(Dir / "MQTTBrokerIP.txt") << BrokerAddress << "\n";
  Monitor = std::make_unique<TChild>(std::vector<std::string>{TARVISK_PROGRAM},
                                     Environment({"DISPLAY=" + Display, "QT_QPA_PLATFORM=xcb"}),
                                     Dir, Dir / "tarvisk.out");

  ASSERT_TRUE(WaitFor(
      [&] {
        const auto Found =
            Tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + Caption + "$"});
        std::istringstream(Found.value_or("")) >> WindowId;
        return !WindowId.empty();
      },
      20s))
      << ReadFile(Dir / "tarvisk.out") << "\nXvfb on " << Display << " (exit "
      << Xvfb->WaitExit(0ms).value_or(-1) << "):\n"
      << ReadFile(Dir / "xvfb.log");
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

  const std::vector<std::string> Session{"ButtConnect Pressed",      "Enter State CONNECT",
                                         "Enter State WAIT_CONNECT", "Received CONNACK",
                                         "Enter RUNNING state",      "Received SUBACK:      1 0"};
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

}  // namespace
