#include "platform/netif.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::platform {
namespace {

TEST(Netif, ListsLoopbackWithItsAddress) {
  auto list = listInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_FALSE(list->empty());
  // Indexes rise strictly, so the list comes back sorted by index with no index twice.
  for (std::size_t i = 1; i < list->size(); ++i) {
    EXPECT_LT((*list)[i - 1].index, (*list)[i].index);
  }
  const NetworkInterface* lo = nullptr;
  for (const auto& iface : *list) {
    if (iface.name == "lo") lo = &iface;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  bool found = false;
  for (const auto& a : lo->addresses) {
    if (a.ip == std::vector<std::uint8_t>{127, 0, 0, 1}) {
      found = true;
      EXPECT_EQ(a.prefixLength, 8);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Netif, FormatIP) {
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{10, 0, 0, 5}, "10.0.0.5"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2}, "192.168.1.2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(formatIP(ip), want);
}

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    int prefix = 24) {
  return {{a, b, c, d}, prefix};
}

InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Ten zero bytes followed by 0xff, 0xff and the four IPv4 bytes give the ::ffff:a.b.c.d form,
  // which lanIP must treat as IPv4.
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, -1};
}

// Only the first and last bytes are set, e.g. v6(0xfe, 9) is fe00::9; lanIP must never return such
// an address because it is not IPv4.
InterfaceAddress v6(std::uint8_t first, std::uint8_t last) {
  std::vector<std::uint8_t> ip(16, 0);
  ip[0] = first;
  ip[15] = last;
  return {ip, 64};
}

NetworkInterface iface(std::string name, bool up, bool loopback,
                       std::vector<InterfaceAddress> addresses, bool listed = true) {
  NetworkInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addressesListed = listed;
  i.addresses = std::move(addresses);
  return i;
}

TEST(LanIP, FirstUsableIPv4InListedOrder) {
  struct Case {
    const char* what;
    std::vector<NetworkInterface> interfaces;
    const char* want;  // nullptr: no address
  };
  // An address with no bytes at all; lanIP must step over it and go on to the later addresses.
  const InterfaceAddress noIP{{}, -1};
  const Case cases[] = {
      {"loopback interface and down interface skipped",
       {iface("lo", true, true, {v4(127, 0, 0, 1, 8), v4(10, 9, 9, 9)}),
        iface("eth0", false, false, {v4(192, 168, 1, 5)}),
        iface("eth1", true, false, {v4(10, 0, 0, 7)})},
       "10.0.0.7"},
      {"first address of the first usable interface wins",
       {iface("eth0", true, false, {v6(0xfe, 1), v4(172, 16, 0, 2), v4(8, 8, 8, 8)}),
        iface("eth1", true, false, {v4(10, 0, 0, 1)})},
       "172.16.0.2"},
      {"loopback address on an ordinary interface skipped; link-local accepted",
       {iface("eth0", true, false, {v4(127, 0, 0, 2), v4(169, 254, 3, 4)})},
       "169.254.3.4"},
      {"IPv4-mapped IPv6 counts as IPv4",
       {iface("eth0", true, false, {noIP, v6(0x20, 1), mapped(192, 0, 2, 33)})},
       "192.0.2.33"},
      {"mapped loopback is loopback",
       {iface("eth0", true, false, {mapped(127, 0, 0, 1)})},
       nullptr},
      {"interface whose addresses could not be listed skipped",
       {iface("eth0", true, false, {v4(10, 1, 1, 1)}, false),
        iface("eth1", true, false, {v4(10, 2, 2, 2)})},
       "10.2.2.2"},
      {"IPv6 only",
       {iface("lo", true, true, {v6(0, 1)}), iface("eth0", true, false, {v6(0xfe, 9)})},
       nullptr},
      {"nothing at all", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ip = lanIP(c.interfaces);
    // Every case with no usable address, the empty list included, must give this same error text.
    if (c.want == nullptr) {
      ASSERT_FALSE(ip.has_value()) << *ip;
      EXPECT_EQ(ip.error().message(), "no non-loopback IPv4 address found");
    } else {
      ASSERT_TRUE(ip.has_value()) << ip.error().message();
      EXPECT_EQ(*ip, c.want);
    }
  }
}

}  // namespace
}  // namespace tolvo::platform
