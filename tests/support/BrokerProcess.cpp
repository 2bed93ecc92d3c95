/*
 * Finds, starts, watches and stops the child processes that tests run as brokers, using Linux
 * calls and /proc. The path for a broker is a program path and a free port or loopback address,
 * then Spawn, then AwaitListener with the returned pid, and at the end Stop or Kill. The pid is
 * the only state carried from call to call: it stays valid until a wait reaps the child, and -1
 * marks a child that is gone. Set-up failures are thrown as std::runtime_error, while a child that
 * fails before its program runs shows up only through its exit status.
 */
#include "BrokerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace BrokerProcess {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run before any other call that may change it.
std::string ErrnoText(const std::string& What) {
  return What + ": " + std::strerror(errno);
}

// The regular-file test matters because access with X_OK also succeeds on a directory that can be
// searched.
bool IsExecutable(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

// A numeric IPv4 or IPv6 address with a port.
struct TAddress {
  sockaddr_storage Storage{};
  // The size of the real address inside Storage; bind and connect get this, not the size of the
  // whole storage.
  socklen_t Length = 0;
  int Family() const { return Storage.ss_family; }
  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&Storage); }
  uint16_t Port() const {
    const auto& Any = Storage;
    return ntohs(Any.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&Any)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&Any)->sin_port);
  }
  // The address as /proc/net/tcp and tcp6 print it: each 32-bit word of it, as held in memory,
  // in hexadecimal.
  std::string KernelText() const {
    const auto* Bytes = Family() == AF_INET6
                            ? reinterpret_cast<const uint8_t*>(
                                  &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr)
                            : reinterpret_cast<const uint8_t*>(
                                  &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr);
    const size_t Words = Family() == AF_INET6 ? 4 : 1;
    std::string Text;
    for (size_t I = 0; I < Words; ++I) {
      uint32_t Word = 0;
      std::memcpy(&Word, Bytes + 4 * I, 4);
      char Hex[9];
      std::snprintf(Hex, sizeof Hex, "%08X", Word);
      Text += Hex;
    }
    return Text;
  }
};

// Takes numeric text only, so no name lookup can delay a test; a host name throws. The family
// follows from the text, and port 0 is allowed.
TAddress NumericAddress(const std::string& Address, int Port) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  if (::getaddrinfo(Address.c_str(), std::to_string(Port).c_str(), &Hints, &Found) != 0)
    throw std::runtime_error("broker fixture: not an IP address: " + Address);
  TAddress Result;
  Result.Length = std::min<socklen_t>(Found->ai_addrlen, sizeof Result.Storage);
  std::memcpy(&Result.Storage, Found->ai_addr, Result.Length);
  ::freeaddrinfo(Found);
  return Result;
}

}  // namespace

// Tries Preferred first, then the directories of PATH in order, and returns an empty string when
// nothing fits, which callers have to check.
std::string FindProgram(const std::string& Name, const std::string& Preferred) {
  if (!Preferred.empty() && IsExecutable(Preferred)) return Preferred;
  const char* Path = std::getenv("PATH");
  std::string Dirs = Path != nullptr ? Path : "/usr/local/bin:/usr/bin:/bin";
  // Daemons are often installed in the sbin directories, which an ordinary user's PATH may lack;
  // coming last, they never override a match from PATH.
  Dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::istringstream In(Dirs);
  for (std::string Dir; std::getline(In, Dir, ':');) {
    if (Dir.empty()) continue;
    std::string Candidate = (std::filesystem::path(Dir) / Name).string();
    if (IsExecutable(Candidate)) return Candidate;
  }
  return "";
}

