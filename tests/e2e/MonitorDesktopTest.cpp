// The tests' own X display beside the machine's other X servers: it takes no display that another
// serves, and leaves their socket files alone, also when the test is in a network of its own,
// where another server's abstract socket cannot be seen. Root only.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "MonitorDesktop.h"
#include "PrivateNetwork.h"

namespace {

// A socket of the network namespace Network (-1: the calling thread's). A socket stays in the
// network it was made in; the thread that makes it enters that network only for the call.
int SocketIn(int Network) {
  int Fd = -1;
  std::thread([&] {
    if (Network < 0 || ::setns(Network, CLONE_NEWNET) == 0)
      Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return Fd;
}

// What an X server listens on: its display's socket file, or the abstract socket of that name.
sockaddr_un XAddress(int Display, bool Abstract, socklen_t& Length) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string Path = XDisplay::SocketPath(Display);
  std::memcpy(Address.sun_path + (Abstract ? 1 : 0), Path.data(), Path.size());
  Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (Abstract ? 1 : 0) +
                                  Path.size() + (Abstract ? 0 : 1));
  return Address;
}

// Another X server, as much of it as the test's desktop may meet: one in another network shows
// only its socket file (no lock, as Xvfb -displayfd takes none); one of the test program's
// network without a lock shows only its abstract socket (no file, in this fixture). It serves the
// first display from First on that is not locked and has no socket file, holding the lock while
// it binds, so that no desktop can start there in between.
class TOtherXServer {
 public:
  enum TKind { SocketFileOnly, AbstractSocketOnly };
  TOtherXServer(TKind Kind, int First) : FKind(Kind) {
    // Made as X servers make it, when none has yet.
    if (std::filesystem::create_directories("/tmp/.X11-unix"))
      std::filesystem::permissions(
          "/tmp/.X11-unix", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    for (int Display = First; Display < First + 1000 && FDisplay < 0; ++Display) {
      if (!XDisplay::Lock(Display)) continue;
      if (!std::filesystem::exists(std::filesystem::symlink_status(XDisplay::SocketPath(Display))))
        Listen(Display);
      XDisplay::Unlock(Display);
    }
  }
  ~TOtherXServer() {
    if (FFd >= 0) ::close(FFd);
    if (FKind == SocketFileOnly && FDisplay >= 0 && FileInode() == FInode)
      std::filesystem::remove(XDisplay::SocketPath(FDisplay));
  }
  TOtherXServer(const TOtherXServer&) = delete;
  TOtherXServer& operator=(const TOtherXServer&) = delete;

  int Display() const { return FDisplay; }
  std::string Name() const { return ":" + std::to_string(FDisplay); }
  // The socket file's inode as made; that of the file there now (0: none).
  ino_t MadeInode() const { return FInode; }
  ino_t FileInode() const {
    struct stat St {};
    return ::lstat(XDisplay::SocketPath(FDisplay).c_str(), &St) == 0 ? St.st_ino : 0;
  }
  // A client that connects through the socket file reaches this server.
  bool ReachedThroughItsFile() const {
    const int Client = SocketIn(-1);
    socklen_t Length = 0;
    const sockaddr_un Address = XAddress(FDisplay, false, Length);
    bool Reached = ::connect(Client, reinterpret_cast<const sockaddr*>(&Address), Length) == 0;
    pollfd Wait{FFd, POLLIN, 0};
    Reached = Reached && ::poll(&Wait, 1, 5000) == 1;
    if (Reached) ::close(::accept(FFd, nullptr, nullptr));
    ::close(Client);
    return Reached;
  }

 private:
  void Listen(int Display) {
    const bool Abstract = FKind == AbstractSocketOnly;
    FFd = SocketIn(Abstract ? TPrivateNetwork::Outside() : -1);
    socklen_t Length = 0;
    const sockaddr_un Address = XAddress(Display, Abstract, Length);
    if (FFd >= 0 && ::bind(FFd, reinterpret_cast<const sockaddr*>(&Address), Length) == 0 &&
        ::listen(FFd, 4) == 0) {
      FDisplay = Display;
      FInode = Abstract ? 0 : FileInode();
      return;
    }
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  const TKind FKind;
  int FFd = -1;
  int FDisplay = -1;
  ino_t FInode = 0;
};

// In a private network, with another server in another network and one of the test program's
// network on the first free displays: the desktop takes neither, its clients there reach it, and
// the first server's socket file is its own before and after the desktop ends.
TEST(MonitorDesktop, TakesNoDisplayAnotherXServerServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no network of the test's own";
  TPrivateNetwork Network;
  if (!Network.Available()) GTEST_SKIP() << Network.Why();
  const TOtherXServer Elsewhere(TOtherXServer::SocketFileOnly, XDisplay::FirstForTests);
  ASSERT_GE(Elsewhere.Display(), 0) << "no free display for the server in another network";
  const TOtherXServer Unlocked(TOtherXServer::AbstractSocketOnly, Elsewhere.Display() + 1);
  ASSERT_GE(Unlocked.Display(), 0) << "no free display for the server without a lock";
  {
    // From the first server's display on, so that the desktop meets both.
    TMonitorDesktop Desktop(Elsewhere.Display());
    ASSERT_FALSE(Desktop.Display().empty()) << Desktop.Report();
    EXPECT_NE(Desktop.Display(), Elsewhere.Name());
    EXPECT_NE(Desktop.Display(), Unlocked.Name());
    EXPECT_EQ(Elsewhere.FileInode(), Elsewhere.MadeInode()) << "its socket file was replaced";
    EXPECT_TRUE(Desktop.Tool({"/usr/bin/xdotool", "getdisplaygeometry"}).has_value())
        << Desktop.Report();
  }
  EXPECT_EQ(Elsewhere.FileInode(), Elsewhere.MadeInode()) << "its socket file was replaced";
  EXPECT_TRUE(Elsewhere.ReachedThroughItsFile());
}

}  // namespace
