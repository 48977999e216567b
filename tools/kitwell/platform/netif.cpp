/*
 * Reads the host's interfaces through getifaddrs, merges their per-family entries into one record
 * per name, and picks a LAN IPv4 address or the host name. listInterfaces feeds lanIP, while
 * formatIP and asIPv4 turn the raw address bytes into text and unwrap IPv4-mapped addresses.
 */
#include "platform/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "platform/text.hpp"

namespace tolvo::platform {
namespace {

int prefixBits(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

}  // namespace

Result<std::vector<NetworkInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return failf("route ip+net: {}", errnoText(errno));
  // getifaddrs lists every interface once per address family; gather them
  // under their names and order them by index as the kernel numbers them.
  std::map<std::string, NetworkInterface> byName;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetworkInterface& iface = byName[entry->ifa_name];
    if (iface.name.empty()) {
      iface.name = entry->ifa_name;
      // Filled once, on the first entry seen for the name; if_nametoindex yields 0 when the name
      // no longer resolves.
      iface.index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    }
    // Flags are ORed across entries, so the interface counts as up if any one of its entries says
    // so.
    iface.up = iface.up || (entry->ifa_flags & IFF_UP) != 0;
    iface.loopback = iface.loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* addr = entry->ifa_addr;
    if (addr == nullptr) continue;
    InterfaceAddress a;
    if (addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      a.ip.assign(b, b + 4);
    } else if (addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      // Only IPv4 and IPv6 addresses are kept; entries of other families still contributed their
      // name and flags above.
      continue;
    }
    a.prefixLength = prefixBits(entry->ifa_netmask);
    iface.addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);

  std::vector<NetworkInterface> result;
  result.reserve(byName.size());
  // The map leaves the interfaces in name order; the stable sort then orders them by index,
  // keeping name order where indexes tie, such as two at 0.
  for (auto& [name, iface] : byName) result.push_back(std::move(iface));
  std::stable_sort(
      result.begin(), result.end(),
      [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return result;
}

std::string formatIP(const std::vector<std::uint8_t>& ip) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 &&
      std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.begin())) {
    return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  }
  if (ip.size() == 4) return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() == 16) {
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) != nullptr) return buf;
  }
  // Sizes other than 4 and 16, or an inet_ntop failure, give a literal question mark.
  return "?";
}

namespace {

// The four bytes of an IPv4 address, or of an IPv4-mapped IPv6 address.
std::optional<std::vector<std::uint8_t>> asIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::vector<std::uint8_t>(ip.begin() + 12, ip.end());
}

}  // namespace

Result<std::string> lanIP(const std::vector<NetworkInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    // Interfaces are tried in the order given, so with listInterfaces' result this is the first
    // qualifying address of the lowest-indexed usable interface.
    if (!iface.up || iface.loopback || !iface.addressesListed) continue;
    for (const auto& address : iface.addresses) {
      // IPv6 addresses (::1 included) never qualify; a mapped 127.x is
      // loopback like its plain form.
      auto v4 = asIPv4(address.ip);
      if (!v4 || (*v4)[0] == 127) continue;
      return formatIP(*v4);
    }
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() {
  auto interfaces = listInterfaces();
  if (!interfaces) return fail(interfaces.error());
  return lanIP(*interfaces);
}

Result<std::string> hostName() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so a name cut at 255 bytes still ends with a
  // terminating zero.
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return failf("reading hostname: {}", std::strerror(errno));
  return std::string(buf);
}

}  // namespace tolvo::platform