// Binds to port 0 so that the kernel chooses, then reads the choice back into Addr. The socket is
// closed before the return, so the port was free at that moment but is not reserved.
int PickFreePort(const std::string& Address) {
  TAddress Addr = NumericAddress(Address, 0);
  const int Fd = ::socket(Addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::runtime_error(ErrnoText("broker fixture: socket"));
  socklen_t Len = sizeof Addr.Storage;
  if (::bind(Fd, Addr.Raw(), Addr.Length) != 0 || ::getsockname(Fd, Addr.Raw(), &Len) != 0) {
    // The message is built before close, which could overwrite errno.
    const std::string Text = ErrnoText("broker fixture: bind " + Address + ":0");
    ::close(Fd);
    throw std::runtime_error(Text);
  }
  ::close(Fd);
  return Addr.Port();
}

std::string FirstLoopbackWithFreePort(int Port, int FirstHost) {
  for (int Host = FirstHost; Host <= 254; ++Host) {
    std::string Address = "127.0.0." + std::to_string(Host);
    TAddress Addr = NumericAddress(Address, Port);
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) throw std::runtime_error(ErrnoText("broker fixture: socket"));
    // As a broker binds: a connection of an earlier test that lingers there is no obstacle.
    const int On = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    const bool Free = ::bind(Fd, Addr.Raw(), Addr.Length) == 0;
    ::close(Fd);
    if (Free) return Address;
  }
  throw std::runtime_error("broker fixture: port " + std::to_string(Port) +
                           " is taken on every loopback address from 127.0.0." +
                           std::to_string(FirstHost) + " on");
}

