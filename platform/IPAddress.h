#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace Tarvisk {

// True when Host is an IPv4 or IPv6 address as text, not a name: reaching it asks no resolver,
// and a certificate must carry it as an address.
inline bool IsIPAddress(const std::string& Host) {
  in6_addr Address{};
  return inet_pton(AF_INET, Host.c_str(), &Address) == 1 ||
         inet_pton(AF_INET6, Host.c_str(), &Address) == 1;
}

}  // namespace Tarvisk
