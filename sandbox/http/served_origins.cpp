/*
 * Turns a bound address and port into a sorted list of distinct https origins, gathering the
 * addresses first and then writing each as text.
 */
#include "sandbox/http/served_origins.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace paydemo::sandbox {

namespace asio = boost::asio;

std::vector<std::string> OriginsServed(const asio::ip::address& bound, int port) {
  std::vector<asio::ip::address> addresses;
  if (bound.is_unspecified()) {
    addresses.push_back(asio::ip::address_v4::loopback());
    if (bound.is_v6()) addresses.push_back(asio::ip::address_v6::loopback());
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the loopback entries already added still stand.
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may report an interface without an address.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
          addresses.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6 && bound.is_v6()) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
          const asio::ip::address_v6 v6(bytes);
          // A link-local address needs a zone, which no origin can carry.
          if (!v6.is_link_local()) addresses.push_back(v6);
        }
      }
      ::freeifaddrs(list);
    }
  } else {
    addresses.push_back(bound);
  }
  const std::string suffix = port == 443 ? "" : ":" + std::to_string(port);
  std::vector<std::string> origins;
  for (const auto& a : addresses) {
    std::string origin = "https://";
    // Brackets keep an IPv6 address's colons apart from the port's, as in "[::1]:8443".
    origin += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    origin += suffix;
    origins.push_back(std::move(origin));
    if (a == asio::ip::address_v4::loopback() || a == asio::ip::address_v6::loopback()) {
      origins.push_back("https://localhost" + suffix);
    }
  }
  // Loopback usually turns up again among the interfaces, and both loopbacks add localhost;
  // std::unique drops only neighbouring repeats, hence the sort.
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  return origins;
}

}  // namespace paydemo::sandbox
