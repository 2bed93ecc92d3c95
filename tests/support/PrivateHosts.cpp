#include "PrivateHosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "BrokerProcess.h"

namespace {

std::string Failed(const std::string& What) {
  return "no private hosts file (it needs root, CAP_SYS_ADMIN): " + What + ": " +
         std::strerror(errno);
}

}  // namespace

TPrivateHosts::TPrivateHosts(const std::string& Lines) {
  // Kept to return to: the thread's namespace otherwise lasts as long as the thread.
  FOwnNamespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) {
    FWhy = Failed("unshare(CLONE_NEWNS)");
    return;
  }
  // Private propagation first: nothing mounted here may reach the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    FWhy = Failed("making the mounts private");
    return;
  }
  FFile = BrokerProcess::MakeTempDir("tarvisk-hosts") + "/hosts";
  std::ofstream(FFile) << Lines;
  if (::mount(FFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    FWhy = Failed("bind-mounting it over /etc/hosts");
    return;
  }
  FMounted = true;
}

TPrivateHosts::~TPrivateHosts() {
  if (FMounted) ::umount2("/etc/hosts", MNT_DETACH);
  // Refused while a thread started here still shares this thread's file system view; the
  // private namespace then simply ends with the process.
  if (FOwnNamespace >= 0) {
    ::setns(FOwnNamespace, CLONE_NEWNS);
    ::close(FOwnNamespace);
  }
  if (!FFile.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(std::filesystem::path(FFile).parent_path(), Ignored);
  }
}

std::vector<std::string> TPrivateHosts::Resolve(const std::string& Name) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  std::vector<std::string> Addresses;
  if (::getaddrinfo(Name.c_str(), nullptr, &Hints, &Found) != 0) return Addresses;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Owned(Found, freeaddrinfo);
  for (const addrinfo* Entry = Found; Entry != nullptr; Entry = Entry->ai_next) {
    char Text[INET6_ADDRSTRLEN] = {};
    const void* Raw =
        Entry->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(Entry->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(Entry->ai_addr)->sin_addr);
    ::inet_ntop(Entry->ai_family, Raw, Text, sizeof Text);
    Addresses.emplace_back(Text);
  }
  return Addresses;
}