bool CanConnect(const std::string& Address, int Port) {
  TAddress Addr = NumericAddress(Address, Port);
  const int Fd = ::socket(Addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  const bool Ok = ::connect(Fd, Addr.Raw(), Addr.Length) == 0;
  ::close(Fd);
  return Ok;
}

// Joins two views of the kernel: the TCP table gives the inodes of the sockets listening at the
// address and port, and the process's descriptor links show whether it holds one of them. A
// process that is gone or whose descriptors cannot be read gives false.
bool OwnsListener(pid_t Pid, const std::string& Address, int Port) {
  const TAddress Want = NumericAddress(Address, Port);
  const std::string WantText = Want.KernelText();
  // The wildcard address in the same notation, 8 or 32 zeros, since a listener bound to all
  // addresses also serves the wanted one.
  const std::string AnyText(WantText.size(), '0');
  std::ifstream Table(Want.Family() == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string Line;
  std::getline(Table, Line);  // header
  std::vector<std::string> Inodes;
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retr, Uid, Timeout, Inode;
    // The queue pair and the timer pair are each joined by a colon and read as one word, which
    // makes the inode the tenth field.
    if (!(Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retr >> Uid >> Timeout >>
          Inode))
      continue;
    const auto Colon = Local.find(':');
    // State 0A is TCP_LISTEN; connections that merely use the same local port are passed over.
    if (State != "0A" || Colon == std::string::npos) continue;
    const std::string Host = Local.substr(0, Colon);
    // The table prints the port in hexadecimal: 1883 appears as 075B.
    if (std::stoi(Local.substr(Colon + 1), nullptr, 16) == Port &&
        (Host == WantText || Host == AnyText))
      Inodes.push_back(Inode);
  }
  if (Inodes.empty()) return false;
  std::error_code Ec;
  const std::filesystem::path Fds = "/proc/" + std::to_string(Pid) + "/fd";
  for (std::filesystem::directory_iterator It(Fds, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const std::string Target = std::filesystem::read_symlink(It->path(), Ec).string();
    // A descriptor may be closed between the listing and this read. Skipping it does not end the
    // loop, because a successful increment clears Ec before the condition tests it.
    if (Ec) continue;
    for (const std::string& Inode : Inodes)
      if (Target == "socket:[" + Inode + "]") return true;
  }
  return false;
}

// mkdtemp replaces the X's in place and creates the directory for the current user only; removing
// it is left to the caller.
std::string MakeTempDir(const std::string& Prefix) {
  std::error_code Ec;
  std::filesystem::path Base = std::filesystem::temp_directory_path(Ec);
  if (Ec) Base = "/tmp";
  std::string Template = (Base / (Prefix + "-XXXXXX")).string();
  if (::mkdtemp(Template.data()) == nullptr)
    throw std::runtime_error(ErrnoText("mkdtemp " + Template));
  return Template;
}

// A file that cannot be opened gives an empty string, so a missing log does not hide the error
// being reported with it.
std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Returns the child's pid to the parent, which then has to reap it. Argv[0] must be a path, since
// execve does not search PATH. Everything that allocates is done before the fork: in a copy of a
// multi-threaded process another thread may have held the allocator's lock.
pid_t Spawn(const TChild& Child) {
  std::vector<char*> Argv;
  for (const std::string& Arg : Child.Argv) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);

  // Keyed by variable name, so an entry of Child.Environment replaces the inherited one instead of
  // appearing twice.
  std::map<std::string, std::string> Variables;
  for (char** Entry = environ; *Entry != nullptr; ++Entry) {
    const std::string Text = *Entry;
    Variables[Text.substr(0, Text.find('='))] = Text;
  }
  for (const std::string& Text : Child.Environment)
    Variables[Text.substr(0, Text.find('='))] = Text;
  std::vector<std::string> EnvText;
  EnvText.reserve(Variables.size());
  for (auto& [Name, Text] : Variables) EnvText.push_back(Text);
  std::vector<char*> Envp;
  Envp.reserve(EnvText.size() + 1);
  // These pointers lead into EnvText, which must not change from here until execve.
  for (const std::string& Text : EnvText) Envp.push_back(const_cast<char*>(Text.c_str()));
  Envp.push_back(nullptr);

  const pid_t Parent = ::getpid();
  const long OpenMax = ::sysconf(_SC_OPEN_MAX);
  // Bounds the one-by-one closing that stands in when close_range fails; an unlimited or very
  // large limit is cut to 65536.
  const int MaxFd = OpenMax > 0 && OpenMax < 65536 ? static_cast<int>(OpenMax) : 65536;
  const pid_t Pid = ::fork();
  if (Pid < 0) throw std::runtime_error(ErrnoText("fork"));
  if (Pid > 0) return Pid;

  // Child: async-signal-safe calls only.
  if (Child.NewProcessGroup) ::setpgid(0, 0);
  // The broker must not outlive a test process that crashed or was killed by its time-out. The
  // signal follows the end of the thread that started the child: start it from the test's own
  // thread (as tests do), not from a short-lived helper thread.
  if (Child.DieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before prctl took effect would send no signal; a changed parent pid
    // reveals that case.
    if (::getppid() != Parent) ::_exit(126);
  }
  // Blocked and ignored signals survive execve, so without this reset a child could miss the
  // SIGTERM that Stop sends.
  sigset_t All;
  ::sigemptyset(&All);
  ::sigprocmask(SIG_SETMASK, &All, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  const int Null = ::open("/dev/null", O_RDWR);
  if (Null >= 0) ::dup2(Null, 0);
  if (Child.InputFd >= 0) ::dup2(Child.InputFd, 0);
  if (!Child.OutputPath.empty()) {
    // Opened before the change of directory, so a relative path counts from the test's own
    // directory. Appending keeps the output of an earlier start with the same log.
    const int Fd = ::open(Child.OutputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (Fd >= 0) {
      ::dup2(Fd, 1);
      ::dup2(Fd, 2);
    }
  }
  // The exit codes tell the failed step: 124 network namespace, 125 working directory, 126 parent
  // gone, 127 execve.
  if (!Child.WorkDir.empty() && ::chdir(Child.WorkDir.c_str()) != 0) ::_exit(125);
  if (Child.NetworkFd >= 0 && ::setns(Child.NetworkFd, CLONE_NEWNET) != 0) ::_exit(124);
  unsigned FirstClosed = 3;
  // Comes after setns, because descriptor 3 may be NetworkFd and dup2 would replace it. When
  // PassedFd is already 3, dup2 would change nothing, so its close-on-exec flag is cleared
  // instead.
  if (Child.PassedFd >= 0) {
    if (Child.PassedFd != 3)
      ::dup2(Child.PassedFd, 3);  // the copy is open across exec
    else
      ::fcntl(3, F_SETFD, 0);
    FirstClosed = 4;
  }
  // No other socket or file of the test (a scripted broker's client, a listening socket) may live
  // on in the child: a copy would keep a connection open after the test closed it.
  if (::close_range(FirstClosed, ~0U, 0) != 0)
    for (int Fd = static_cast<int>(FirstClosed); Fd < MaxFd; ++Fd) ::close(Fd);
  ::execve(Argv[0], Argv.data(), Envp.data());
  ::_exit(127);
}

// Polls every 10 ms and returns false only when the limit passes with the child still running.
// Status is filled only if this call reaps the child; a zero limit still checks once.
bool WaitChild(pid_t Pid, std::chrono::milliseconds Limit, int* Status) {
  const auto Deadline = Clock::now() + Limit;
  for (;;) {
    const pid_t Got = ::waitpid(Pid, Status, WNOHANG);
    if (Got == Pid) return true;
    if (Got < 0 && errno != EINTR) return true;  // not our child any more
    if (Clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Stop(pid_t Pid, std::chrono::milliseconds Grace) {
  // To kill, 0 means the caller's process group and -1 every process it may signal, so the pid of
  // a child already gone must stop here.
  if (Pid <= 0) return;
  int Status = 0;
  ::kill(Pid, SIGTERM);
  if (WaitChild(Pid, Grace, &Status)) return;
  Kill(Pid, std::chrono::seconds(10));
}

void Kill(pid_t Pid, std::chrono::milliseconds Limit) {
  if (Pid <= 0) return;
  ::kill(Pid, SIGKILL);
  int Status = 0;
  WaitChild(Pid, Limit, &Status);
}

// Pid is taken by reference: on both failures the child has been waited for and Pid becomes -1, so
// a later Stop or Kill does nothing.
void AwaitListener(pid_t& Pid, const std::string& Name, const std::string& Address, int Port,
                   std::chrono::seconds Limit, const std::string& LogPath) {
  const std::string Where = Name + " on " + Address + ":" + std::to_string(Port);
  const auto Deadline = Clock::now() + Limit;
  for (;;) {
    int Status = 0;
    // Checked first in each round, so a broker that exits at once is reported with its log instead
    // of after the full limit.
    if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
      Pid = -1;
      throw std::runtime_error(Where + " ended at start-up (" + DescribeStatus(Status) +
                               "); its log:\n" + ReadFile(LogPath));
    }
    // Ready once the listening socket is the child's own (not another program's that happens to
    // hold the port) and accepts a connection.
    if (OwnsListener(Pid, Address, Port) && CanConnect(Address, Port)) return;
    if (Clock::now() >= Deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill(Pid, std::chrono::seconds(10));
  Pid = -1;
  throw std::runtime_error(Where + " did not accept connections within " +
                           std::to_string(Limit.count()) + " s; its log:\n" + ReadFile(LogPath));
}

std::string DescribeStatus(int Status) {
  if (WIFEXITED(Status)) return "exit code " + std::to_string(WEXITSTATUS(Status));
  if (WIFSIGNALED(Status)) return "signal " + std::to_string(WTERMSIG(Status));
  return "status " + std::to_string(Status);
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137.
int ExitCode(int Status) {
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
  return -1;
}

// Runs the client to its end and returns its exit code, or -1 after killing it at the time-out; a
// missing program throws instead.
int MosquittoPubTo(const std::string& Address, int Port, const std::vector<std::string>& Args) {
  const std::string Program = FindProgram("mosquitto_pub");
  if (Program.empty())
    throw std::runtime_error(
        "mosquitto_pub not found on PATH: install the Debian package 'mosquitto-clients' "
        "(scripts/setup.sh does)");
  TChild Child;
  Child.Argv = {Program, "-h", Address, "-p", std::to_string(Port), "-V", "mqttv31"};
  Child.Argv.insert(Child.Argv.end(), Args.begin(), Args.end());
  const pid_t Pid = Spawn(Child);
  int Status = 0;
  if (!WaitChild(Pid, std::chrono::seconds(30), &Status)) {
    Kill(Pid, std::chrono::seconds(5));
    std::cerr << "mosquitto_pub did not end within 30 s and was killed\n";
    return -1;
  }
  return ExitCode(Status);
}

}  // namespace BrokerProcess
