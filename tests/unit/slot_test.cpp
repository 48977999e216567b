/*
 * Tests how a slot's name and port are found from a working path or a hostname, how a slot number
 * maps to a port, and how a bot username is built from agent, operator and slot name. Each case
 * table is run through one function, and the whole result, name and port together, is compared
 * with the expected one.
 */
#include "common/slot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvo {
namespace {

// A row of the path table; the port is only compared when a name is expected.
struct PathCase {
  const char* path;
  const char* name;  // nullptr: no slot
  int port;
};

// The innermost path component that parses as a slot wins, so an invalid inner tolvo-slot-0 falls
// back to the outer tolvo-slot-12. kube-slot names always get port 19999, while tolvo-slot-N gets
// 19998 + N, so 3 gives 20001 and 100000 gives 119998.
TEST(SlotInfoFromPath, InnermostMatchingComponentWins) {
  const PathCase cases[] = {
      {"/home/dev/tolvo-slot-3/src/pkg", "tolvo-slot-3", 20001},
      {"/home/dev/tolvo-slot-1", "tolvo-slot-1", 19999},
      {"/home/dev/tolvo-slot-2/", "tolvo-slot-2", 20000},
      {"/work/tolvo-slot-2/build/kube-slot-5", "kube-slot-5", 19999},
      {"/work/kube-slot-5/tolvo-slot-7/x", "tolvo-slot-7", 20005},
      {"/w/tolvo-slot-3-old", "tolvo-slot-3-old", 20001},
      {"/w/tolvo-slot-12/tolvo-slot-0", "tolvo-slot-12", 20010},
      {"/w/kube-slot-04/src", "kube-slot-04", 19999},
      {"/w/tolvo-slot-100000", "tolvo-slot-100000", 119998},
      {"/w/tolvo-slot-0", nullptr, 0},
      {"/w/tolvo-slot-", nullptr, 0},
      {"/w/tolvo-slot-x3", nullptr, 0},
      {"/w/Tolvo-Slot-3", nullptr, 0},
      {"/w/my-tolvo-slot-3", nullptr, 0},
      {"/w/tolvo-slot--3", nullptr, 0},
      {"/w/tolvo-slot-99999999999999999999", nullptr, 0},
      {"/", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = slotInfoFromPath(c.path);
    // On refusal the error quotes the path exactly as it was given.
    if (c.name == nullptr) {
      ASSERT_FALSE(info.has_value()) << info->name;
      EXPECT_EQ(info.error().message(),
                std::string("not inside a tolvo-slot-N or kube-slot-N worktree (current path: ") +
                    c.path + ")");
    } else {
      ASSERT_TRUE(info.has_value()) << info.error().message();
      EXPECT_EQ(*info, (SlotInfo{c.name, c.port}));
    }
  }
}

// Only the first label that parses as kube-slot-N with N above zero counts, so kube-slot-0 is
// passed over for a later kube-slot-9. The name is rebuilt from the number without leading zeros,
// so 04 gives kube-slot-4, and the port is always 19999.
TEST(SlotInfoFromHostnameStr, FirstKubeSlotLabelRebuiltFromNumber) {
  struct Case {
    const char* host;
    const char* name;
  };
  const Case cases[] = {
      {"kube-slot-04.cluster.local", "kube-slot-4"}, {"kube-slot-4-0", "kube-slot-4"},
      {"pod.kube-slot-2.svc", "kube-slot-2"},        {"kube-slot-0.kube-slot-9", "kube-slot-9"},
      {"kube-slot-3.kube-slot-9", "kube-slot-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto info = slotInfoFromHostnameStr(c.host);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(*info, (SlotInfo{c.name, 19999}));
  }
  // A label must begin with kube-slot- exactly and in lower case, so none of these match.
  for (const char* host : {"devbox", "tolvo-slot-3", "x-kube-slot-3.local", "KUBE-SLOT-3", ""}) {
    SCOPED_TRACE(host);
    auto info = slotInfoFromHostnameStr(host);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(),
              "hostname \"" + std::string(host) + "\" contains no kube-slot-N component");
  }
}

TEST(SlotPort, OffsetFromSlotNumber) {
  EXPECT_EQ(slotPort(1), 19999);
  EXPECT_EQ(slotPort(3), 20001);
}

// A slot name ending in a dash and digits is shortened to agent-operator-digits, with the digits
// kept as written, so 07 stays 07. Any other name is appended whole, and an empty operator gives
// the slot name plus -bot.
TEST(SlotUsername, NumberedSlotsShortenAndOthersKeepTheirName) {
  struct Case {
    const char* agent;
    const char* op;
    const char* slot;
    const char* want;
  };
  const Case cases[] = {
      {"claude", "qel", "tolvo-slot-3", "claude-qel-3"},
      {"claude", "qel", "kube-slot-07", "claude-qel-07"},
      {"claude", "qel", "tolvo-slot-3-old", "claude-qel-tolvo-slot-3-old"},
      {"claude", "qel", "scratch", "claude-qel-scratch"},
      {"claude", "qel", "slot-", "claude-qel-slot-"},
      {"claude", "qel", "slot3", "claude-qel-slot3"},
      {"claude", "qel", "-12", "claude-qel-12"},
      {"claude", "qel", "12", "claude-qel-12"},
      {"claude", "", "tolvo-slot-3", "tolvo-slot-3-bot"},
  };
  for (const Case& c : cases) EXPECT_EQ(slotUsername(c.agent, c.op, c.slot), c.want) << c.slot;
}

}  // namespace
}  // namespace tolvo
