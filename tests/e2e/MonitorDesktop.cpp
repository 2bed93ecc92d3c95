#include "MonitorDesktop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "BrokerProcess.h"
#include "MonitorX11.h"
#include "PrivateNetwork.h"

namespace fs = std::filesystem;
namespace BP = BrokerProcess;

using namespace std::chrono_literals;

TProgram::TProgram(const std::vector<std::string>& Args,
                   const std::vector<std::string>& Environment, const fs::path& Dir,
                   const fs::path& Output, int PassedFd, int NetworkFd) {
  BP::TChild Child;
  Child.Argv = Args;
  Child.Environment = Environment;
  Child.WorkDir = Dir.string();
  Child.OutputPath = Output.string();
  Child.PassedFd = PassedFd;
  Child.NetworkFd = NetworkFd;
  FPid = BP::Spawn(Child);
}

TProgram::~TProgram() {
  // Once the exit code has been collected, the PID may belong to another process, so it is no
  // longer signalled.
  if (!FExitCode) BP::Stop(FPid, 5s);
}

// The first exit code is kept and later calls return it at once; after a timeout the result is
// empty and the call can be repeated.
std::optional<int> TProgram::WaitExit(std::chrono::milliseconds Limit) {
  int Status = 0;
  if (!FExitCode && BP::WaitChild(FPid, Limit, &Status)) FExitCode = BP::ExitCode(Status);
  return FExitCode;
}

std::string XDisplay::LockPath(int Display) {
  return "/tmp/.X" + std::to_string(Display) + "-lock";
}

std::string XDisplay::SocketPath(int Display) {
  return "/tmp/.X11-unix/X" + std::to_string(Display);
}

