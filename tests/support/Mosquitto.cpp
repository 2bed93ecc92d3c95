#include "Mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto StartLimit = std::chrono::seconds(10);
constexpr auto StopLimit = std::chrono::seconds(5);
constexpr auto PubLimit = std::chrono::seconds(30);
constexpr auto PollStep = std::chrono::milliseconds(10);

std::string ErrnoText(const std::string& What) { return What + ": " + std::strerror(errno); }

bool IsExecutable(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

// The program's full path: the first of Preferred (when given) and the PATH entries that holds
// an executable Name; empty when there is none.
std::string FindProgram(const std::string& Name, const std::string& Preferred = "") {
  if (!Preferred.empty() && IsExecutable(Preferred)) return Preferred;
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path != nullptr ? Path : "/usr/local/bin:/usr/bin:/bin";
  Dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::istringstream In(Dirs);
  std::string Dir;
  while (std::getline(In, Dir, ':')) {
    if (Dir.empty()) continue;
    const std::string Candidate = Dir + "/" + Name;
    if (IsExecutable(Candidate)) return Candidate;
  }
  return "";
}

sockaddr_in LoopbackAddress(const std::string& Address, int Port) {
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<uint16_t>(Port));
  if (::inet_pton(AF_INET, Address.c_str(), &Addr.sin_addr) != 1)
    throw std::runtime_error("mosquitto fixture: not an IPv4 address: " + Address);
  return Addr;
}

// Binds port 0 on the address and returns the port the system chose (the socket is closed again,
// so another program could take it before mosquitto does; mosquitto then fails to start and the
// constructor tries another port).
int PickFreePort(const std::string& Address) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::runtime_error(ErrnoText("mosquitto fixture: socket"));
  sockaddr_in Addr = LoopbackAddress(Address, 0);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
    const std::string Text = ErrnoText("mosquitto fixture: bind " + Address + ":0");
    ::close(Fd);
    throw std::runtime_error(Text);
  }
  socklen_t Len = sizeof Addr;
  if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) {
    const std::string Text = ErrnoText("mosquitto fixture: getsockname");
    ::close(Fd);
    throw std::runtime_error(Text);
  }
  ::close(Fd);
  return ntohs(Addr.sin_port);
}

bool CanConnect(const std::string& Address, int Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  sockaddr_in Addr = LoopbackAddress(Address, Port);
  const bool Ok = ::connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0;
  ::close(Fd);
  return Ok;
}

