#pragma once

#include <string>
#include <vector>

// Host names made up by a test, resolved by the system's own resolver: a private hosts file is
// bind-mounted over /etc/hosts in a mount namespace of the calling thread, so that only this
// thread, and the threads it starts from then on, see it. Needs root (CAP_SYS_ADMIN); where it
// cannot be set up, Available() is false and Why() says why.
class TPrivateHosts {
 public:
  // Lines in the hosts file's format, e.g. "::1 broker\n127.0.0.1 broker\n".
  explicit TPrivateHosts(const std::string& Lines);
  ~TPrivateHosts();
  TPrivateHosts(const TPrivateHosts&) = delete;
  TPrivateHosts& operator=(const TPrivateHosts&) = delete;

  bool Available() const { return FWhy.empty(); }
  const std::string& Why() const { return FWhy; }

  // The addresses of Name as the resolver gives them for a TCP connection, in its order.
  static std::vector<std::string> Resolve(const std::string& Name);

 private:
  std::string FWhy;
  std::string FFile;
  int FOwnNamespace = -1;
  bool FMounted = false;
};
