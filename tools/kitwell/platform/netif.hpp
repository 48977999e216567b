// The machine's network interfaces and their addresses, as plain data, so
// that address selection can be tested over a made-up list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace tolvo::platform {

struct InterfaceAddress {
  // 4 bytes for IPv4, 16 for IPv6 (IPv4-mapped IPv6 addresses stay 16 bytes);
  // empty for an entry that carries no IP address.
  std::vector<std::uint8_t> ip;
  // Length of the network prefix, or -1 when the entry is a bare address.
  int prefixLength = -1;
};

struct NetworkInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  // False when the interface's addresses could not be listed.
  bool addressesListed = true;
  std::vector<InterfaceAddress> addresses;  // in the order the system lists them
};

// Every interface, in the order of the system's interface index, each with its
// IPv4 and IPv6 addresses.
Result<std::vector<NetworkInterface>> listInterfaces();

// Dotted decimal for 4 bytes; for 16 bytes the usual IPv6 text ("::1",
// "fe80::1"), or dotted decimal for an IPv4-mapped address.
std::string formatIP(const std::vector<std::uint8_t>& ip);

// The first IPv4 address, in the order given, of an interface that is up and
// not loopback, skipping loopback addresses; IPv4-mapped IPv6 addresses count
// as IPv4. Fails with "no non-loopback IPv4 address found".
Result<std::string> lanIP(const std::vector<NetworkInterface>& interfaces);

// lanIP over the machine's own interfaces.
Result<std::string> lanIP();

// The machine's host name, as gethostname(2) gives it.
Result<std::string> hostName();

}  // namespace tolvo::platform
