#include "platform/netif.hpp"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

TEST(Netif, ListsLoopbackWithItsAddress) {
  auto list = listInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_FALSE(list->empty());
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

}  // namespace
}  // namespace tolvo::platform