// True when a listening TCP socket on Address:Port belongs to process Pid (read from /proc, so
// that another program that happens to hold the port is never taken for our broker).
bool OwnsListener(pid_t Pid, const std::string& Address, int Port) {
  const sockaddr_in Want = LoopbackAddress(Address, Port);
  std::ifstream Table("/proc/net/tcp");
  std::string Line;
  std::getline(Table, Line);  // header
  std::vector<std::string> Inodes;
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retr, Uid, Timeout, Inode;
    if (!(Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retr >> Uid >> Timeout >> Inode))
      continue;
    const auto Colon = Local.find(':');
    if (State != "0A" || Colon == std::string::npos) continue;
    // The kernel prints the address as the 32-bit word it holds in network order.
    const auto Addr = static_cast<uint32_t>(std::stoul(Local.substr(0, Colon), nullptr, 16));
    const auto LocalPort = std::stoi(Local.substr(Colon + 1), nullptr, 16);
    if (LocalPort == Port && (Addr == Want.sin_addr.s_addr || Addr == 0)) Inodes.push_back(Inode);
  }
  if (Inodes.empty()) return false;
  std::error_code Ec;
  const std::filesystem::path Fds = "/proc/" + std::to_string(Pid) + "/fd";
  for (std::filesystem::directory_iterator It(Fds, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const std::string Target = std::filesystem::read_symlink(It->path(), Ec).string();
    if (Ec) continue;
    for (const std::string& Inode : Inodes)
      if (Target == "socket:[" + Inode + "]") return true;
  }
  return false;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Waits for the child to end, at most Limit; true with *Status set when it was reaped.
bool WaitChild(pid_t Pid, Clock::duration Limit, int* Status) {
  const auto Deadline = Clock::now() + Limit;
  for (;;) {
    const pid_t Got = ::waitpid(Pid, Status, WNOHANG);
    if (Got == Pid) return true;
    if (Got < 0 && errno != EINTR) return true;  // not our child any more: nothing left to reap
    if (Clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(PollStep);
  }
}

// Everything the child needs is prepared before fork: between fork and exec only
// async-signal-safe calls are made, since the test process may run other threads.
struct TChildSetup {
  std::vector<std::string> Argv;
  std::string StdoutPath;  // empty: inherit
  std::string StderrPath;  // empty: inherit
  bool DieWithParent = false;
};

pid_t Spawn(const TChildSetup& Setup) {
  std::vector<char*> Argv;
  Argv.reserve(Setup.Argv.size() + 1);
  for (const std::string& Arg : Setup.Argv) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);
  const pid_t Parent = ::getpid();
  const long OpenMax = ::sysconf(_SC_OPEN_MAX);
  const int MaxFd = OpenMax > 0 && OpenMax < 65536 ? static_cast<int>(OpenMax) : 65536;

  const pid_t Pid = ::fork();
  if (Pid < 0) throw std::runtime_error(ErrnoText("fork"));
  if (Pid > 0) return Pid;

  // Child.
  // The broker must not outlive a test process that crashed or was killed by its time-out. The
  // signal follows the end of the thread that started the broker: start it from the test's own
  // thread (as tests do), not from a short-lived helper thread.
  if (Setup.DieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != Parent) ::_exit(126);
  }
  sigset_t All;
  ::sigemptyset(&All);
  ::sigprocmask(SIG_SETMASK, &All, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  const int Null = ::open("/dev/null", O_RDWR);
  if (Null >= 0) ::dup2(Null, 0);
  if (!Setup.StdoutPath.empty()) {
    const int Fd = ::open(Setup.StdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (Fd >= 0) ::dup2(Fd, 1);
  }
  if (!Setup.StderrPath.empty()) {
    const int Fd = ::open(Setup.StderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (Fd >= 0) ::dup2(Fd, 2);
  }
  // No socket or file of the test (a scripted broker's client, a listening socket) may live on in
  // the child: a copy would keep a connection open after the test closed it.
  if (::close_range(3, ~0U, 0) != 0)
    for (int Fd = 3; Fd < MaxFd; ++Fd) ::close(Fd);
  ::execv(Argv[0], Argv.data());
  ::_exit(127);
}

}  // namespace

TMosquitto::TMosquitto(std::string Address, int Port, std::string ExtraConfig)
    : FAddress(std::move(Address)), FPort(Port) {
  std::error_code Ec;
  std::filesystem::path Base = std::filesystem::temp_directory_path(Ec);
  if (Ec) Base = "/tmp";
  std::string Template = (Base / "tarvisk-mosquitto-XXXXXX").string();
  if (::mkdtemp(Template.data()) == nullptr)
    throw std::runtime_error(ErrnoText("mosquitto fixture: mkdtemp " + Template));
  FDir = Template;

  const bool AutoPort = FPort == 0;
  constexpr int Attempts = 5;
  for (int Attempt = 1;; ++Attempt) {
    if (AutoPort) FPort = PickFreePort(FAddress);
    std::filesystem::remove(FDir + "/mosquitto.log", Ec);
    std::ofstream Config(FDir + "/mosquitto.conf", std::ios::trunc);
    Config << "listener " << FPort << " " << FAddress << "\n"
           << "allow_anonymous true\n"
           << "persistence false\n"
           << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << "connection_messages true\n";
    // Started as root, mosquitto would switch to its own user, and that switch clears the
    // parent-death signal that ends the broker with a crashed test: it stays root here.
    if (::geteuid() == 0) Config << "user root\n";
    Config << ExtraConfig << "\n";
    Config.close();
    if (!Config) {
      std::filesystem::remove_all(FDir, Ec);
      throw std::runtime_error("mosquitto fixture: cannot write " + FDir + "/mosquitto.conf");
    }
    try {
      Start();
      return;
    } catch (const std::exception& E) {
      const bool PortTaken = std::string(E.what()).find("in use") != std::string::npos;
      if (!AutoPort || !PortTaken || Attempt >= Attempts) {
        std::filesystem::remove_all(FDir, Ec);
        throw;
      }
      std::cerr << "mosquitto fixture: retrying on another port after: " << E.what() << "\n";
    }
  }
}

TMosquitto::~TMosquitto() {
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    int Status = 0;
    if (!WaitChild(FPid, StopLimit, &Status)) {
      ::kill(FPid, SIGKILL);
      WaitChild(FPid, StopLimit, &Status);
    }
    FPid = -1;
  }
  std::error_code Ec;
  if (!FDir.empty()) std::filesystem::remove_all(FDir, Ec);
}

void TMosquitto::Kill() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  int Status = 0;
  WaitChild(FPid, StopLimit, &Status);
  FPid = -1;
}