// As X servers do: the PID in ten columns, made at once (a server that finds the file skips the
// display while that PID lives).
bool XDisplay::Lock(int Display) {
  const int Fd = open(LockPath(Display).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (Fd < 0) return false;
  char Text[12];
  std::snprintf(Text, sizeof Text, "%10d\n", static_cast<int>(getpid()));
  const bool Written = write(Fd, Text, 11) == 11;
  close(Fd);
  if (!Written) Unlock(Display);
  return Written;
}

void XDisplay::Unlock(int Display) {
  unlink(LockPath(Display).c_str());
}

TMonitorDesktop::TMonitorDesktop(int FirstDisplay) : FDir(BP::MakeTempDir("tarvisk-desktop")) {
  StartXvfb(FirstDisplay);
}

TMonitorDesktop::~TMonitorDesktop() {
  FMonitor.reset();
  FXvfb.reset();
  if (FLocked >= 0) XDisplay::Unlock(FLocked);
  std::error_code Ignored;
  fs::remove_all(FDir, Ignored);
}

// Another X server may hold a display in three ways, each seen by one check: its lock file, its
// socket file (all that shows of a server in another network), and its abstract socket, which
// only its own network sees. So Xvfb runs in the network the test program started in, where it
// fails to start on a display whose abstract socket is bound; the lock is taken before the socket
// file is looked for, so that no server that locks comes in between. The file check is needed
// because an X server replaces a socket file it finds on its display (and removes it as it ends).
bool TMonitorDesktop::StartXvfb(int FirstDisplay) {
  // Xvfb fails at once on a taken display: a few failed starts mean it cannot start at all.
  constexpr int MostStarts = 16;
  int Starts = 0;
  for (int Display = FirstDisplay; Display < FirstDisplay + 1000 && Starts < MostStarts;
       ++Display) {
    if (!XDisplay::Lock(Display)) continue;
    if (!fs::exists(fs::symlink_status(XDisplay::SocketPath(Display)))) {
      ++Starts;
      if (StartXvfbOn(Display)) return true;
    }
    XDisplay::Unlock(Display);
  }
  return false;
}

// Xvfb on Display, the test holding its lock for it (-nolock), tells through a pipe when it is
// ready. It must not reset when its last client leaves: every xdotool call is a client that comes
// and goes, and a monitor that connects during such a reset is turned away.
bool TMonitorDesktop::StartXvfbOn(int Display) {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) return false;
  const std::string Number = std::to_string(Display);
  fs::remove(FDir / "xvfb.log");  // a failed start's log is appended otherwise
  FXvfb = std::make_unique<TProgram>(
      std::vector<std::string>{"/usr/bin/Xvfb", ":" + Number, "-displayfd", "3", "-nolock",
                               "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      std::vector<std::string>{}, FDir, FDir / "xvfb.log", Pipe[1], TPrivateNetwork::Outside());
  close(Pipe[1]);
  std::string Told;
  pollfd Wait{Pipe[0], POLLIN, 0};
  char C = 0;
  while (poll(&Wait, 1, 10000) == 1 && read(Pipe[0], &C, 1) == 1 && C != '\n') Told += C;
  close(Pipe[0]);
  if (Told != Number) {
    FXvfb.reset();
    return false;
  }
  FLocked = Display;
  FDisplay = ":" + Number;
  return true;
}

std::optional<std::string> TMonitorDesktop::Tool(const std::vector<std::string>& Args) const {
  const fs::path Output = FDir / "tool.out";
  fs::remove(Output);  // the program's output is appended
  TProgram Child(Args, {"DISPLAY=" + FDisplay}, FDir, Output);
  // An empty result (the tool outlasted 10 s) also differs from 0, so a timeout and a failing exit
  // code both end here.
  if (Child.WaitExit(10s) != 0) return std::nullopt;
  return BP::ReadFile(Output);
}

bool TMonitorDesktop::Click(const TControlPlace& Place) const {
  return Tool({"/usr/bin/xdotool", "mousemove", "--window", FWindowId,
               std::to_string(Place.CentreX()), std::to_string(Place.CentreY()), "click", "1"})
      .has_value();
}

bool TMonitorDesktop::TypeInto(const TControlPlace& Box, const std::string& Text) const {
  // Without a window manager the keyboard goes where the pointer is, which the click left there.
  return Click(Box) && Tool({"/usr/bin/xdotool", "key", "ctrl+a", "BackSpace", "type", "--delay",
                             "5", "--", Text})
                           .has_value();
}

// Key needs a second xdotool run, because "type" takes the arguments that follow it as text.
bool TMonitorDesktop::TypeAndPress(const std::string& Window, const std::string& Text,
                                   const std::string& Key) const {
  // Without a window manager the keyboard goes where the pointer is: into the window, then.
  return Tool({"/usr/bin/xdotool", "mousemove", "--window", Window, "4", "4", "type", "--delay",
               "5", "--", Text})
             .has_value() &&
         Tool({"/usr/bin/xdotool", "key", Key}).has_value();
}

std::string TMonitorDesktop::FindWindow(const std::string& Title,
                                        std::chrono::milliseconds Limit) const {
  std::string Id;
  WaitFor(
      [&] {
        // A search without a match leaves Id empty, and so polling goes on; of several matches
        // only the first id is read.
        const auto Found = Tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", Title});
        std::istringstream(Found.value_or("")) >> Id;
        return !Id.empty();
      },
      Limit);
  return Id;
}

bool TMonitorDesktop::StartMonitor(const std::string& BrokerAddress) {
  // The temporary stream is closed at the end of this statement, so the address is on disk before
  // the monitor starts.
  std::ofstream(FDir / "MQTTBrokerIP.txt") << BrokerAddress << "\n";
  return StartMonitor() && WaitForMessage("FrmMain.Create", 15s);
}

bool TMonitorDesktop::StartMonitor(const std::vector<std::string>& Environment) {
  if (FDisplay.empty()) return false;
  std::vector<std::string> All{"DISPLAY=" + FDisplay, "QT_QPA_PLATFORM=xcb"};
  All.insert(All.end(), Environment.begin(), Environment.end());
  FMonitor = std::make_unique<TProgram>(std::vector<std::string>{TARVISK_PROGRAM}, All, FDir,
                                        FDir / "tarvisk.out");
  // The anchors keep out windows whose title merely contains the caption, such as a dialog's.
  FWindowId = FindWindow("^" + std::string(WindowCaption) + "$");
  return !FWindowId.empty();
}

// Call this only after a StartMonitor that found the window, as stoul needs a number in FWindowId.
std::optional<int> TMonitorDesktop::Close() {
  if (!FMonitor || !RequestWindowClose(FDisplay, std::stoul(FWindowId))) return std::nullopt;
  return WaitExit(10s);
}

std::optional<int> TMonitorDesktop::WaitExit(std::chrono::milliseconds Limit) {
  return FMonitor ? FMonitor->WaitExit(Limit) : std::nullopt;
}

pid_t TMonitorDesktop::MonitorPid() const {
  return FMonitor ? FMonitor->Pid() : -1;
}

fs::path TMonitorDesktop::EventFile() const {
  for (const auto& Entry : fs::directory_iterator(FDir)) {
    if (Entry.path().extension() == ".event") return Entry.path();
  }
  return {};
}

std::vector<std::string> TMonitorDesktop::Messages() const {
  // For example, "24-01-31_12:05:09~  7  FrmMain.Create" yields "FrmMain.Create": the field after
  // the tilde is three characters wide, padded with spaces.
  static const std::regex Line(R"(\d\d-\d\d-\d\d_\d\d:\d\d:\d\d~[ \d]{2}\d  (.*))");
  std::vector<std::string> Found;
  const fs::path File = EventFile();
  if (File.empty()) return Found;
  std::istringstream Content(BP::ReadFile(File));
  for (std::string Text; std::getline(Content, Text);) {
    std::smatch Match;
    Found.push_back(std::regex_match(Text, Match, Line) ? Match[1].str() : "unstamped: " + Text);
  }
  return Found;
}

bool TMonitorDesktop::WaitForMessage(const std::string& Message, std::chrono::milliseconds Limit,
                                     size_t Times) const {
  return WaitFor(
      [&] {
        const auto All = Messages();
        // Counts whole-message matches since the file began, so waiting for a second occurrence
        // takes Times = 2, not another call with 1.
        return static_cast<size_t>(std::count(All.begin(), All.end(), Message)) >= Times;
      },
      Limit);
}

std::string TMonitorDesktop::Report() const {
  const fs::path File = EventFile();
  return "event file:\n" + (File.empty() ? std::string("(none)") : BP::ReadFile(File)) +
         "\nthe monitor's output:\n" + BP::ReadFile(FDir / "tarvisk.out") + "\nXvfb on " +
         FDisplay + ":\n" + BP::ReadFile(FDir / "xvfb.log");
}
