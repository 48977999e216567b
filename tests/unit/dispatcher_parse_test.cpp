#include "dispatcher/claude_command.hpp"
#include "dispatcher/slot_flags.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(ParseClaudeCommand, Table) {
  struct Case {
    const char* body;
    bool found;
    bool stop;
    const char* text;
  };
  const Case cases[] = {
      {"/claude fix the parser", true, false, "fix the parser"},
      {"please /claude fix it", true, false, "fix it"},
      {"see /claudefoo", true, false, "foo"},
      {"/CLAUDE Fix The Parser", true, false, "Fix The Parser"},
      {"/claude", true, false, ""},
      {"  /claude   \n", true, false, ""},
      {"/claude fix the parser\nand also\n/claude stop", true, false, "fix the parser"},
      {"/claude   \r\n  second line only", true, false, "second line only"},
      {"/claude stop", true, true, ""},
      {"/Claude CANCEL", true, true, ""},
      {"/claude\nstop", true, true, ""},
      {"/claude  Stop  \nmore text", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude stopper", true, false, "stopper"},
      {"claude fix it", false, false, ""},
      {"/clau de fix", false, false, ""},
      {"", false, false, ""},
      {"x /claude é ünïcode", true, false, "é ünïcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseClaudeCommand(c.body);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(ParseMatrixClaudeCommand, Table) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"!claude fix the parser", "fix the parser"},
      {"  !CLAUDE   deploy \n", "deploy"},
      {"!claude", ""},
      {"!claudexyz", "xyz"},
      {"please !claude fix", std::nullopt},
      {"!clau", std::nullopt},
      {"/claude fix", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMatrixClaudeCommand(c.body), c.text) << c.body;
  }
}

TEST(SlotFlags, ParseKeepsOrderAndSplitsAtFirstEquals) {
  auto slots = parseSlotFlags({"a=http://127.0.0.1:1", "b=http://h/x?y=z", "a=http://again"});
  ASSERT_TRUE(slots) << slots.error().message();
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0], (SlotConfig{"a", "http://127.0.0.1:1", "", ""}));
  EXPECT_EQ((*slots)[1], (SlotConfig{"b", "http://h/x?y=z", "", ""}));
  EXPECT_EQ((*slots)[2].url, "http://again");
}

TEST(SlotFlags, Errors) {
  struct Case {
    std::vector<std::string> slot, token, room;
    const char* error;
  };
  const Case cases[] = {
      {{"noequals"}, {}, {}, "invalid --slot \"noequals\": expected name=URL"},
      {{"=http://x"}, {}, {}, "invalid --slot \"=http://x\": expected name=URL"},
      {{"a="}, {}, {}, "invalid --slot \"a=\": expected name=URL"},
      {{"a=u"}, {"a"}, {}, "invalid --slot-token \"a\": expected name=token"},
      {{"a=u"}, {"a="}, {}, "invalid --slot-token \"a=\": expected name=token"},
      {{"a=u"}, {"b=t"}, {}, "--slot-token \"b=t\": no --slot named \"b\""},
      {{"a=u"}, {}, {"=!r"}, "invalid --slot-matrix-room \"=!r\": expected name=roomID"},
      {{"a=u"}, {}, {"c=!r:x"}, "--slot-matrix-room \"c=!r:x\": no --slot named \"c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto slots = parseSlotFlags(c.slot);
    Status st = slots ? applySlotTokens(*slots, c.token) : Status(std::unexpected(slots.error()));
    if (st) st = applySlotMatrixRooms(*slots, c.room);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(SlotFlags, ApplyTokensAndRooms) {
  auto slots = parseSlotFlags({"a=http://1", "b=http://2", "a=http://3"});
  ASSERT_TRUE(slots);
  ASSERT_TRUE(applySlotTokens(*slots, {"b=tok=with=equals", "a=first", "a=second"}));
  ASSERT_TRUE(applySlotMatrixRooms(*slots, {"b=!room:x"}));
  EXPECT_EQ((*slots)[1].token, "tok=with=equals");
  EXPECT_EQ((*slots)[1].matrixRoomID, "!room:x");
  // The later duplicate is the one that ends up in the slot table.
  EXPECT_EQ((*slots)[2].token, "second");
  EXPECT_EQ((*slots)[0].token, "");
}

}  // namespace
}  // namespace tolvo