void TMosquitto::Start() {
  if (FPid > 0) return;
  const std::string Program = FindProgram("mosquitto", "/usr/sbin/mosquitto");
  if (Program.empty())
    throw std::runtime_error(
        "mosquitto not found (neither /usr/sbin/mosquitto nor on PATH): install the Debian package "
        "'mosquitto' (scripts/setup.sh does)");
  const std::string Log = FDir + "/mosquitto.log";
  TChildSetup Setup;
  Setup.Argv = {Program, "-c", FDir + "/mosquitto.conf"};
  Setup.StdoutPath = Log;
  Setup.StderrPath = Log;
  Setup.DieWithParent = true;
  FPid = Spawn(Setup);

  const auto Deadline = Clock::now() + StartLimit;
  for (;;) {
    int Status = 0;
    const pid_t Got = ::waitpid(FPid, &Status, WNOHANG);
    if (Got == FPid) {
      FPid = -1;
      std::ostringstream Text;
      Text << "mosquitto on " << FAddress << ":" << FPort << " ended at start-up ("
           << (WIFEXITED(Status) ? "exit code " + std::to_string(WEXITSTATUS(Status))
                                 : "signal " + std::to_string(WTERMSIG(Status)))
           << "); its log:\n"
           << ReadFile(Log);
      throw std::runtime_error(Text.str());
    }
    // Ready once the listening socket is mosquitto's own and accepts a connection.
    if (OwnsListener(FPid, FAddress, FPort) && CanConnect(FAddress, FPort)) return;
    if (Clock::now() >= Deadline) break;
    std::this_thread::sleep_for(PollStep);
  }
  Kill();
  throw std::runtime_error("mosquitto on " + FAddress + ":" + std::to_string(FPort) +
                           " did not accept connections within 10 s; its log:\n" + ReadFile(Log));
}

int MosquittoPub(const TMosquitto& Broker, const std::vector<std::string>& Args) {
  const std::string Program = FindProgram("mosquitto_pub");
  if (Program.empty())
    throw std::runtime_error(
        "mosquitto_pub not found on PATH: install the Debian package 'mosquitto-clients' "
        "(scripts/setup.sh does)");
  TChildSetup Setup;
  Setup.Argv = {Program, "-h", Broker.Address(), "-p", std::to_string(Broker.Port()), "-V", "mqttv31"};
  Setup.Argv.insert(Setup.Argv.end(), Args.begin(), Args.end());
  const pid_t Pid = Spawn(Setup);
  int Status = 0;
  if (!WaitChild(Pid, PubLimit, &Status)) {
    ::kill(Pid, SIGKILL);
    WaitChild(Pid, StopLimit, &Status);
    std::cerr << "mosquitto_pub did not end within 30 s and was killed\n";
    return -1;
  }
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
  return -1;
}
