/*
 * Gives the calling thread a network namespace of its own and injects faults there by running nft
 * and ss. The constructor keeps a descriptor of the old namespace before leaving it, and the
 * destructor goes back through that descriptor. Namespace membership belongs to a thread, so the
 * object must be destroyed on the thread that made it, and the fault methods must run on a thread
 * inside the new namespace.
 */
#include "PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "BrokerProcess.h"

namespace BP = BrokerProcess;

namespace {

// Opened as the program starts, before any test thread enters a network of its own.
const int StartingNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

// Reads errno, so it must run before any call that may overwrite it.
std::string Failed(const std::string& What) {
  return "no private network (it needs root, CAP_SYS_ADMIN and CAP_NET_ADMIN): " + What + ": " +
         std::strerror(errno);
}

// A fresh namespace has its loopback interface down.
bool BringLoopbackUp() {
  const int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  ifreq Request{};
  std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that IFF_UP is added to them instead of replacing them.
  bool Up = ::ioctl(Fd, SIOCGIFFLAGS, &Request) == 0;
  Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP);
  Up = Up && ::ioctl(Fd, SIOCSIFFLAGS, &Request) == 0;
  ::close(Fd);
  return Up;
}

// Runs a tool of the system in the calling thread's namespaces; throws with its output when it
// fails or hangs.
void RunTool(const std::string& Name, std::vector<std::string> Args, const std::string& Output) {
  const std::string Program = BP::FindProgram(Name);
  if (Program.empty())
    throw std::runtime_error(Name +
                             " not found: install the Debian packages scripts/setup.sh names");
  Args.insert(Args.begin(), Program);
  std::filesystem::remove(Output);
  BP::TChild Child;
  Child.Argv = Args;
  Child.OutputPath = Output;
  const pid_t Pid = BP::Spawn(Child);
  int Status = 0;
  if (!BP::WaitChild(Pid, std::chrono::seconds(10), &Status)) {
    BP::Kill(Pid, std::chrono::seconds(5));
    throw std::runtime_error(Name + " did not end within 10 s");
  }
  if (BP::ExitCode(Status) != 0)
    throw std::runtime_error(Name + " failed (" + BP::DescribeStatus(Status) +
                             "): " + BP::ReadFile(Output));
}

}  // namespace

int TPrivateNetwork::Outside() {
  struct stat Start {};
  struct stat Here {};
  if (StartingNetwork < 0 || ::fstat(StartingNetwork, &Start) != 0 ||
      ::stat("/proc/thread-self/ns/net", &Here) != 0)
    return -1;
  // Device and inode together identify a namespace.
  return Start.st_dev == Here.st_dev && Start.st_ino == Here.st_ino ? -1 : StartingNetwork;
}

TPrivateNetwork::TPrivateNetwork() {
  FOwnNamespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (FOwnNamespace < 0) {
    FWhy = Failed("opening the thread's network namespace");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    FWhy = Failed("unshare(CLONE_NEWNET)");
    ::close(FOwnNamespace);
    // The thread never left, so the destructor has nothing to return to or close.
    FOwnNamespace = -1;
    return;
  }
  if (!BringLoopbackUp()) {
    FWhy = Failed("bringing the loopback interface up");
    // The descriptor stays open here: the thread has already moved, and the destructor must bring
    // it back.
    return;
  }
  FDir = BP::MakeTempDir("tarvisk-net");
}

TPrivateNetwork::~TPrivateNetwork() {
  if (FOwnNamespace >= 0) {
    ::setns(FOwnNamespace, CLONE_NEWNET);
    ::close(FOwnNamespace);
  }
  if (!FDir.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }
}

void TPrivateNetwork::Filter(const std::string& Rules) {
  const std::string Path = FDir + "/fault.nft";
  // The temporary stream closes at the end of this statement, before nft reads the file. nft
  // applies a file as one transaction, so the flush and the new rules take effect together, and
  // refused rules leave the earlier ones standing.
  std::ofstream(Path) << "flush ruleset\n"
                      << "table inet fault {\n"
                      << "  chain input {\n"
                      << "    type filter hook input priority 0; policy accept;\n"
                      << Rules << "\n"
                      << "  }\n"
                      << "}\n";
  RunTool("nft", {"-f", Path}, FDir + "/nft.out");
}

void TPrivateNetwork::ResetConnections(int Port) {
  // For port 1883 the filter ends in "sport = :1883"; "state established" spares the listening
  // socket, so clients can connect again.
  RunTool("ss", {"-K", "-t", "state", "established", "sport", "=", ":" + std::to_string(Port)},
          FDir + "/ss.out");
}
